// PropertyDeclarations: the typed property list that a parameter block, a parameter file or an
// object type declares, with its default values; and the reading of such a list from JSON.
//
// Syntax of a list (a JSON object):
//
//   "name": "int32"                                      mandatory property (short form)
//   "name": {"type": "int32", "defaultValue": 5,         optional property with a default
//            "desc": "...", "range": ..., "length": ...} (long form; desc/range/length ignored)
//   "type": "Point", "defaultValue": {"x": 1, "y": 2}    the list takes every property of the
//                                                        declared type Point, with these defaults
//
// A type is a built-in type name ("string", "bool", "int8" ... "double", "buffer", their arrays
// "int8[]" ..., "Parameters") or a declared object type, possibly followed by "[]".
//
// Declarations are built once, while their file is read under the declarative context's lock,
// and are only read afterwards: any number of checks may run on them at once. Their default
// values (a Parameters owned here) become the defaults link of every bag that passes a check.
#ifndef TARN_SRC_DECLARATIONS_PROPERTYDECLARATIONS_H_
#define TARN_SRC_DECLARATIONS_PROPERTYDECLARATIONS_H_

#include <map>
#include <memory>
#include <vector>

#include "Tarn/Parameters.h"
#include "ZelUnicodeString.h"

namespace JSON {
class JIStream;
}

namespace Tarn {

class DeclarationErrorLog;
class DeclarativeContext;
class Types;

struct PropertyDeclaration {
    enum Flags { kHasDefault = 1 };

    ZelUnicodeString type;
    int flags = 0;

    bool HasDefault() const { return (flags & kHasDefault) != 0; }
};

class PropertyDeclarations {
public:
    PropertyDeclarations(const Types& types, const ZelUnicodeString& name);
    ~PropertyDeclarations();
    PropertyDeclarations(const PropertyDeclarations&) = delete;
    PropertyDeclarations& operator=(const PropertyDeclarations&) = delete;

    // The type name, a parameter file's relative path, "empty", or empty for an inline block.
    const ZelUnicodeString& GetName() const { return name_; }
    const std::map<ZelUnicodeString, PropertyDeclaration>& GetProperties() const {
        return properties_;
    }
    const PropertyDeclaration* Find(const ZelUnicodeString& property) const;
    // The default values, or null when no property has one.
    const Parameters* GetDefaults() const { return defaults_.get(); }

    // Reading only.
    void Declare(const ZelUnicodeString& property, const ZelUnicodeString& type, bool hasDefault);
    // Declares `property` unless it is declared already.
    void DeclareIfAbsent(const ZelUnicodeString& property, const PropertyDeclaration& declaration);
    Parameters* GetDefaults() { return defaults_.get(); }
    Parameters& GetOrCreateDefaults();
    void DropDefaults() { defaults_.reset(); }

private:
    const Types& types_;
    ZelUnicodeString name_;
    std::map<ZelUnicodeString, PropertyDeclaration> properties_;
    std::unique_ptr<Parameters> defaults_;
};

// Reads the property list `json` into `declarations`; S_OK or E_FAIL with the reasons in the
// context's error log. Default values are refused with a message when `defaultsAllowed` is
// false ("answers" blocks). Declared types named in the list are looked up in `context`, and
// loaded on demand; the caller holds the context's load lock.
long ReadPropertyList(DeclarativeContext& context, PropertyDeclarations& declarations,
                      const JSON::JIStream& json, bool defaultsAllowed);

// A declared type that a property list names, without "[]". `byValue` when the list needs the
// type itself: a nested object of it, a default value read as one, or the list-level "type"; an
// array of it without a default only needs the type to exist.
struct TypeReference {
    ZelUnicodeString name;
    bool byValue = false;
};

// Appends to `references` the declared types that ReadPropertyList would look up in `json`, in
// member order, reading nothing and reporting nothing. The type files are read in dependency
// order from these.
void CollectTypeReferences(const JSON::JIStream& json, std::vector<TypeReference>& references);

// Checks `received` against `declarations`: every property declared with its type, every
// mandatory one present. On success links `received` to the default values, if any, and
// returns S_OK; otherwise adds one message to `log` and returns E_FAIL. Reads the declarations
// only, so checks may run at once from several threads.
long CheckReceived(const PropertyDeclarations& declarations, Parameters& received,
                   DeclarationErrorLog& log);
// The same, with the message in `mismatch` instead of a log. A check that passes allocates
// nothing.
long CheckReceived(const PropertyDeclarations& declarations, Parameters& received,
                   ZelUnicodeString& mismatch);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_PROPERTYDECLARATIONS_H_

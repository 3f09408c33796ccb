// DeclaredType: an object type read from a type definition file, a parameter file, an inline
// parameter block of a command definition, or the predefined empty type.
//
// Type definition file (<root>/resources/TarnDeployedTypes/<type name>.json):
//
//   {"desc": "...", "category": "...", "javascript": "...",
//    "library": "<module>",            module whose declareTypes registers the typed object
//    "definition": { property list }}  see PropertyDeclarations.h
//
// Owned by the declarative context (or, for a file read again for listing, by its file); only read
// once built, so any thread may use it.
#ifndef TARN_SRC_DECLARATIONS_DECLAREDTYPE_H_
#define TARN_SRC_DECLARATIONS_DECLAREDTYPE_H_

#include "ZelUnicodeString.h"
#include "declarations/PropertyDeclarations.h"

namespace JSON {
class JIStream;
}

namespace Tarn {

class CommandLibrary;
class DeclarativeContext;

class DeclaredType {
public:
    DeclaredType(DeclarativeContext& owner, const ZelUnicodeString& name);

    const ZelUnicodeString& GetName() const { return declarations_.GetName(); }
    const ZelUnicodeString& GetDesc() const { return desc_; }
    const ZelUnicodeString& GetCategory() const { return category_; }
    const ZelUnicodeString& GetJavascript() const { return javascript_; }
    // Empty when the type names no library.
    ZelUnicodeString GetLibraryName() const;
    CommandLibrary* GetLibrary() const { return library_; }
    const PropertyDeclarations& GetDeclarations() const { return declarations_; }
    PropertyDeclarations& GetDeclarations() { return declarations_; }

    // Lets the type's module declare the typed object: its result, or E_FAIL without a library.
    // Runs module code: never call it with the context's lock held.
    long DeclareTypes() const;

    // Reads a type definition file's object; the caller holds the context's load lock. Messages
    // go to the context's error log.
    long Read(const JSON::JIStream& json);

private:
    friend class TypeFileReader;

    DeclarativeContext& owner_;
    ZelUnicodeString category_;
    ZelUnicodeString javascript_;
    ZelUnicodeString desc_;
    PropertyDeclarations declarations_;
    CommandLibrary* library_ = nullptr;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_DECLAREDTYPE_H_

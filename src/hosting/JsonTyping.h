// JSON typing: plain JSON values to a typed Tarn::Parameters and back.
//
// A caller writes parameters as plain JSON ({"a":{"x":1,"y":2}}); the command's declared "in" block
// says which value kind each property takes ("int32" stays "int32", a Point stays a nested bag of
// object type Point). Where no declaration types a value, one fixed rule does:
//
//   integer          int32 when it fits, else int64 (uint64 above the int64 range)
//   real number      double
//   string           string
//   true / false     bool
//   object           nested bag of object type "Parameters", its members typed by this same rule
//   array            by its elements: all strings string[], all booleans bool[], all integers
//                    int32[] (int64[] when one does not fit in int32), numbers with a real
//                    double[], all objects an object array of "Parameters"; an empty array is an
//                    empty double[]; mixed arrays are refused
//   null             refused
//
// The way back renders a bag as plain JSON: numbers as numbers, a bool as true or false, a nested
// bag as an object, an object array as an array of objects, a buffer as a base64 string.
//
// The declarations come from the records that getCommands and getTypes answer, so that a client
// types its calls the same way whether the serving nodes run in its own process or elsewhere.
//
// The `tarn` tool and the hypervisor's console both use these functions; they depend on the
// library's public headers only, take no lock and keep no state.
#ifndef TARN_SRC_HOSTING_JSONTYPING_H_
#define TARN_SRC_HOSTING_JSONTYPING_H_

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TarnCommandBinder.h"

namespace TarnJson {

// The deployed object types: type name -> property list (the "definition" of its type file).
class TypeCatalog {
public:
    void Add(const std::string& name, const nlohmann::json& definition) {
        types_[name] = definition;
    }
    // The definition of `name`, "[]" suffixes ignored; null when the type is not known.
    const nlohmann::json* Find(std::string name) const;
    bool IsObjectType(const std::string& name) const { return Find(name) != nullptr; }

private:
    std::map<std::string, nlohmann::json> types_;
};

// One property of a declared block.
struct DeclaredProperty {
    std::string type;             // as written: "int32", "Point", "Point[]"
    bool mandatory = true;        // false when a default value is declared
    nlohmann::json defaultValue;  // null when none
};

// The properties a block declares, by name. An empty block accepts no property.
using DeclaredBlock = std::map<std::string, DeclaredProperty>;

// Reads a parameter file referred to by a block (its path below the command folder); false when
// it cannot be read.
using ParameterFileLoader = std::function<bool(const std::string& path, nlohmann::json& content)>;

// The properties declared by one "in" or "answers" block: a type name (possibly with "[]"), a
// parameter file path (containing ".json") or an inline property list. Returns std::nullopt when
// the block declares nothing ("none") or cannot be resolved, with `error` saying why in the latter
// case.
std::optional<DeclaredBlock> ResolveBlock(const nlohmann::json& block, const TypeCatalog& types,
                                          const ParameterFileLoader& loadFile, std::string& error);

// The properties of a property list (the syntax of definition files), including a list-level
// "type" with its "defaultValue" object.
DeclaredBlock ResolvePropertyList(const nlohmann::json& list, const TypeCatalog& types);

// Writes the members of the JSON object `value` into `out`, typed by `block` (null: no
// declaration, the fixed rule above). Fails (false, `error` set) on a value that does not fit its
// declared type, a property the block does not declare, or a value the fixed rule refuses.
// Missing mandatory properties are left to the serving node's check.
bool WriteTyped(const nlohmann::json& value, const DeclaredBlock* block, const TypeCatalog& types,
                Tarn::Parameters& out, std::string& error);

// The bag as plain JSON, values exact (it reads the bag's encoding, so doubles keep every digit).
nlohmann::json ToPlainJson(const Tarn::Parameters& parameters);

// --- Declarations from the listings of getCommands and getTypes ------------------------------

// The text member `key` of a record; empty when absent or not a string.
std::string RecordText(const nlohmann::json& record, const char* key);
// The "version" of a record; 0 when absent.
int RecordVersion(const nlohmann::json& record);
// The deployed object types of getTypes records (each "definition" is the text of a property list).
TypeCatalog CatalogOfTypes(const nlohmann::json& typeRecords);
// The getCommands record of (pool, command, version); version 0 takes the highest deployed. Null
// when none.
const nlohmann::json* FindCommandRecord(const nlohmann::json& commandRecords,
                                        const std::string& pool, const std::string& command,
                                        int version);
// A phase of a record (0 begin, 1 command, 2 end) as declared: the string "none", "noCheck" or
// "", or the phase object with "in" and "answers".
nlohmann::json PhaseValue(const nlohmann::json& record, int phase);
// The properties that phase `phase` of a record declares for `block` ("in" or "answers"). An empty
// block for "none"; std::nullopt when the phase declares nothing to check ("noCheck", no member)
// or the block cannot be resolved, with `problem` saying why in the latter case. A parameter file
// is read from the record's "filepath" folder; a path that climbs out of it is refused.
std::optional<DeclaredBlock> PhaseBlock(const nlohmann::json& record, int phase, const char* block,
                                        const TypeCatalog& types, std::string& problem);

// Base64 (RFC 4648, with padding).
std::string EncodeBase64(const void* data, std::size_t size);
bool DecodeBase64(const std::string& text, std::string& bytes);

}  // namespace TarnJson

#endif  // TARN_SRC_HOSTING_JSONTYPING_H_

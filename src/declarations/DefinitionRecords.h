// The records that getTypes and getCommands answer with, one per definition file, and their typed
// object types "TarnTypeDefinition" and "TarnCommandDefinition".
//
// Each record is written into a Parameters with one property per field, in field order, under the
// names given beside the fields; reading a record back leaves a missing property empty (or 0).
//
// "resolved" carries, as compact JSON text, what the declarations reader made of the file, so
// that a client types its calls without reading the property-list syntax or any file itself:
//
//   type record      BLOCK
//   command record   {"onBeginParameters": PHASE, "onCommandParameters": PHASE,
//                     "onEndParameters": PHASE}
//   PHASE            null when the phase is not checked ("noCheck" or left out), else
//                    {"in": BLOCK or null, "answers": BLOCK or null} (null: block "none");
//                    the phase "none" gives {} for both blocks
//   BLOCK            {"<property>": {"type": "<type as declared>", "mandatory": <bool>,
//                                    "default": <plain JSON value, only when declared>}, ...}
//
// A BLOCK lists exactly the properties the checks use: those of a named type or a parameter
// file, those a list-level "type" adds, with the defaults as stored (Tarn::ToPlainJson values).
//
// The library declares both object types through its own declareTypes entry point, when the type
// folders hold their definition files (resources/TarnDeployedTypes/).
#ifndef TARN_SRC_DECLARATIONS_DEFINITIONRECORDS_H_
#define TARN_SRC_DECLARATIONS_DEFINITIONRECORDS_H_

#include <cstdint>

#include "ZelUnicodeString.h"

namespace Tarn {

class DeclarationFile;
class Parameters;
class TypesImpl;

extern const char kTypeDefinitionType[];     // "TarnTypeDefinition"
extern const char kCommandDefinitionType[];  // "TarnCommandDefinition"

struct TarnTypeDefinition {
    ZelUnicodeString name;        // "name": the type name
    ZelUnicodeString fileName;    // "filename": path below the type folder, e.g. Point.json
    ZelUnicodeString filePath;    // "filepath": the type folder, ending with "/"
    ZelUnicodeString library;     // "library": empty when none
    ZelUnicodeString category;    // "category"
    ZelUnicodeString desc;        // "desc"
    ZelUnicodeString definition;  // "definition": the property list as JSON text
    ZelUnicodeString resolved;    // "resolved": the properties as the checks see them

    // The record of a type file read for listing (with its type and its JSON).
    static TarnTypeDefinition FromFile(const DeclarationFile& file);
};

struct TarnCommandDefinition {
    ZelUnicodeString name;                 // "name"
    std::uint32_t version = 0;             // "version" (uint32)
    ZelUnicodeString pool;                 // "pool": relative path up to its first "/"
    ZelUnicodeString fileName;             // "filename", e.g. Main/doIt_v1.json
    ZelUnicodeString filePath;             // "filepath": the command folder, ending with "/"
    ZelUnicodeString library;              // "library": empty when none
    ZelUnicodeString desc;                 // "desc"
    ZelUnicodeString onBeginParameters;    // a phase object as JSON text, or "none", "noCheck"
    ZelUnicodeString onCommandParameters;  // (empty when the file leaves the phase out)
    ZelUnicodeString onEndParameters;
    ZelUnicodeString resolved;  // "resolved": the blocks of the three phases

    // The record of a command file read for listing (with its declaration and its JSON).
    static TarnCommandDefinition FromFile(const DeclarationFile& file);
};

// Writes `record` into `target`, one property per field, as the typed object's serializer does;
// the first failure of a write, or S_OK. A listing writes its records this way, so that no code
// of a module runs while the definition files are being read.
long WriteRecord(const TarnTypeDefinition& record, Parameters& target);
long WriteRecord(const TarnCommandDefinition& record, Parameters& target);

// Registers the typed object `typeName` (one of the two above) with `types`; E_FAIL for any
// other name.
long DeclareDefinitionRecordType(TypesImpl& types, const ZelUnicodeString& typeName);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_DEFINITIONRECORDS_H_

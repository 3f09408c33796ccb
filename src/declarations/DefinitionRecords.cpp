/*
 * Builds the listing records of type and command definition files and moves them into and out of
 * Parameters bags. FromFile copies a DeclarationFile's declaration and JSON into a record, and
 * fills "resolved" by writing the declared blocks as compact JSON text through AppendPhase and
 * AppendBlock. WriteRecord and the serializers registered by DeclareDefinitionRecordType share one
 * function per record kind, so a record written directly and one written as a typed object get the
 * same properties. The unserializers allocate a record with new and fill only the fields whose
 * property is present with the expected kind.
 */
#include "declarations/DefinitionRecords.h"

#include <nlohmann/json.hpp>
#include <string>

#include "Nimbo/JIStream.h"
#include "Nimbo/JOStream.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Parameters.h"
#include "Tarn/TypesImpl.h"
#include "declarations/CommandDeclaration.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclaredType.h"
#include "declarations/PropertyDeclarations.h"
#include "parameters/ParametersImpl.h"
#include "parameters/PlainJson.h"
#include "parameters/ValueKind.h"

namespace Tarn {

const char kTypeDefinitionType[] = "TarnTypeDefinition";
const char kCommandDefinitionType[] = "TarnCommandDefinition";

namespace {

// The same index selects the JSON member here and the declared blocks in AppendPhase, so this
// order and the phase numbering that GetBlock takes go together.
const char* const kPhaseKeys[3] = {"onBeginParameters", "onCommandParameters", "onEndParameters"};

// A phase member as text: an object as its JSON, otherwise the string it holds ("none",
// "noCheck"), or empty when the member is absent.
ZelUnicodeString PhaseText(const JSON::JIStream& json, const char* key) {
    // The text "{}" counts as no object, so the member is then read as a string; a phase written
    // as an empty object therefore gives what ReadString gives for it, not "{}".
    const ZelUnicodeString object = JSON::JOStream(json.ReadObject(key)).Stringify();
    return object == "{}" ? json.ReadString(key) : object;
}

// --- Resolved blocks ---------------------------------------------------------------------------

// The table a default of the declared type `type` is stored in.
ValueKind KindOfDeclaredType(const ZelUnicodeString& type) {
    // A built-in type name maps straight to its kind; any other name is a named type, stored as
    // one object, or as an object array when the name is an object-array type name.
    const ValueKind kind = KindOfTypeName(type);
    if (kind != ValueKind::None) return kind;
    return IsObjectArrayTypeName(type) ? ValueKind::ObjectArray : ValueKind::Object;
}

void AppendText(std::string& out, const ZelUnicodeString& text) {
    // Going through nlohmann::json escapes quotes, backslashes and control characters, so any name
    // or type text becomes a valid JSON string.
    out += DumpPlainJson(nlohmann::json(text.str()));
}

// BLOCK: every property the checks of `block` use, in name order, or null without a block.
void AppendBlock(std::string& out, const DeclaredType* block) {
    if (block == nullptr) {
        out += "null";
        return;
    }
    const PropertyDeclarations& declarations = block->GetDeclarations();
    // Defaults may be null, and then no entry gets a "default" member even when the property
    // declares one.
    const Parameters* defaults = declarations.GetDefaults();
    out += '{';
    bool first = true;
    for (const auto& entry : declarations.GetProperties()) {
        const PropertyDeclaration& property = entry.second;
        if (!first) out += ',';
        first = false;
        AppendText(out, entry.first);
        out += ":{\"type\":";
        AppendText(out, property.type);
        // A property with a default may be left out of a call; one without must be given.
        out += property.HasDefault() ? ",\"mandatory\":false" : ",\"mandatory\":true";
        nlohmann::json value;
        // The default is written only when it is declared and can be read back from the stored
        // defaults under the kind of its declared type; if PlainJsonOfProperty fails, the entry
        // keeps only "type" and "mandatory". Example: property x, type "int32", default 3 gives
        // "x":{"type":"int32","mandatory":false,"default":3}.
        if (property.HasDefault() && defaults != nullptr &&
            PlainJsonOfProperty(ParametersInternal::Impl(*defaults), entry.first,
                                KindOfDeclaredType(property.type), value)) {
            out += ",\"default\":";
            out += DumpPlainJson(value);
        }
        out += '}';
    }
    out += '}';
}

// PHASE: null when the file leaves the phase unchecked ("noCheck" or no member), else its blocks.
void AppendPhase(std::string& out, const CommandDeclaration& command, const JSON::JIStream& json,
                 int phase) {
    // A null block comes out as JSON null in the phase object, in the same place a present block
    // would take.
    const DeclaredType* in = command.GetBlock(CommandDeclaration::kIn, phase);
    const DeclaredType* answers = command.GetBlock(CommandDeclaration::kAnswers, phase);
    // A phase object always has "in"; both of its blocks may be "none".
    if (in == nullptr && answers == nullptr && !json.ReadObject(kPhaseKeys[phase]).Exist("in")) {
        out += "null";
        return;
    }
    out += "{\"in\":";
    AppendBlock(out, in);
    out += ",\"answers\":";
    AppendBlock(out, answers);
    out += '}';
}

// A type record's resolved text is always a BLOCK object, never null, since the block is the type
// itself.
ZelUnicodeString ResolvedType(const DeclaredType& type) {
    std::string out;
    AppendBlock(out, &type);
    return out;
}

ZelUnicodeString ResolvedCommand(const CommandDeclaration& command, const JSON::JIStream& json) {
    // Always three members, in kPhaseKeys order, each one a PHASE value.
    std::string out = "{";
    for (int phase = 0; phase < 3; ++phase) {
        if (phase != 0) out += ',';
        AppendText(out, kPhaseKeys[phase]);
        out += ':';
        AppendPhase(out, command, json, phase);
    }
    out += '}';
    return out;
}

// --- Records as bags ----------------------------------------------------------------------------

// Reads `name` when present; a missing or mistyped property leaves `value` as it was.
void ReadIfPresent(const Parameters& source, const char* name, ZelUnicodeString& value) {
    // Checking the kind first skips a property of another kind instead of failing, and reading
    // into a temporary keeps `value` untouched if the read itself fails.
    ZelUnicodeString read;
    if (source.HasOwnTarnPropertyWithType(name, "string") && source.ReadString(name, read) >= 0)
        value = read;
}

long Check(long result, long& first) {
    // Keeps only the first negative result in `first`, while every write still runs. Example:
    // results 0, -5, -7 leave `first` at -5.
    if (result < 0 && first >= 0) first = result;
    return result;
}

// `object` must point to a TarnTypeDefinition. The property names must match the ones
// UnserializeTypeDefinition reads, or that field is lost on the way back.
long SerializeTypeDefinition(Parameters& target, const void* object) {
    const auto& record = *static_cast<const TarnTypeDefinition*>(object);
    long result = S_OK;
    Check(target.WriteString("name", record.name), result);
    Check(target.WriteString("filename", record.fileName), result);
    Check(target.WriteString("filepath", record.filePath), result);
    Check(target.WriteString("library", record.library), result);
    Check(target.WriteString("category", record.category), result);
    Check(target.WriteString("desc", record.desc), result);
    Check(target.WriteString("definition", record.definition), result);
    Check(target.WriteString("resolved", record.resolved), result);
    return result;
}

void* UnserializeTypeDefinition(const Parameters& source) {
    // The record is allocated with new and returned to the caller; a property that is absent or of
    // another kind leaves its field empty.
    auto* record = new TarnTypeDefinition;
    ReadIfPresent(source, "name", record->name);
    ReadIfPresent(source, "filename", record->fileName);
    ReadIfPresent(source, "filepath", record->filePath);
    ReadIfPresent(source, "library", record->library);
    ReadIfPresent(source, "category", record->category);
    ReadIfPresent(source, "desc", record->desc);
    ReadIfPresent(source, "definition", record->definition);
    ReadIfPresent(source, "resolved", record->resolved);
    return record;
}

// `object` must point to a TarnCommandDefinition; "version" is the one property written as uint32
// rather than as a string.
long SerializeCommandDefinition(Parameters& target, const void* object) {
    const auto& record = *static_cast<const TarnCommandDefinition*>(object);
    long result = S_OK;
    Check(target.WriteString("name", record.name), result);
    Check(target.WriteUint32("version", record.version), result);
    Check(target.WriteString("pool", record.pool), result);
    Check(target.WriteString("filename", record.fileName), result);
    Check(target.WriteString("filepath", record.filePath), result);
    Check(target.WriteString("library", record.library), result);
    Check(target.WriteString("desc", record.desc), result);
    Check(target.WriteString("onBeginParameters", record.onBeginParameters), result);
    Check(target.WriteString("onCommandParameters", record.onCommandParameters), result);
    Check(target.WriteString("onEndParameters", record.onEndParameters), result);
    Check(target.WriteString("resolved", record.resolved), result);
    return result;
}

void* UnserializeCommandDefinition(const Parameters& source) {
    auto* record = new TarnCommandDefinition;
    ReadIfPresent(source, "name", record->name);
    unsigned int version = 0;
    // The version is read only when the property holds a uint32; otherwise the field keeps its
    // default of 0.
    if (source.HasOwnTarnPropertyWithType("version", "uint32") &&
        source.ReadUint32("version", version) >= 0) {
        record->version = version;
    }
    ReadIfPresent(source, "pool", record->pool);
    ReadIfPresent(source, "filename", record->fileName);
    ReadIfPresent(source, "filepath", record->filePath);
    ReadIfPresent(source, "library", record->library);
    ReadIfPresent(source, "desc", record->desc);
    ReadIfPresent(source, "onBeginParameters", record->onBeginParameters);
    ReadIfPresent(source, "onCommandParameters", record->onCommandParameters);
    ReadIfPresent(source, "onEndParameters", record->onEndParameters);
    ReadIfPresent(source, "resolved", record->resolved);
    return record;
}

}  // namespace

TarnTypeDefinition TarnTypeDefinition::FromFile(const DeclarationFile& file) {
    // GetType() is dereferenced unchecked, so the caller must pass a file whose type was read;
    // GetTypesCommand skips files without one.
    const DeclaredType& type = *file.GetType();
    TarnTypeDefinition record;
    record.name = type.GetName();
    record.fileName = file.GetRelativePath();
    record.filePath = file.GetRootFolder();
    record.library = type.GetLibraryName();
    record.category = type.GetCategory();
    record.desc = type.GetDesc();
    // "definition" keeps the file's own property list as written, while "resolved" gives the
    // blocks as the declarations reader built them.
    record.definition = JSON::JOStream(file.GetJson().ReadObject("definition")).Stringify();
    record.resolved = ResolvedType(type);
    return record;
}

TarnCommandDefinition TarnCommandDefinition::FromFile(const DeclarationFile& file) {
    // GetCommand() is dereferenced unchecked, so only files whose command declaration was read may
    // be passed.
    const CommandDeclaration& command = *file.GetCommand();
    const ZelUnicodeString& relativePath = file.GetRelativePath();
    TarnCommandDefinition record;
    record.name = command.GetName();
    record.version = static_cast<std::uint32_t>(command.GetVersion());
    // Example: "Main/doIt_v1.json" gives the pool "Main"; a relative path with no "/" gives an
    // empty pool.
    const int slash = relativePath.SearchSubString("/", 0, ZelUnicodeString::kForward);
    record.pool = slash >= 0 ? relativePath.SubString(0, slash) : ZelUnicodeString();
    record.fileName = relativePath;
    record.filePath = file.GetRootFolder();
    record.library = command.GetLibraryName();
    record.desc = command.GetDesc();
    const JSON::JIStream& json = file.GetJson();
    // Each phase keeps its raw text here, beside the resolved blocks written below.
    record.onBeginParameters = PhaseText(json, "onBeginParameters");
    record.onCommandParameters = PhaseText(json, "onCommandParameters");
    record.onEndParameters = PhaseText(json, "onEndParameters");
    record.resolved = ResolvedCommand(command, json);
    return record;
}

long WriteRecord(const TarnTypeDefinition& record, Parameters& target) {
    // The record's address stands in for the untyped object pointer that the registered serializer
    // receives.
    return SerializeTypeDefinition(target, &record);
}

long WriteRecord(const TarnCommandDefinition& record, Parameters& target) {
    return SerializeCommandDefinition(target, &record);
}

long DeclareDefinitionRecordType(TypesImpl& types, const ZelUnicodeString& typeName) {
    // Only an exact match of one of the two names registers anything; the serializer and
    // unserializer registered here are the ones the types registry calls for objects of that name.
    if (typeName == kTypeDefinitionType) {
        return types.DeclareType(typeName, &SerializeTypeDefinition, &UnserializeTypeDefinition);
    }
    if (typeName == kCommandDefinitionType) {
        return types.DeclareType(typeName, &SerializeCommandDefinition,
                                 &UnserializeCommandDefinition);
    }
    return E_FAIL;
}

}  // namespace Tarn

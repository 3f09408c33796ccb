/*
 * Turns a command definition file's object into a CommandDeclaration. Read hands the object to a
 * CommandFileReader, which visits each member in turn. String members set the library, the
 * description, or a whole phase as "none" or "noCheck". An object member named by a phase key is
 * applied again by the same reader with phase_ set, so its "in" and "answers" members fill
 * blocks_[kind][phase_]. Inline blocks are owned by the declaration's inlineBlocks_, while named
 * blocks point at types held by the context.
 */
#include "declarations/CommandDeclaration.h"

#include <memory>

#include "Nimbo/JIStream.h"
#include "Nimbo/ResultCodes.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/DeclaredType.h"
#include "declarations/FileReaderSupport.h"
#include "declarations/ModuleLoader.h"
#include "parameters/ValueKind.h"

namespace Tarn {

namespace {

// Indexed by Phase (0 begin, 1 send, 2 end); PhaseOfKey and the error texts both rely on this
// order.
const char* const kPhaseKeys[3] = {"onBeginParameters", "onCommandParameters", "onEndParameters"};

// Yields the Phase for a phase key, or -1 for any other name.
int PhaseOfKey(const ZelUnicodeString& key) {
    for (int phase = 0; phase < 3; ++phase) {
        if (key == kPhaseKeys[phase]) return phase;
    }
    return -1;
}

int BlockKindOfKey(const ZelUnicodeString& key) {
    if (key == "in") return CommandDeclaration::kIn;
    if (key == "answers") return CommandDeclaration::kAnswers;
    return -1;
}

}  // namespace

CommandDeclaration::CommandDeclaration(DeclarativeContext& owner, const ZelUnicodeString& name,
                                       int version)
    : owner_(owner), name_(name), version_(version) {}

CommandDeclaration::~CommandDeclaration() = default;

ZelUnicodeString CommandDeclaration::GetLibraryName() const {
    return library_ != nullptr ? library_->GetName() : ZelUnicodeString();
}

const DeclaredType* CommandDeclaration::GetBlock(int kind, int phase) const {
    // A kind outside 0..1 or a phase outside 0..2 yields null rather than reading past blocks_.
    if (kind < 0 || kind > 1 || phase < 0 || phase > 2) return nullptr;
    return blocks_[kind][phase];
}

// Reads the members of a command definition file; phase objects are read by the same reader with
// their phase current.
class CommandFileReader : public DefinitionFileReader {
public:
    explicit CommandFileReader(CommandDeclaration& command)
        : DefinitionFileReader(command.owner_.GetErrorLog()),
          command_(command),
          context_(command.owner_) {}

    using DefinitionFileReader::Visit;

    bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value) override {
        if (name == "library") {
            // A module is named, never reached by a path: nothing is opened for such a name.
            if (!value.IsEmpty() && !ModuleLoader::IsBareName(value.str())) {
                return Fail("Bad Property  : < library > must be a bare module name");
            }
            // An empty value passes the bare-name test and is still handed to the context; a null
            // library fails the member.
            command_.library_ = context_.GetOrCreateLibraryWhileLoading(value);
            if (command_.library_ == nullptr) return Fail("Bad Property  : < library >");
            return true;
        }
        if (name == "desc") {
            command_.desc_ = value;
            return true;
        }
        const int phase = PhaseOfKey(name);
        // Phase keys are accepted as strings only at top level; inside a phase object such a key
        // falls through to Unknown Property.
        if (phase >= 0 && phase_ < 0) {
            if (value == "none") {
                command_.blocks_[CommandDeclaration::kIn][phase] = &context_.GetEmptyType();
                command_.blocks_[CommandDeclaration::kAnswers][phase] = &context_.GetEmptyType();
                return true;
            }
            // noCheck leaves both blocks of the phase as they are, undeclared unless set earlier.
            if (value == "noCheck") return true;
            return Fail("Bad Property : < " + name + " >");
        }
        const int kind = BlockKindOfKey(name);
        // "in" and "answers" given as strings are taken only while a phase object is being
        // applied.
        if (kind >= 0 && phase_ >= 0) return ReadNamedBlock(name, kind, value);
        return Fail("Unknown Property : < " + name + " > ");
    }

    bool Visit(const ZelUnicodeString& name, const JSON::JIStream& value) override {
        const int phase = PhaseOfKey(name);
        // A phase inside a phase object would make the blocks' phase ambiguous.
        if (phase >= 0 && phase_ < 0) {
            // Both blocks must be present, so a phase object never declares just one of them.
            if (!value.Exist("in")) return Fail("Missing Property : < in > in " + name);
            if (!value.Exist("answers")) return Fail("Missing Property : < answers > in " + name);
            // phase_ is set for the nested ApplyTo and cleared whatever it returns, so members
            // after the phase object are read at top level again.
            phase_ = phase;
            const bool read = ApplyTo(value);
            phase_ = -1;
            return read;
        }
        const int kind = BlockKindOfKey(name);
        if (kind >= 0 && phase_ >= 0) {
            // The inline block gets an empty name; it is reached only through blocks_.
            auto block = std::make_unique<DeclaredType>(context_, ZelUnicodeString());
            if (ReadPropertyList(context_, block->GetDeclarations(), value,
                                 kind == CommandDeclaration::kIn) < 0) {
                return Fail(ZelUnicodeString("Error in : < ") + kPhaseKeys[phase_] + " > : < " +
                            name + " >");
            }
            // The raw pointer goes into blocks_ before ownership moves to inlineBlocks_, which
            // keeps the block alive as long as the declaration.
            command_.blocks_[kind][phase_] = block.get();
            command_.inlineBlocks_.push_back(std::move(block));
            return true;
        }
        return Fail("Unknown Property (or this property should not be an JSON object) : < " + name +
                    " > ");
    }

private:
    // "in" or "answers" given by a string: "none", a parameter file, or a declared type.
    bool ReadNamedBlock(const ZelUnicodeString& name, int kind, const ZelUnicodeString& value) {
        // Unlike a phase-level "none", this leaves the block undeclared (null), not the empty
        // type.
        if (value == "none") {
            command_.blocks_[kind][phase_] = nullptr;
            return true;
        }
        // Any value containing ".json" is taken as a parameter file; the lookup is told whether it
        // is an answers block.
        if (value.SearchSubString(".json", 0, ZelUnicodeString::kForward) >= 0) {
            const DeclaredType* file =
                context_.FindParameterFileWhileLoading(value, kind == CommandDeclaration::kAnswers);
            if (file == nullptr) return Fail("Bad Property : < " + name + " >");
            command_.blocks_[kind][phase_] = file;
            return true;
        }
        // Otherwise the value names a declared type, looked up by its ElementTypeName.
        const DeclaredType* type = context_.FindDeclaredTypeWhileLoading(ElementTypeName(value));
        if (type == nullptr) {
            return Fail(ZelUnicodeString("Bad Property : < ") + kPhaseKeys[phase_] + " >");
        }
        command_.blocks_[kind][phase_] = type;
        return true;
    }

    CommandDeclaration& command_;
    DeclarativeContext& context_;
    // -1 at top level, else the phase whose object is being applied.
    int phase_ = -1;
};

long CommandDeclaration::Read(const JSON::JIStream& json) {
    CommandFileReader reader(*this);
    // Any reader failure becomes E_FAIL; the reader was built on the context's error log, where
    // its messages go.
    return reader.ApplyTo(json) ? S_OK : E_FAIL;
}

}  // namespace Tarn

/*
 * Builds a declared type from the JSON object of a type definition file. Read hands the object to
 * a TypeFileReader, whose two Visit overloads fill the type's text fields, bind its module record
 * through the owning context, and read the "definition" member into the type's property
 * declarations. Any member that fails makes Read return E_FAIL. DeclareTypes later forwards to
 * that bound module record, so it can only succeed after a "library" member was read.
 */
#include "declarations/DeclaredType.h"

#include "Nimbo/JIStream.h"
#include "Nimbo/JVisitor.h"
#include "Nimbo/ResultCodes.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/FileReaderSupport.h"
#include "declarations/ModuleLoader.h"

namespace Tarn {

DeclaredType::DeclaredType(DeclarativeContext& owner, const ZelUnicodeString& name)
    : owner_(owner), declarations_(owner.GetTypes(), name) {}

ZelUnicodeString DeclaredType::GetLibraryName() const {
    return library_ != nullptr ? library_->GetName() : ZelUnicodeString();
}

long DeclaredType::DeclareTypes() const {
    // Without a module record bound by Read there is no module to ask.
    if (library_ == nullptr) return E_FAIL;
    return library_->DeclareTypes(GetName());
}

// Reads the members of a type definition file.
class TypeFileReader : public DefinitionFileReader {
public:
    explicit TypeFileReader(DeclaredType& type)
        : DefinitionFileReader(type.owner_.GetErrorLog()), type_(type) {}

    using DefinitionFileReader::Visit;

    bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value) override {
        if (name == "library") {
            // An empty value skips the bare-name check and is passed on unchanged to the context.
            if (!value.IsEmpty() && !ModuleLoader::IsBareName(value.str())) {
                return Fail("Bad Property : < library > must be a bare module name");
            }
            // Uses the WhileLoading variant because Read runs with the context's load lock held.
            type_.library_ = type_.owner_.GetOrCreateLibraryWhileLoading(value);
            if (type_.library_ == nullptr) return Fail("Bad Property : < " + name + " >");
            return true;
        }
        if (name == "category") {
            type_.category_ = value;
        } else if (name == "javascript") {
            type_.javascript_ = value;
        } else if (name == "desc") {
            type_.desc_ = value;
        } else {
            return Fail("Unknown Property : < " + name + " >");
        }
        return true;
    }

    bool Visit(const ZelUnicodeString& name, const JSON::JIStream& value) override {
        // Only "definition" may hold an object; it is read with defaults allowed into this type's
        // declarations.
        if (name != "definition") return Fail("Unknown Property : < " + name + " >");
        if (ReadPropertyList(type_.owner_, type_.declarations_, value, true) < 0) {
            return Fail("Bad Property : < definition >");
        }
        return true;
    }

private:
    DeclaredType& type_;
};

long DeclaredType::Read(const JSON::JIStream& json) {
    TypeFileReader reader(*this);
    // S_OK only when every member visited succeeded.
    return reader.ApplyTo(json) ? S_OK : E_FAIL;
}

}  // namespace Tarn

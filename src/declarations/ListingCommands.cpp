#include "declarations/ListingCommands.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "Nimbo/ResultCodes.h"
#include "Tarn/Channel.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/DeclaredType.h"
#include "declarations/DefinitionRecords.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

namespace {

DeclarativeContext* ContextOf(const Parameters& answer) {
    const TypesImpl* types = ParametersInternal::Impl(answer).types;
    return types != nullptr ? types->GetDeclarativeContext() : nullptr;
}

// The filter property `name`: its strings. A property that cannot be read as a string array
// (absent, with no default, or of another kind) says so on the standard output and filters
// nothing.
std::vector<ZelUnicodeString> ReadFilter(const Parameters& parameters, const char* name,
                                         const char* failureLine) {
    std::vector<ZelUnicodeString> filter;
    if (parameters.ReadStringArray(name, filter) < 0) {
        std::cout << failureLine << std::endl;
        filter.clear();
    }
    return filter;
}

bool Passes(const std::vector<ZelUnicodeString>& filter, const ZelUnicodeString& value) {
    return filter.empty() || std::find(filter.begin(), filter.end(), value) != filter.end();
}

// The object array `name` of the answer, whose elements are written one by one as the files are
// read: the answer is the only copy of the listing, whatever the number of files.
class RecordArray {
public:
    RecordArray(Parameters& answer, const char* name, const char* typeName)
        : answer_(answer), name_(name), typeName_(typeName) {
        // An empty array still names its element type.
        answer_.WriteObjectArray(name_, typeName_, {});
        elements_ = ParametersInternal::Impl(answer_).GetOrCreateObjectArray(name_, {});
    }

    template <typename Record>
    void Append(const Record& record) {
        ParametersImpl& impl = ParametersInternal::Impl(answer_);
        elements_->push_back(impl.NewParameters(typeName_));
        if (WriteRecord(record, *elements_->back()) < 0) failed_ = true;
    }

    // The answer's other property and the answer itself.
    long Answer(Channel& channel, const ZelUnicodeString& errors) {
        ParametersImpl& impl = ParametersInternal::Impl(answer_);
        if (!elements_->empty()) impl.elementTypes.erase(name_);
        if (failed_) {
            impl.PublishError("Parameters::WriteObjectArray() serialization fail, property <" +
                              name_ + "> type <" + typeName_ + ">");
        }
        answer_.WriteString("errors", errors);
        return channel.Answer(answer_);
    }

private:
    Parameters& answer_;
    ZelUnicodeString name_;
    ZelUnicodeString typeName_;
    std::vector<Parameters*>* elements_;
    bool failed_ = false;
};

// "Main/doIt_v1.json" is in the pool "Main".
ZelUnicodeString PoolOf(const ZelUnicodeString& relativePath) {
    const int slash = relativePath.SearchSubString("/", 0, ZelUnicodeString::kForward);
    return slash >= 0 ? relativePath.SubString(0, slash) : ZelUnicodeString();
}

}  // namespace

long GetTypesCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    DeclarativeContext* context = ContextOf(answer);
    if (context == nullptr) return E_FAIL;
    // The deployed definition gives the filter an empty default, so that a call without it
    // passes the check and reads no filter here without a word.
    const std::vector<ZelUnicodeString> categories = ReadFilter(
        parameters, "categories", "getTypes command, failed to read \"categories\" property");
    RecordArray records(answer, "types", kTypeDefinitionType);
    ZelUnicodeString errors;
    context->ReadForListing(
        DeclarationFile::kType,
        [&](const DeclarationFile& file) {
            if (file.GetType() == nullptr) return;
            if (!Passes(categories, file.GetType()->GetCategory())) return;
            records.Append(TarnTypeDefinition::FromFile(file));
        },
        errors);
    return records.Answer(channel, errors);
}

long GetCommandsCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    DeclarativeContext* context = ContextOf(answer);
    if (context == nullptr) return E_FAIL;
    const std::vector<ZelUnicodeString> pools =
        ReadFilter(parameters, "pools", "getCommands command, failed to read \"pools\" property");
    RecordArray records(answer, "commands", kCommandDefinitionType);
    ZelUnicodeString errors;
    context->ReadForListing(
        DeclarationFile::kCommand,
        [&](const DeclarationFile& file) {
            if (file.GetCommand() == nullptr) return;
            if (!Passes(pools, PoolOf(file.GetRelativePath()))) return;
            records.Append(TarnCommandDefinition::FromFile(file));
        },
        errors);
    return records.Answer(channel, errors);
}

}  // namespace Tarn

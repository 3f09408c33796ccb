#include "declarations/ListingCommands.h"

#include <algorithm>
#include <iostream>
#include <memory>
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

using Files = std::vector<std::unique_ptr<DeclarationFile>>;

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

// Answers `records` under `arrayName` with the errors text.
template <typename Record>
long AnswerRecords(Parameters& answer, Channel& channel, const char* arrayName,
                   const char* typeName, const std::vector<Record>& records,
                   const ZelUnicodeString& errors) {
    std::vector<const void*> objects;
    objects.reserve(records.size());
    for (const Record& record : records) objects.push_back(&record);
    answer.WriteObjectArray(arrayName, typeName, objects);
    answer.WriteString("errors", errors);
    return channel.Answer(answer);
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
    ZelUnicodeString errors;
    const Files files = context->ReadForListing(DeclarationFile::kType, errors);
    std::vector<TarnTypeDefinition> records;
    for (const auto& file : files) {
        if (file->GetType() == nullptr) continue;
        if (!Passes(categories, file->GetType()->GetCategory())) continue;
        records.push_back(TarnTypeDefinition::FromFile(*file));
    }
    return AnswerRecords(answer, channel, "types", kTypeDefinitionType, records, errors);
}

long GetCommandsCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    DeclarativeContext* context = ContextOf(answer);
    if (context == nullptr) return E_FAIL;
    const std::vector<ZelUnicodeString> pools =
        ReadFilter(parameters, "pools", "getCommands command, failed to read \"pools\" property");
    ZelUnicodeString errors;
    const Files files = context->ReadForListing(DeclarationFile::kCommand, errors);
    std::vector<TarnCommandDefinition> records;
    for (const auto& file : files) {
        if (file->GetCommand() == nullptr) continue;
        TarnCommandDefinition record = TarnCommandDefinition::FromFile(*file);
        if (!Passes(pools, record.pool)) continue;
        records.push_back(std::move(record));
    }
    return AnswerRecords(answer, channel, "commands", kCommandDefinitionType, records, errors);
}

}  // namespace Tarn

// The library is a command module too: definition files name it with "library":
// "TarnCommandBinder", and the module loader finds these entry points in TarnCommandBinder.so.
// It serves getTypes, getCommands, getNodes and getStatistics (version 1) and declares the record
// types of the first two.
#include "Nimbo/ResultCodes.h"
#include "Tarn/CommandModule.h"
#include "Tarn/Types.h"
#include "declarations/DefinitionRecords.h"
#include "declarations/ListingCommands.h"

Tarn::CommandInterface* createCommand(Tarn::Node& node, const ZelUnicodeString& commandName,
                                      std::int32_t version) {
    if (version != 1) return nullptr;
    if (commandName == "getTypes") return new Tarn::GetTypesCommand(node);
    if (commandName == "getCommands") return new Tarn::GetCommandsCommand(node);
    if (commandName == "getNodes") return new Tarn::GetNodesCommand(node);
    if (commandName == "getStatistics") return new Tarn::GetStatisticsCommand(node);
    return nullptr;
}

void deleteCommand(Tarn::CommandInterface* command) { delete command; }

long declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName) {
    return Tarn::DeclareDefinitionRecordType(types.GetImpl(), typeName);
}

// The library's own commands, served by its module entry points (LibraryModule.cpp) to the pools
// whose command folders declare them with "library": "TarnCommandBinder":
//
//   getTypes v1     in:  "categories" (string[], optional): only types of these categories
//                   out: "types" (TarnTypeDefinition[]), "errors" (string)
//   getCommands v1  in:  "pools" (string[], optional): only commands of these pools
//                   out: "commands" (TarnCommandDefinition[]), "errors" (string)
//   getNodes v1     in:  "pools" (string[], optional): only nodes of these names
//                   out: "process" (TarnProcessInfo), "nodes" (TarnNodeInfo[])
//   getStatistics v1  in: "pools" (string[], optional): only nodes of these names
//                         "commands" (string[], optional): only rows of these commands
//                   out: "process" (TarnProcessInfo), "statistics" (TarnCommandStatistics[])
//
// getTypes and getCommands read the deployed definition files again at every call, so they
// describe the files as they are on disk now; "errors" holds the report of the files that failed
// to read. getNodes describes the serving process and every node its kernel context runs; every
// node serves it, whatever its pool deploys (EveryNodeCommands.h), and getStatistics likewise:
// what every node of the serving process's Commands counted of the calls it served. All the work is
// in OnCommand (the send phase); the other callbacks do nothing. An instance keeps no state between
// calls and serves one call on the node it was created for.
#ifndef TARN_SRC_DECLARATIONS_LISTINGCOMMANDS_H_
#define TARN_SRC_DECLARATIONS_LISTINGCOMMANDS_H_

#include "Tarn/CommandInterface.h"

namespace Tarn {

class Node;

class ListingCommand : public CommandInterface {
public:
    explicit ListingCommand(Node& node) : node_(node) {}

    long OnBegin(Parameters&, Channel&) override { return 0; }
    long OnEnd(Parameters&, Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }

protected:
    Node& node_;
};

class GetTypesCommand : public ListingCommand {
public:
    using ListingCommand::ListingCommand;
    long OnCommand(Parameters& parameters, Channel& channel) override;
};

class GetCommandsCommand : public ListingCommand {
public:
    using ListingCommand::ListingCommand;
    long OnCommand(Parameters& parameters, Channel& channel) override;
};

class GetNodesCommand : public ListingCommand {
public:
    using ListingCommand::ListingCommand;
    long OnCommand(Parameters& parameters, Channel& channel) override;
};

// The record type of getStatistics's rows: "TarnCommandStatistics".
extern const char kCommandStatisticsType[];

class GetStatisticsCommand : public ListingCommand {
public:
    using ListingCommand::ListingCommand;
    long OnCommand(Parameters& parameters, Channel& channel) override;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_LISTINGCOMMANDS_H_

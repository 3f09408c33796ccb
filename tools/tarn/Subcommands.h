// The tool's subcommands. Each returns the process exit status (Session.h).
#ifndef TARN_TOOLS_SUBCOMMANDS_H_
#define TARN_TOOLS_SUBCOMMANDS_H_

#include <string>
#include <vector>

#include "Session.h"

namespace TarnTool {

struct CallArguments {
    std::string pool;
    std::string command;
    int version = 0;  // 0: the highest deployed version, else 1
    std::string begin;
    std::vector<std::string> sends;
    std::string end;
};

struct ConsoleArguments {
    std::vector<std::string> pools;  // hosted here when embedded; empty: every deployed pool
    std::string address = "127.0.0.1";
    int port = 7650;
    std::string token;
    double seconds = 0;  // 0: until interrupted
};

// The pool whose nodes serve getCommands and getTypes: TARN_LISTING_POOL, default "Main".
std::string ListingPool();

int RunCommandsList(Session& session, const std::vector<std::string>& pools);
int RunTypesList(Session& session, const std::vector<std::string>& categories);
int RunDescribe(Session& session, const std::string& pool, const std::string& command, int version);
int RunCall(Session& session, const CallArguments& arguments);
int RunListen(Session& session, const std::string& pool, const std::string& event, double seconds);
// Every live process (this one in-process, the others across the bus) and its nodes: getNodes
// asked of one node of each, with the --timeout as the deadline.
int RunNodes(Session& session, const std::string& pool);
// What every live process's nodes counted of the calls they served (getStatistics asked of one
// node of each, with the --timeout as the deadline), summed per pool, command and version; with
// `watch` > 0, again every `watch` seconds until interrupted, with the calls per second since.
int RunStats(Session& session, const std::string& pool, const std::string& command, double watch);
// Starts a hypervisor and its web console beside the hosted pools (or a client of the system).
int RunConsole(Session& session, const ConsoleArguments& arguments);
int RunServe(Session& session, const std::vector<std::string>& pools, double seconds);
// Reads every definition file of the roots (ZelInstallPath when none are given).
int RunCheck(const Options& options, const std::vector<std::string>& roots);

}  // namespace TarnTool

#endif  // TARN_TOOLS_SUBCOMMANDS_H_

// tarn: list, describe, call, listen to, serve, watch and check the commands of a TarnCommandBinder
// deployment.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "Subcommands.h"

namespace {

// The typing rule for JSON parameters and answers. It is shown twice: in the main help footer
// after the exit statuses, and alone as the footer of "call", so it reaches both "tarn --help" and
// "tarn call --help".
const char* const kTypingRule = R"(
Parameters are plain JSON objects. Each property is written with the type that the command's
"in" block declares for it ("int32" stays int32, a Point becomes a nested Point). A value that no
declaration types (a "noCheck" phase, a "Parameters" property, a command that is not listed) is
typed by this rule:
  integer     int32 when it fits, else int64 (uint64 above the int64 range)
  real        double
  string      string            true/false  bool
  object      nested Parameters, members typed by this same rule
  array       all strings string[], all booleans bool[], all integers int32[] (int64[] when one
              does not fit), numbers with a real double[], all objects an array of Parameters,
              empty double[]; mixed arrays and null are refused
A "buffer" is written and printed as base64. Answers print as plain JSON; --typed prints the
library's typed JSON instead ({"name":{"type":"int32","value":5}}).)";

// The exit statuses and environment variables printed in the main help footer. The numbers listed
// here must follow the kExit constants that main and the Run functions return.
const char* const kExitStatuses = R"(
Exit status:
    0  ok
    1  tarn check found errors; tarn console cannot listen
    2  usage
    3  unreachable: no node of the pool, the bus cannot be reached, or the call was
       unavailable: its node went away, its module cannot be loaded (the text says which)
    4  deadline exceeded
    5  ended without an outcome
    6  bad JSON, or a value that does not fit its declaration (found before sending)
    7  refused by the serving side's check
    8  unknown command or version
    9  the command failed
  130  interrupted

Environment: ZelInstallPath (installation roots, separated by ';'; the tool adds its own, which
deploys getCommands and getTypes), NIMBO_URL (join the processes on that NATS server instead of
hosting the pools here), TARN_LISTING_POOL (the pool serving getCommands and getTypes, default
Main).)";

// Edit distance (insertions, deletions, substitutions) between two short words.
std::size_t Distance(const std::string& a, const std::string& b) {
    // Single-row Levenshtein distance. row[j] holds the distance from the current prefix of `a` to
    // the first j characters of `b`; it starts as the distance from an empty `a`, which is j
    // insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` keeps the previous row's value at j-1, which the substitution case needs
        // after row[j-1] has already been overwritten in this row.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Save the old row[j] before overwriting it: it becomes the diagonal for j+1.
            std::size_t above = row[j];
            // The minimum of deletion (above + 1), insertion (left + 1) and substitution or match
            // (diagonal + 0 or 1). For example, "lisen" against "listen" comes out as 1, a single
            // insertion of 't'.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The subcommand nearest to a mistyped `word`: within two edits, or of which `word` is the
// beginning; the closest first, then the first listed. Empty when none is close.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
    // `best` is only read once `nearest` is set, so its starting 0 never wins a comparison.
    std::string nearest;
    std::size_t best = 0;
    for (const auto& name : names) {
        std::size_t distance = Distance(word, name);
        // A prefix counts at any distance. For "c" the candidates are commands (7), call (3),
        // check (4) and console (6) in listing order, so the result is "call".
        bool prefix = !word.empty() && name.compare(0, word.size(), word) == 0;
        // Words more than two edits away that are not a prefix are dropped. "tpyes" is still kept
        // for "types" at distance 2.
        if (distance > 2 && !prefix) continue;
        // The strict `<` keeps the earlier name on a tie, so listing order breaks ties.
        if (nearest.empty() || distance < best) {
            nearest = name;
            best = distance;
        }
    }
    return nearest;
}

// The first argument that is not an option names the subcommand (the tool itself takes only
// options without values). A word that names none is refused here, with the nearest name, rather
// than by the parser, which only says that a subcommand is required.
bool KnownSubcommand(CLI::App& app, int argc, char** argv) {
    // The predicate accepts every subcommand, so `names` holds all of them in the order they were
    // added.
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    // Only the first word that does not start with '-' is checked. Later words are the
    // subcommand's own positional arguments and values.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // An empty argument does not start with '-', so it is treated as the subcommand word. It
        // then finds no name and prints the "see tarn --help" hint.
        if (!word.empty() && word[0] == '-') continue;
        if (std::find(names.begin(), names.end(), word) != names.end()) return true;
        std::string nearest = Nearest(word, names);
        std::cerr << "tarn: unknown subcommand \"" << word << "\""
                  << (nearest.empty() ? "; see tarn --help" : "; did you mean \"" + nearest + "\"?")
                  << "\n";
        // Returning false stops before CLI11 parses anything, so the suggestion is the only error
        // printed.
        return false;
    }
    // No non-option word at all, as with "tarn --version" or "tarn", is left to the parser. The
    // parser prints the version or complains that a subcommand is required.
    return true;
}

// The deadline of a listing's call, for the subcommands that fetch one.
void AddListingTimeout(CLI::App* command, TarnTool::Options& options) {
    // Every listing subcommand writes the same options.timeout. PositiveNumber rejects zero and
    // negative values at parse time.
    command
        ->add_option("--timeout", options.timeout,
                     "The listing call's deadline, in seconds (default 10)")
        ->check(CLI::PositiveNumber);
}

// Both flags go into the shared Options. This works because exactly one subcommand is parsed per
// run.
void AddCommonOptions(CLI::App* command, TarnTool::Options& options) {
    command->add_flag("--json", options.json, "Print JSON lines instead of text for people");
    command->add_flag("--verbose,-v", options.verbose,
                      "Also print the command life-cycle lines of the serving nodes");
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // One malloc arena for every thread: an answer is built on the serving thread and read on
    // the kernel's, and what the one frees is then there for the other to take, instead of each
    // thread's arena growing apart.
    mallopt(M_ARENA_MAX, 1);
#endif
    using namespace TarnTool;
    // A single Options object is filled by whichever subcommand's flags are parsed, and is then
    // handed to the Session or to RunCheck.
    Options options;
    CLI::App app{"tarn: see, call and check the commands of a TarnCommandBinder deployment."};
    app.footer(std::string(kExitStatuses) + "\n" + kTypingRule);
    // Exactly one subcommand is required. That is why the variables below can be shared between
    // subcommands: only one set is ever filled.
    app.require_subcommand(1);
    // TARN_VERSION must be defined at build time; it is not defined in these files.
    app.set_version_flag("--version", std::string("tarn ") + TARN_VERSION,
                         "Print the tool's version and exit");

    std::vector<std::string> pools;
    auto* commands = app.add_subcommand(
        "commands", "List the deployed commands (getCommands), then the reading errors");
    commands->add_option("POOL", pools, "Only these pools");
    AddListingTimeout(commands, options);
    AddCommonOptions(commands, options);

    std::vector<std::string> categories;
    auto* types = app.add_subcommand("types", "List the deployed object types (getTypes)");
    types->add_option("CATEGORY", categories, "Only these categories");
    AddListingTimeout(types, options);
    AddCommonOptions(types, options);

    // `pool` is bound by both describe and listen; only the one that is parsed writes it.
    std::string pool, command;
    // 0 is passed on to RunDescribe as "the highest deployed version".
    int version = 0;
    auto* describe = app.add_subcommand(
        "describe",
        "Show a command's phases: their \"in\" and \"answers\" properties, types, "
        "which are mandatory and their defaults");
    describe->add_option("POOL", pool, "The pool")->required();
    describe->add_option("COMMAND", command, "The command")->required();
    describe->add_option("--version", version, "The version (default: the highest deployed)");
    AddListingTimeout(describe, options);
    AddCommonOptions(describe, options);

    CallArguments call;
    auto* callCommand = app.add_subcommand(
        "call",
        "Call a command on a node of the pool, one message per phase, and print every "
        "answer until the call ends");
    callCommand->add_option("POOL", call.pool, "The pool")->required();
    callCommand->add_option("COMMAND", call.command, "The command")->required();
    callCommand->add_option("--version", call.version,
                            "The version (default: the highest deployed, else 1)");
    callCommand->add_option("--begin", call.begin, "Begin phase parameters, a JSON object");
    callCommand->add_option("--send", call.sends,
                            "Send (command) phase parameters, a JSON object; repeat for more "
                            "messages");
    callCommand->add_option("--end", call.end, "End phase parameters, a JSON object");
    callCommand
        ->add_option("--timeout", options.timeout,
                     "The call's deadline, in seconds (default 10); the serving node drops "
                     "the call then too")
        ->check(CLI::PositiveNumber);
    callCommand->add_flag("--typed", options.typed, "Print answers as the library's typed JSON");
    AddCommonOptions(callCommand, options);
    callCommand->footer(kTypingRule);

    std::string event;
    double listenSeconds = 0;
    auto* listen = app.add_subcommand(
        "listen",
        "Subscribe to an event of a node of the pool and print each emission until "
        "interrupted");
    listen->add_option("POOL", pool, "The pool")->required();
    listen->add_option("EVENT", event, "The event name")->required();
    listen->add_option("--timeout", listenSeconds, "Stop after this many seconds")
        ->check(CLI::PositiveNumber);
    listen->add_flag("--typed", options.typed, "Print emissions as the library's typed JSON");
    AddCommonOptions(listen, options);

    std::string nodesPool;
    // nodes and stats keep their own timeout variables with a default of 5, unlike the listings'
    // 10 held in options.timeout. The chosen value is copied into options before the Session is
    // built.
    double nodesTimeout = 5.0;
    auto* nodes = app.add_subcommand(
        "nodes",
        "List every live process of the system (this one in-process, the others across the "
        "bus) and its nodes: pool, name, id, queued messages, live instances");
    nodes->add_option("POOL", nodesPool, "Only the processes running nodes of this pool");
    nodes
        ->add_option("--timeout", nodesTimeout,
                     "How long each process may take to answer, in seconds (default 5); one "
                     "that does not is listed with the nodes the kernel knows of it")
        ->check(CLI::PositiveNumber);
    AddCommonOptions(nodes, options);

    std::string statsPool;
    std::string statsCommand;
    double statsTimeout = 5.0;
    // 0 means a single report. Any positive value repeats the report every that many seconds.
    double statsWatch = 0;
    auto* stats = app.add_subcommand(
        "stats",
        "Sum what the nodes of every live process counted of the calls they served, per pool, "
        "command and version: calls by outcome, calls in flight, latency quantiles, bytes");
    stats->add_option("POOL", statsPool, "Only the nodes of this pool");
    stats->add_option("COMMAND", statsCommand, "Only this command");
    stats
        ->add_option("--timeout", statsTimeout,
                     "How long each process may take to answer, in seconds (default 5)")
        ->check(CLI::PositiveNumber);
    stats
        ->add_option("--watch", statsWatch,
                     "Print again every SECONDS, with the calls per second, until interrupted")
        ->check(CLI::PositiveNumber);
    AddCommonOptions(stats, options);

    std::vector<std::string> roots;
    auto* check = app.add_subcommand(
        "check",
        "Read every definition file of the installation roots and print the error "
        "report; exit status 1 when anything failed to read");
    check->add_option("ROOT", roots, "Installation roots (default: those of ZelInstallPath)");
    AddCommonOptions(check, options);

    std::vector<std::string> servePools;
    double serveSeconds = 0;
    auto* serve = app.add_subcommand(
        "serve", "Host nodes of the pools, serving their deployed commands until interrupted");
    serve->add_option("POOL", servePools, "The pools")->required();
    serve->add_option("--timeout", serveSeconds, "Stop after this many seconds")
        ->check(CLI::PositiveNumber);
    AddCommonOptions(serve, options);

    ConsoleArguments console;
    auto* consoleCommand = app.add_subcommand(
        "console",
        "Start the web console: a hypervisor serving a page that lists the pools, "
        "nodes, commands and types, calls commands and streams the monitor lines");
    consoleCommand->add_option("POOL", console.pools,
                               "Pools to host (default: every deployed pool); none with "
                               "NIMBO_URL, where the console is a client of the system");
    // The range allows 0, which the help text describes as "any free port".
    consoleCommand->add_option("--port", console.port, "The port (default 7650; 0: any free one)")
        ->check(CLI::Range(0, 65535));
    consoleCommand->add_option("--address", console.address,
                               "The address to listen on (default 127.0.0.1); any other needs "
                               "--token");
    consoleCommand->add_option("--token", console.token,
                               "The access token every request must carry");
    consoleCommand->add_option("--timeout", console.seconds, "Stop after this many seconds")
        ->check(CLI::PositiveNumber);
    AddCommonOptions(consoleCommand, options);

    // This runs before parse so that a mistyped subcommand gets a suggestion rather than CLI11's
    // generic "a subcommand is required".
    if (!KnownSubcommand(app, argc, argv)) return kExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error, and returns 0 for help and
        // version. Every other failure is mapped to kExitUsage.
        int status = app.exit(e);
        return status == 0 ? kExitOk : kExitUsage;
    }

    // check reads definition files without a Session, so it returns before a Session is
    // constructed.
    if (check->parsed()) return RunCheck(options, roots);
    // These assignments must happen before the Session is built from `options`; set afterwards
    // they would not reach it.
    if (nodes->parsed()) options.timeout = nodesTimeout;
    if (stats->parsed()) options.timeout = statsTimeout;
    Session session(options);
    // Stays kExitUsage only if none of the branches below runs.
    int status = kExitUsage;
    if (commands->parsed()) status = RunCommandsList(session, pools);
    if (types->parsed()) status = RunTypesList(session, categories);
    if (describe->parsed()) status = RunDescribe(session, pool, command, version);
    if (callCommand->parsed()) status = RunCall(session, call);
    if (listen->parsed()) status = RunListen(session, pool, event, listenSeconds);
    if (nodes->parsed()) status = RunNodes(session, nodesPool);
    if (stats->parsed()) status = RunStats(session, statsPool, statsCommand, statsWatch);
    if (serve->parsed()) status = RunServe(session, servePools, serveSeconds);
    if (consoleCommand->parsed()) status = RunConsole(session, console);
    // For these three outcomes a call may still be running on a serving node. std::_Exit skips
    // destructors and atexit handlers, including the Session's teardown, so the streams are
    // flushed by hand first, because _Exit does not flush them.
    if (status == kExitDeadline || status == kExitNoOutcome || status == kExitInterrupted) {
        // A command that never ends would hold the teardown of the node serving it here.
        std::cout << std::flush;
        std::cerr << std::flush;
        std::_Exit(status);
    }
    // Any other status returns normally, so the Session is destroyed as usual.
    return status;
}

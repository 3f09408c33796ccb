// Session: the tool's one Commands object, its client node and the nodes it hosts.
//
// The session adds the tool's own installation root to "ZelInstallPath" when it is not there, so
// that getCommands and getTypes are deployed whatever the user's roots are.
//
// With the in-process kernel, a subcommand that reaches a pool first hosts a node of that pool in
// this process (the embedded default), so that it works on any installation root with nothing else
// running. When NIMBO_URL is set, the kernel context made here joins the system on that server and
// the tool hosts nothing: it reaches the nodes of the other processes.
//
// The session also owns the kernel's error and monitor listeners for the life of the process:
// errors the library publishes go to stderr (and are kept for the subcommand to inspect), monitor
// lines only with --verbose. With --json, every line it writes to stderr is a JSON object.
#ifndef TARN_TOOLS_SESSION_H_
#define TARN_TOOLS_SESSION_H_

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "TarnCommandBinder.h"
#include "console/Console.h"

namespace TarnTool {

// Exit statuses, told apart for scripts. Several tell how a call ended; the library's call
// outcome (refused, unknown, failed) maps onto them.
enum ExitStatus {
    kExitOk = 0,
    kExitFailed = 1,         // tarn check found errors; the console cannot listen
    kExitUsage = 2,          // bad arguments
    kExitUnreachable = 3,    // no node of the pool, the bus cannot be reached, the call was
                             // unavailable (its node went away, its module cannot be loaded)
    kExitDeadline = 4,       // the call's deadline passed
    kExitNoOutcome = 5,      // the call ended without an outcome
    kExitBadParameters = 6,  // bad JSON, or a value that does not fit its declaration
    kExitRefused = 7,        // refused by the serving side's check
    kExitUnknown = 8,        // no such command or version
    kExitCommandFailed = 9,  // the command failed
    kExitInterrupted = 130,
};

struct Options {
    bool json = false;
    bool typed = false;
    bool verbose = false;
    double timeout = 10.0;  // seconds
};

// One phase to send: "begin", "send" or "end", with its parameters.
struct Phase {
    std::string name;
    std::unique_ptr<Tarn::Parameters> parameters;
};

// How a call the tool made ended.
struct CallEnd {
    bool ended = false;        // the call ended, with `outcome`; false: no outcome came
    bool interrupted = false;  // the user interrupted the wait, which cancelled the call
    Tarn::Outcome outcome;
    int answers = 0;
};

// What a session is made for.
enum class SessionUse {
    kReach,  // reach pools: a client node, and NIMBO_URL joins the system
    kRead,   // read the deployment only: in-process, no client node, published errors held from
             // the start (the type files are read, and their errors published, when it is made)
};

// The installation roots named in "ZelInstallPath", in order, as the library reads them: separated
// by ';', a backslash counting as '/'. None when the variable is unset or empty.
std::vector<std::string> InstallRoots();
// Whether two paths name one folder (symbolic links and "." or ".." resolved).
bool SameFolder(const std::string& a, const std::string& b);
// The installation root whose resources deploy the library's own commands (getCommands,
// getTypes) for this tool: the install prefix when the tool runs installed (<prefix>/bin/tarn),
// else the checkout it was built from; empty when neither holds them.
std::string OwnInstallRoot();

class Session {
public:
    explicit Session(const Options& options, SessionUse use = SessionUse::kReach);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Options& GetOptions() const { return options_; }
    // True unless NIMBO_URL makes the kernel join other processes.
    bool Embedded() const { return embedded_; }
    // NIMBO_URL is set, and the tool could not join the bus there: its client node did not start.
    bool BusUnreachable() const { return !embedded_ && client_ == nullptr; }
    // Hosts a node of `pool` in this process, once per pool; nothing when not embedded.
    bool Host(const std::string& pool);
    // A live node of `pool`; false when there is none.
    bool Select(const std::string& pool, Nimbo::NodeId& id);
    Tarn::Parameters CreateParameters();
    Tarn::Commands& GetCommands() { return *commands_; }
    const Nimbo::Context& GetContext() const { return *context_; }
    Tarn::Node& GetClient() { return *client_; }

    // Calls `command` on `target`, one message per phase, with the --timeout as the call's
    // deadline (the serving node drops the call then too), hands every answer to `onAnswer` (on
    // this thread, in arrival order) and returns once the call has ended, after its answers. An
    // interrupt cancels the call. `what` names the call on a terminal while it is awaited.
    // With `onArrival`, `onAnswer` runs instead on the kernel's thread as each answer arrives,
    // given the answer itself rather than a copy: for an answer as large as a listing, which is
    // then never held twice.
    CallEnd Call(const Nimbo::NodeId& target, const std::string& command, int version,
                 std::vector<Phase>& phases,
                 const std::function<void(const Tarn::Parameters&)>& onAnswer,
                 const std::string& what, bool onArrival = false);

    // From now on, a published text already printed is not printed again.
    void PrintEachErrorOnce();
    // Published errors: printed to stderr as they come, or held while held (see below).
    void HoldErrors(bool hold);
    // The errors published since the last call, held or not, as "<source>: <message>".
    std::vector<std::string> TakeErrors();
    // A published error taken earlier, printed as the listener prints it.
    void PrintPublished(const std::string& text);

    // The tool's own lines on stderr: "tarn: <text>" for people; with --json one JSON object a
    // line, {"error":text,"status":status}, {"warning":text} or {"note":text}. Fail returns
    // `status`, the exit status of the run it ends.
    int Fail(int status, const std::string& text);
    // The same for a call that ended with `outcome`: with --json, the line carries it as
    // "outcome":{"status","code","phase","reason"}.
    int Fail(int status, const std::string& text, const Tarn::Outcome& outcome);
    void Warn(const std::string& text);
    void Note(const std::string& text);
    // Fails with kExitUnreachable, saying which: the bus (NIMBO_URL, shown without credentials)
    // when the tool could not join it, else `pool`, which has no node (`what` ends that text:
    // "serves getCommands").
    int Unreachable(const std::string& pool, const std::string& what = "");

    // The URL of the console of a hypervisor started through this session's Commands (the
    // kernel's monitor line tells it); empty before.
    std::string ConsoleUrl();

    // Set by SIGINT and SIGTERM.
    static bool Interrupted();

    // The wait indicator on a terminal (stdout and stderr both terminals); nothing otherwise.
    void ShowWaiting(const std::string& text);
    void ClearWaiting();

private:
    // Appends the tool's own installation root to "ZelInstallPath" when no root there is that
    // folder, so that getCommands and getTypes are always deployed. Before the Commands is made,
    // which reads the variable.
    void AddOwnInstallRoot();
    // One line to stderr, after the wait indicator is cleared.
    void PrintLine(const std::string& text);
    void PrintJsonLine(const nlohmann::json& line);

    Options options_;
    bool embedded_ = true;
    std::unique_ptr<Nimbo::Context> context_;  // kRead: in-process, whatever NIMBO_URL says
    std::unique_ptr<Tarn::Commands> commands_;
    Tarn::Node* client_ = nullptr;
    std::vector<std::string> hosted_;
    std::mutex errorsMutex_;
    bool holdErrors_ = false;
    std::vector<std::string> errors_;
    std::string consoleUrl_;  // guarded by errorsMutex_
    bool printOnce_ = false;
    std::set<std::string> printed_;
    bool terminal_ = false;
    bool waitingShown_ = false;
};

}  // namespace TarnTool

#endif  // TARN_TOOLS_SESSION_H_

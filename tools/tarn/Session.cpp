#include "Session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>

#include "Output.h"

namespace TarnTool {

namespace {

std::atomic<bool> gInterrupted{false};

void OnSignal(int) { gInterrupted = true; }

// Where a call's answers and its end meet the waiting thread. The kernel delivers answers on the
// client node's thread, and the call's end after them; the main thread prints them.
struct CallState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Tarn::Parameters>> answers;
    bool ended = false;
    Tarn::Outcome outcome;
};

// How long the tool waits past the call's deadline for its outcome before it gives up on it.
constexpr std::chrono::seconds kOutcomeGrace{5};
// The longest deadline the tool sets, in seconds (about three years).
constexpr double kLongestTimeout = 1e8;
// How long a node hosted here may take over the phases of a call that it ended early.
constexpr std::chrono::seconds kSettleTime{1};

// Whether the serving node ended the call itself, maybe before every phase reached it.
bool EndedByTheServingNode(Tarn::CallStatus status) {
    return status == Tarn::CallStatus::Refused || status == Tarn::CallStatus::Unknown ||
           status == Tarn::CallStatus::Failed || status == Tarn::CallStatus::Unavailable;
}

// Every URL of a comma-separated list without its user information (a user and password, or
// a token), which must not be printed.
std::string WithoutCredentials(const std::string& urls) {
    std::string shown;
    std::string::size_type start = 0;
    for (;;) {
        auto end = urls.find(',', start);
        std::string url = urls.substr(start, end == std::string::npos ? end : end - start);
        auto scheme = url.find("://");
        auto host = scheme == std::string::npos ? 0 : scheme + 3;
        auto at = url.rfind('@', url.find('/', host));
        if (at != std::string::npos && at >= host) url.erase(host, at + 1 - host);
        shown += (shown.empty() ? "" : ",") + url;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return shown;
}

}  // namespace

std::vector<std::string> InstallRoots() {
    std::string value = Nimbo::getEnv("ZelInstallPath").str();
    for (char& c : value) c = c == '\\' ? '/' : c;
    std::vector<std::string> roots;
    std::string::size_type start = 0;
    for (;;) {
        auto end = value.find(';', start);
        roots.push_back(value.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (value.empty()) roots.clear();
    return roots;
}

bool SameFolder(const std::string& a, const std::string& b) {
    std::error_code error;
    auto canonical = [&error](const std::string& path) {
        auto resolved = std::filesystem::weakly_canonical(path, error);
        return error ? std::filesystem::path(path).lexically_normal() : resolved;
    };
    auto first = canonical(a), second = canonical(b);
    // "/a/b/" and "/a/b" name one folder.
    if (!first.has_filename()) first = first.parent_path();
    if (!second.has_filename()) second = second.parent_path();
    return first == second;
}

std::string OwnInstallRoot() {
    namespace fs = std::filesystem;
    const fs::path deployed = "resources/TarnDeployedCommands/Main/getCommands_v1.json";
    auto folder = [](fs::path path) {
        path = path.lexically_normal();
        return path.has_filename() ? path : path.parent_path();
    };
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path installed = folder(program.parent_path() / TARN_ROOT_FROM_BINDIR);
        if (fs::is_regular_file(installed / deployed, error)) return installed.string();
    }
    const fs::path checkout = folder(TARN_SOURCE_DIR);
    if (fs::is_regular_file(checkout / deployed, error)) return checkout.string();
    return "";
}

Session::Session(const Options& options, SessionUse use) : options_(options) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    terminal_ = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
    Nimbo::PrivateServices::SetErrorListener(
        [this](const ZelUnicodeString& message, const ZelUnicodeString& source) {
            std::string text = source.str() + ": " + message.str();
            std::lock_guard<std::mutex> lock(errorsMutex_);
            errors_.push_back(text);
            if (holdErrors_) return;
            // A long-running subcommand (console, serve) meets the same texts again and again:
            // the deployment's reading errors come with every listing. Each is shown once.
            if (printOnce_ && !printed_.insert(text).second) return;
            PrintPublished(text);
        });
    bool verbose = options_.verbose;
    Nimbo::PrivateServices::SetMonitorListener(
        [this, verbose](const ZelUnicodeString& node, const ZelUnicodeString& text, long code) {
            static const std::string kConsoleAt = "console at ";
            if (node.str() == "hypervisor" &&
                text.str().compare(0, kConsoleAt.size(), kConsoleAt) == 0) {
                std::lock_guard<std::mutex> lock(errorsMutex_);
                consoleUrl_ = text.str().substr(kConsoleAt.size());
            }
            if (!verbose) return;
            if (options_.json) {
                PrintJsonLine({{"monitor", node.str()}, {"text", text.str()}, {"code", code}});
            } else {
                PrintLine("monitor " + node.str() + ": " + text.str() + " (" +
                          std::to_string(code) + ")");
            }
        });
    if (use == SessionUse::kRead) {
        holdErrors_ = true;
        context_ = std::make_unique<Nimbo::Context>(Nimbo::ContextSettings().IgnoreEnvironment());
        commands_ = std::make_unique<Tarn::Commands>(*context_);
        return;
    }
    AddOwnInstallRoot();
    // The kernel context reads NIMBO_URL: when it is set, the context joins the system on that
    // server, and the pools are served by other processes.
    embedded_ = Nimbo::getEnv("NIMBO_URL").str().empty();
    context_ = std::make_unique<Nimbo::Context>();
    commands_ = std::make_unique<Tarn::Commands>(*context_);
    client_ = commands_->GetPool("tarn.client").CreateCallbackNode();
}

Session::~Session() {
    ClearWaiting();
    commands_.reset();
    Nimbo::PrivateServices::SetErrorListener({});
    Nimbo::PrivateServices::SetMonitorListener({});
}

void Session::AddOwnInstallRoot() {
    const std::string own = OwnInstallRoot();
    if (own.empty()) return;
    for (const auto& root : InstallRoots()) {
        if (!root.empty() && SameFolder(root, own)) return;
    }
    // The last root: a file that another root deploys too is the other root's.
    std::string value = Nimbo::getEnv("ZelInstallPath").str();
    value += (value.empty() || value.back() == ';' ? "" : ";") + own;
    setenv("ZelInstallPath", value.c_str(), 1);
    if (options_.verbose) Note("adding its own installation root " + own + " to ZelInstallPath");
}

bool Session::Host(const std::string& pool) {
    if (!embedded_) return true;
    for (const auto& name : hosted_) {
        if (name == pool) return true;
    }
    if (commands_->GetPool(pool).CreateCallbackNode() == nullptr) return false;
    hosted_.push_back(pool);
    if (options_.verbose) Note("hosting a node of pool " + pool + " in this process");
    return true;
}

bool Session::Select(const std::string& pool, Nimbo::NodeId& id) {
    return client_ != nullptr && client_->Select(pool, id) >= 0;
}

Tarn::Parameters Session::CreateParameters() { return commands_->CreateParameters(); }

CallEnd Session::Call(const Nimbo::NodeId& target, const std::string& command, int version,
                      std::vector<Phase>& phases,
                      const std::function<void(const Tarn::Parameters&)>& onAnswer,
                      const std::string& what, bool onArrival) {
    CallEnd end;
    auto state = std::make_shared<CallState>();
    // Read on arrival, an answer leaves an empty slot behind, which counts it.
    std::function<void(const Tarn::Parameters&)> reader;
    if (onArrival) reader = onAnswer;
    Tarn::Node::Callable callback([state, reader](const Tarn::Parameters& answer) -> long {
        std::unique_ptr<Tarn::Parameters> copy;
        if (reader) {
            reader(answer);
        } else {
            copy = std::make_unique<Tarn::Parameters>(answer);
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->answers.push_back(std::move(copy));
        state->changed.notify_all();
        return 0;
    });
    // Beyond a few years a timeout means "no hurry"; kept there, it converts without overflow.
    const double seconds = options_.timeout < kLongestTimeout ? options_.timeout : kLongestTimeout;
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds));
    const auto start = std::chrono::steady_clock::now();
    // The handle lives until the call has ended: dropping it earlier would abandon the call.
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(target, command, version, callback);
    request.OnCompletion([state](const Tarn::Outcome& outcome) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
        state->outcome = outcome;
        state->changed.notify_all();
    });
    request.SetTimeout(timeout);
    for (auto& phase : phases) {
        long result = 0;
        if (phase.name == "begin") {
            result = request.Begin(*phase.parameters);
        } else if (phase.name == "send") {
            result = request.Send(*phase.parameters);
        } else {
            result = request.End(*phase.parameters);
        }
        // A phase that cannot be sent has ended the call (it could not be sent, or the serving
        // node had ended the call already: a check refused an earlier phase): its outcome says
        // how.
        if (result < 0) break;
    }
    // Past the deadline the call ends by itself; the grace covers an outcome that never comes.
    const auto giveUp = start + timeout + kOutcomeGrace;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        while (!state->answers.empty()) {
            auto answer = std::move(state->answers.front());
            state->answers.pop_front();
            lock.unlock();
            ClearWaiting();
            ++end.answers;
            if (answer) onAnswer(*answer);
            lock.lock();
        }
        if (state->ended) {
            end.ended = true;
            end.outcome = state->outcome;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUp) break;
        if (Interrupted() && !end.interrupted) {
            end.interrupted = true;
            lock.unlock();
            request.Cancel();  // ends the call at once, as cancelled
            lock.lock();
            continue;
        }
        const double waited = std::chrono::duration<double>(now - start).count();
        if (waited >= 0.5 && !end.interrupted) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", waited);
            lock.unlock();
            ShowWaiting("waiting for " + what + " ... " + seconds + " s, " +
                        std::to_string(end.answers) + " answer(s)");
            lock.lock();
        }
        state->changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    lock.unlock();
    ClearWaiting();
    // A call without an outcome is given up; one that ended has nothing left to cancel.
    request.Cancel();
    if (embedded_ && end.ended && EndedByTheServingNode(end.outcome.GetStatus())) {
        // Phases sent before the call ended early are still on their way to the serving node,
        // which refuses each with a published text. Hosted here, it does so before the caller
        // stops holding the texts, not after the call's line.
        context_->WaitUntilIdle(kSettleTime);
    }
    return end;
}

void Session::PrintEachErrorOnce() {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    printOnce_ = true;
}

void Session::HoldErrors(bool hold) {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    holdErrors_ = hold;
}

std::vector<std::string> Session::TakeErrors() {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    std::vector<std::string> taken;
    taken.swap(errors_);
    return taken;
}

void Session::PrintPublished(const std::string& text) {
    if (!options_.json) return PrintLine(text);
    auto colon = text.find(": ");
    if (colon == std::string::npos) return PrintJsonLine({{"error", text}});
    PrintJsonLine({{"error", text.substr(colon + 2)}, {"source", text.substr(0, colon)}});
}

int Session::Fail(int status, const std::string& text) {
    if (options_.json) {
        PrintJsonLine({{"error", text}, {"status", status}});
    } else {
        PrintLine("tarn: " + text);
    }
    return status;
}

int Session::Fail(int status, const std::string& text, const Tarn::Outcome& outcome) {
    if (!options_.json) return Fail(status, text);
    static const char* const kPhases[] = {"begin", "send", "end"};
    const int phase = outcome.GetPhase();
    nlohmann::json described = {
        {"status", Tarn::Outcome::StatusName(outcome.GetStatus())},
        {"code", outcome.GetCode()},
        {"phase", phase >= 0 && phase < 3 ? nlohmann::json(kPhases[phase]) : nlohmann::json()},
        {"reason", PrintableLine(outcome.GetReason().str())}};
    PrintJsonLine({{"error", text}, {"status", status}, {"outcome", described}});
    return status;
}

int Session::Unreachable(const std::string& pool, const std::string& what) {
    if (BusUnreachable()) {
        return Fail(kExitUnreachable, "the bus at " +
                                          WithoutCredentials(Nimbo::getEnv("NIMBO_URL").str()) +
                                          " cannot be reached");
    }
    return Fail(kExitUnreachable, "no node in pool " + pool + (what.empty() ? "" : " " + what));
}

void Session::Warn(const std::string& text) {
    if (options_.json) return PrintJsonLine({{"warning", text}});
    PrintLine("tarn: " + text);
}

void Session::Note(const std::string& text) {
    if (options_.json) return PrintJsonLine({{"note", text}});
    PrintLine("tarn: " + text);
}

void Session::PrintLine(const std::string& text) {
    ClearWaiting();
    std::cerr << text << (text.empty() || text.back() != '\n' ? "\n" : "") << std::flush;
}

void Session::PrintJsonLine(const nlohmann::json& line) {
    ClearWaiting();
    // Published texts are not always valid UTF-8 (a file name, a command's text): replaced, not
    // thrown on.
    std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
              << std::flush;
}

std::string Session::ConsoleUrl() {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    return consoleUrl_;
}

bool Session::Interrupted() { return gInterrupted; }

void Session::ShowWaiting(const std::string& text) {
    if (!terminal_) return;
    std::cerr << "\r\033[K" << text << std::flush;
    waitingShown_ = true;
}

void Session::ClearWaiting() {
    if (!waitingShown_) return;
    std::cerr << "\r\033[K" << std::flush;
    waitingShown_ = false;
}

}  // namespace TarnTool

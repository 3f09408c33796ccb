// A process for the tests that cross processes. It joins the system named by NIMBO_URL and
// NIMBO_SYSTEM, prints one line per event on its standard output, and ends cleanly when its
// standard input closes.
//
//   tarn_nats_peer serve POOL      serves the commands below, version 1, on one node of POOL,
//                                  with those deployed for POOL under ZelInstallPath; prints
//                                  "ready <pid>", then "disconnect" whenever a caller went away
//   tarn_nats_peer call POOL       begins a "probe" call on a node of POOL; prints "begun <pid of
//                                  the server>" once answered, then waits
//   tarn_nats_peer vanish POOL MS  begins a "stall" call on a node of POOL with a deadline MS
//                                  milliseconds away; once answered prints "begun <pid of the
//                                  server>" and kills itself: neither an abandon nor a goodbye
//                                  leaves this process
//   tarn_nats_peer loop POOL [MS]  calls "probe" on a node of POOL, one numbered call after the
//                                  other (NumberedCalls.h), each with a deadline MS milliseconds
//                                  away (default 5000); prints "looping <pid>", then each fault
//                                  on its standard error as it happens; at SIGTERM, SIGINT or the
//                                  end of its input prints its tally (see Loop) and ends
//
// "probe" answers each phase with "phase" and "pid", and the "seq" of that phase when it has one;
// a "data" buffer is answered with its "size"
// and "hash" (FNV-1a); "domains" with a Message of domains "a" and "b"; "emit" makes the serving
// node emit "tick" with domains "x" and "y".
// "invalid" answers as "probe" does, and its send returns E_INVALIDARG; the send of "thrower"
// throws "boom". "strict", an InProcessCommand, answers each phase with "phase" and takes a begin
// whose "count" is an int32. "stall" answers as "probe" does and prints "deleted stall" when its
// instance is deleted: its call lasts until its end, its caller's deadline or cancellation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "Nimbo/NodeId.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Channel.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/Commands.h"
#include "Tarn/InProcessCommand.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Message.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "nats/NumberedCalls.h"

namespace {

std::uint32_t Fnv(const void* data, unsigned int size) {
    std::uint32_t hash = 2166136261u;
    for (unsigned int i = 0; i < size; ++i) {
        hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 16777619u;
    }
    return hash;
}

void Say(const std::string& line) {
    std::cout << line << std::endl;  // flushed: the test reads it at once
}

class Probe : public Tarn::CommandInterface {
public:
    explicit Probe(Tarn::Node& node) : node_(node) {}

    long OnBegin(Tarn::Parameters& p, Tarn::Channel& channel) override {
        return channel.Answer(Phase("begin", p));
    }
    long OnCommand(Tarn::Parameters& p, Tarn::Channel& channel) override {
        Tarn::Parameters answer = Phase("command", p);
        const void* data = nullptr;
        unsigned int size = 0;
        if (p.HasOwnTarnProperty("data") && p.ReadBuffer("data", data, size) == S_OK) {
            answer.WriteUint32("size", size);
            answer.WriteUint32("hash", Fnv(data, size));
        }
        if (p.HasOwnTarnProperty("domains")) {
            Tarn::Message message = node_.CreateMessage();
            message.AnswerDomain("a", Numbered(1));
            message.AnswerDomain("b", Numbered(2));
            return channel.Answer(message);
        }
        if (p.HasOwnTarnProperty("emit")) {
            Tarn::Message message = node_.CreateMessage();
            message.AnswerDomain("x", Numbered(1));
            message.AnswerDomain("y", Numbered(2));
            node_.Emit("tick", message);
        }
        return channel.Answer(answer);
    }
    long OnEnd(Tarn::Parameters& p, Tarn::Channel& channel) override {
        return channel.Answer(Phase("end", p));
    }
    long OnDisconnect() override {
        Say("disconnect");
        return S_OK;
    }

protected:
    Tarn::Parameters Phase(const char* phase) {
        Tarn::Parameters p = node_.CreateParameters();
        p.WriteString("phase", phase);
        p.WriteInt32("pid", static_cast<int>(::getpid()));
        return p;
    }
    // The answer of `phase`, with the number of the call it answers.
    Tarn::Parameters Phase(const char* phase, const Tarn::Parameters& asked) {
        Tarn::Parameters p = Phase(phase);
        long long seq = 0;
        if (asked.HasOwnTarnProperty("seq") && asked.ReadInt64("seq", seq) == S_OK) {
            p.WriteInt64("seq", seq);
        }
        return p;
    }

private:
    Tarn::Parameters Numbered(int n) {
        Tarn::Parameters p = node_.CreateParameters();
        p.WriteInt32("n", n);
        return p;
    }

    Tarn::Node& node_;
};

// A probe whose send fails: with E_INVALIDARG after answering, or by throwing.
class Failing : public Probe {
public:
    Failing(Tarn::Node& node, bool throws) : Probe(node), throws_(throws) {}

    long OnCommand(Tarn::Parameters&, Tarn::Channel& channel) override {
        if (throws_) throw std::runtime_error("boom");
        channel.Answer(Phase("command"));
        return E_INVALIDARG;
    }

private:
    const bool throws_;
};

// A probe that tells when its instance goes.
class Stall : public Probe {
public:
    using Probe::Probe;
    ~Stall() override { Say("deleted stall"); }
};

// Serves every call itself; the library checks each begin against its default "count".
class Strict : public Tarn::InProcessCommand {
public:
    explicit Strict(Tarn::Commands& commands) : commands_(commands) {
        beginDefaults = new Tarn::Parameters(commands.CreateParameters());
        beginDefaults->WriteInt32("count", 0);
    }

    long create(const Tarn::Details::CommandGuid&, Tarn::Node&) override { return 0; }
    long destroy(const Tarn::Details::CommandGuid&) override { return 0; }
    long begin(const Tarn::Details::CommandGuid&, Tarn::Parameters&,
               Tarn::Channel& channel) override {
        return channel.Answer(Phase("begin"));
    }
    long command(const Tarn::Details::CommandGuid&, Tarn::Commands&, Tarn::Parameters&,
                 Tarn::Channel& channel) override {
        return channel.Answer(Phase("command"));
    }
    long end(const Tarn::Details::CommandGuid&, Tarn::Parameters&,
             Tarn::Channel& channel) override {
        return channel.Answer(Phase("end"));
    }
    long disconnect(const Tarn::Details::CommandGuid&) override { return 0; }

private:
    Tarn::Parameters Phase(const char* phase) {
        Tarn::Parameters p = commands_.CreateParameters();
        p.WriteString("phase", phase);
        return p;
    }

    Tarn::Commands& commands_;
};

void WaitForStdinToClose() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int Serve(const std::string& pool) {
    Tarn::Commands commands;
    Tarn::Pool& served = commands.GetPool(pool.c_str());
    served.RegisterCommand("probe", 1, [](Tarn::Node& node) { return new Probe(node); });
    served.RegisterCommand("invalid", 1, [](Tarn::Node& node) { return new Failing(node, false); });
    served.RegisterCommand("thrower", 1, [](Tarn::Node& node) { return new Failing(node, true); });
    served.RegisterCommand("stall", 1, [](Tarn::Node& node) { return new Stall(node); });
    served.RegisterCommand("strict", 1, new Strict(commands));
    if (served.CreateNode() == nullptr) return 1;
    Say("ready " + std::to_string(::getpid()));
    WaitForStdinToClose();
    return 0;
}

// Begins a call of `command`; with a deadline `timeout` away when positive. Once answered, prints
// "begun <pid>" and, when `vanish`, kills this process on the spot.
int Call(const std::string& pool, const char* command, long timeout, bool vanish) {
    Tarn::Commands commands;
    Tarn::Node* node = commands.GetPool("callers").CreateCallbackNode();
    if (node == nullptr) return 1;
    Nimbo::NodeId target;
    if (node->Select(pool.c_str(), target) < 0) return 2;
    Tarn::IterativeRequest request = node->CreateIterativeRequest(
        target, command, 1, Tarn::Node::Callable([vanish](const Tarn::Parameters& p) {
            int pid = 0;
            p.ReadInt32("pid", pid);
            Say("begun " + std::to_string(pid));
            if (vanish) ::kill(::getpid(), SIGKILL);
            return 0L;
        }));
    if (timeout > 0 && request.SetTimeout(std::chrono::milliseconds(timeout)) < 0) return 3;
    if (request.Begin(node->CreateParameters()) < 0) return 3;
    WaitForStdinToClose();
    return 0;
}

std::atomic<bool> stopLooping{false};

// Calls until told to stop; then prints its tally on one line,
//   "tally calls=N ok=N failed=N faults=N hung=N slowest_ms=N"
// (a fault: an answer of another call or one given twice, an ok call short of an answer, a failure
// without a reason; hung: a call not ended 10 s past its deadline), and one line per kind of
// failure, "failure <count> <outcome>", the 20 most frequent first.
int Loop(const std::string& pool, long deadline) {
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopLooping.store(true); };
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    // Not joined: it may still be reading when a signal ends the loop.
    std::thread([] {
        WaitForStdinToClose();
        stopLooping.store(true);
    }).detach();

    Tarn::Commands commands;
    Tarn::Node* node = commands.GetPool("callers").CreateCallbackNode();
    if (node == nullptr) return 1;
    Say("looping " + std::to_string(::getpid()));
    const auto grace = std::chrono::milliseconds(deadline) + std::chrono::seconds(10);
    long long calls = 0, ok = 0, failed = 0, faults = 0, hung = 0;
    std::chrono::steady_clock::duration slowest{};
    std::map<std::string, long long> failures;
    while (!stopLooping.load()) {
        const long long number = ++calls;
        const Tarn::Parameters p = NumberedCalls::Numbered(*node, number);
        const auto start = std::chrono::steady_clock::now();
        std::future<Tarn::CallResult> call =
            node->CallAsync(pool.c_str(), "probe", 1, p, p, p, std::chrono::milliseconds(deadline));
        if (call.wait_for(grace) != std::future_status::ready) {
            ++hung;
            std::cerr << "fault: call " << number << " did not end " << grace.count()
                      << " ms after it began" << std::endl;
            continue;
        }
        const Tarn::CallResult result = call.get();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        const std::string fault = NumberedCalls::Fault(result, number);
        if (!fault.empty()) {
            ++faults;
            std::cerr << "fault: " << fault << std::endl;
        }
        if (result.IsOk()) {
            ++ok;
        } else {
            ++failed;
            ++failures[result.GetOutcome().ToString().str()];
            // Nothing to call: no busy loop meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::cout << "tally calls=" << calls << " ok=" << ok << " failed=" << failed
              << " faults=" << faults << " hung=" << hung << " slowest_ms="
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << '\n';
    std::multimap<long long, std::string, std::greater<long long>> frequent;
    for (const auto& failure : failures) frequent.emplace(failure.second, failure.first);
    int shown = 0;
    for (const auto& failure : frequent) {
        if (++shown > 20) break;
        std::cout << "failure " << failure.first << " " << failure.second << '\n';
    }
    std::cout.flush();
    return faults + hung == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (argc == 3 && role == "serve") return Serve(argv[2]);
    if (argc == 3 && role == "call") return Call(argv[2], "probe", 0, false);
    if (argc == 4 && role == "vanish") return Call(argv[2], "stall", std::atol(argv[3]), true);
    if ((argc == 3 || argc == 4) && role == "loop") {
        return Loop(argv[2], argc == 4 ? std::atol(argv[3]) : 5000);
    }
    std::cerr << "usage: tarn_nats_peer serve POOL | call POOL | vanish POOL MS | loop POOL [MS]\n";
    return 2;
}

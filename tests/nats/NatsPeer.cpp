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
//
// "probe" answers each phase with "phase" and "pid"; a "data" buffer is answered with its "size"
// and "hash" (FNV-1a); "domains" with a Message of domains "a" and "b"; "emit" makes the serving
// node emit "tick" with domains "x" and "y".
// "invalid" answers as "probe" does, and its send returns E_INVALIDARG; the send of "thrower"
// throws "boom". "strict", an InProcessCommand, answers each phase with "phase" and takes a begin
// whose "count" is an int32. "stall" answers as "probe" does and prints "deleted stall" when its
// instance is deleted: its call lasts until its end, its caller's deadline or cancellation.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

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

    long OnBegin(Tarn::Parameters&, Tarn::Channel& channel) override {
        return channel.Answer(Phase("begin"));
    }
    long OnCommand(Tarn::Parameters& p, Tarn::Channel& channel) override {
        Tarn::Parameters answer = Phase("command");
        const void* data = nullptr;
        unsigned int size = 0;
        if (p.ReadBuffer("data", data, size) == S_OK) {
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
    long OnEnd(Tarn::Parameters&, Tarn::Channel& channel) override {
        return channel.Answer(Phase("end"));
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

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (argc == 3 && role == "serve") return Serve(argv[2]);
    if (argc == 3 && role == "call") return Call(argv[2], "probe", 0, false);
    if (argc == 4 && role == "vanish") return Call(argv[2], "stall", std::atol(argv[3]), true);
    std::cerr << "usage: tarn_nats_peer serve POOL | call POOL | vanish POOL MS\n";
    return 2;
}

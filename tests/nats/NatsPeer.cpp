// A process for the tests that cross processes. It joins the system named by NIMBO_URL and
// NIMBO_SYSTEM, prints one line per event on its standard output, and ends cleanly when its
// standard input closes.
//
//   tarn_nats_peer serve POOL   serves command "probe" version 1 on one node of POOL; prints
//                               "ready <pid>", then "disconnect" whenever a caller went away
//   tarn_nats_peer call POOL    begins a "probe" call on a node of POOL; prints "begun <pid of
//                               the server>" once answered, then waits
//
// "probe" answers each phase with "phase" and "pid"; a "data" buffer is answered with its "size"
// and "hash" (FNV-1a); "domains" with a Message of domains "a" and "b"; "emit" makes the serving
// node emit "tick" with domains "x" and "y".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "Nimbo/NodeId.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Channel.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/Commands.h"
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

private:
    Tarn::Parameters Phase(const char* phase) {
        Tarn::Parameters p = node_.CreateParameters();
        p.WriteString("phase", phase);
        p.WriteInt32("pid", static_cast<int>(::getpid()));
        return p;
    }
    Tarn::Parameters Numbered(int n) {
        Tarn::Parameters p = node_.CreateParameters();
        p.WriteInt32("n", n);
        return p;
    }

    Tarn::Node& node_;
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
    if (served.CreateNode() == nullptr) return 1;
    Say("ready " + std::to_string(::getpid()));
    WaitForStdinToClose();
    return 0;
}

int Call(const std::string& pool) {
    Tarn::Commands commands;
    Tarn::Node* node = commands.GetPool("callers").CreateCallbackNode();
    if (node == nullptr) return 1;
    Nimbo::NodeId target;
    if (node->Select(pool.c_str(), target) < 0) return 2;
    Tarn::IterativeRequest request = node->CreateIterativeRequest(
        target, "probe", 1, Tarn::Node::Callable([](const Tarn::Parameters& p) {
            int pid = 0;
            p.ReadInt32("pid", pid);
            Say("begun " + std::to_string(pid));
            return 0L;
        }));
    if (request.Begin(node->CreateParameters()) < 0) return 3;
    WaitForStdinToClose();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tarn_nats_peer serve|call POOL\n";
        return 2;
    }
    const std::string role = argv[1];
    if (role == "serve") return Serve(argv[2]);
    if (role == "call") return Call(argv[2]);
    std::cerr << "unknown role " << role << "\n";
    return 2;
}

// The library across processes: this program is the client, tarn_nats_peer processes serve or
// call. Every test bounds its own time and stops each process it started by its id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Nimbo.h"
#include "Tarn/CallResult.h"
#include "Tarn/CommandRequest.h"
#include "Tarn/Commands.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Node.h"
#include "Tarn/NodeId.h"
#include "Tarn/Outcome.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "Tarn/Response.h"
#include "nats/PeerProcess.h"
#include "platform/nimbo/NatsTestServer.h"
#include "platform/nimbo/src/ContextImpl.h"
#include "platform/nimbo/transports/nats/NatsTransport.h"
#include "platform/nimbo/transports/nats/TransportFrame.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kTimeout{15};
// A process not heard of for this long is lost (NatsTransport::kSilenceLimit, 3 s), with margin.
constexpr std::chrono::seconds kLiveness{5};

using NatsTest::Peer;

// What reaches the client: one line per answer or domain.
class Inbox {
public:
    void Push(const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.push_back(line);
        arrived_.notify_all();
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = kTimeout) {
        std::unique_lock<std::mutex> hold(mutex_);
        return arrived_.wait_for(hold, limit, [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

std::string Describe(const Tarn::Parameters& p) {
    ZelUnicodeString phase;
    int pid = 0, n = 0;
    unsigned int size = 0, hash = 0;
    std::string line;
    if (p.ReadString("phase", phase) == S_OK) line += phase.str();
    if (p.ReadInt32("pid", pid) == S_OK) line += " pid=" + std::to_string(pid);
    if (p.ReadUint32("size", size) == S_OK) line += " size=" + std::to_string(size);
    if (p.ReadUint32("hash", hash) == S_OK) line += " hash=" + std::to_string(hash);
    if (p.ReadInt32("n", n) == S_OK) line += "n=" + std::to_string(n);
    return line;
}

// The status, phase and reason of an outcome, as one text.
std::string Describe(const Tarn::Outcome& outcome) {
    return std::string(Tarn::Outcome::StatusName(outcome.GetStatus())) + " " +
           std::to_string(outcome.GetPhase()) + " " + outcome.GetReason().str();
}

// The answers of a call, each as "<domain>:<what Describe says>".
std::vector<std::string> AnswersOf(const Tarn::CallResult& result) {
    std::vector<std::string> lines;
    for (const Tarn::CallAnswer& answer : result.GetAnswers()) {
        lines.push_back(answer.domain.str() + ":" + Describe(answer.parameters));
    }
    return lines;
}

Tarn::Node::Callable Into(Inbox& inbox) {
    return [&inbox](const Tarn::Parameters& p) {
        inbox.Push(Describe(p));
        return 0L;
    };
}

Tarn::Response DomainsInto(Inbox& inbox, std::initializer_list<const char*> domains) {
    Tarn::Response response;
    for (const char* domain : domains) {
        std::string name = domain;
        response.AddCallback(domain, [&inbox, name](const Tarn::Parameters& p) {
            inbox.Push(name + ":" + Describe(p));
            return 0L;
        });
    }
    return response;
}

class CrossProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        NATS_TEST_REQUIRE_SERVER(*server_);
        Join();
    }
    void TearDown() override {
        commands_.reset();
        context_.reset();
    }
    void Join() {
        context_ = std::make_unique<Nimbo::Context>(
            Nimbo::ContextSettings().SetUrl(server_->Url().c_str()).SetSystemName(system_.c_str()));
        commands_ = std::make_unique<Tarn::Commands>(*context_);
        client_ = commands_->GetPool("client").CreateCallbackNode();
        ASSERT_NE(client_, nullptr);
    }
    // A server of `pool`, which also serves the commands deployed for it under `installPath`.
    std::unique_ptr<Peer> Serve(const char* pool, const std::string& installPath = "") {
        std::vector<std::string> environment;
        if (!installPath.empty()) environment.push_back("ZelInstallPath=" + installPath);
        auto peer = std::make_unique<Peer>(std::vector<std::string>{"serve", pool}, server_->Url(),
                                           system_, environment);
        EXPECT_NE(peer->WaitForLine("ready"), "") << peer->Errors();
        return peer;
    }
    Nimbo::NodeId Select(const char* pool) {
        Nimbo::NodeId id;
        EXPECT_TRUE(NatsTest::WaitFor([&] { return client_->Select(pool, id) == S_OK; }));
        return id;
    }
    // Begins a probe call on a node of `pool`; the pid of the process that answered, or 0.
    int BeginOn(const char* pool, std::chrono::milliseconds limit = kTimeout) {
        Inbox& answers = NewInbox();
        Tarn::IterativeRequest request =
            client_->CreateIterativeRequest(Select(pool), "probe", 1, Into(answers));
        // Both answers awaited: the inbox must outlive every call of the handler.
        if (request.Begin(client_->CreateParameters()) < 0 ||
            request.End(client_->CreateParameters()) < 0 || !answers.WaitForCount(2, limit)) {
            return 0;
        }
        int pid = 0;
        std::sscanf(answers.Lines()[0].c_str(), "begin pid=%d", &pid);
        return pid;
    }

    // Handlers may still be called until the client is gone: inboxes live as long as the test.
    Inbox& NewInbox() {
        inboxes_.push_back(std::make_unique<Inbox>());
        return *inboxes_.back();
    }

    std::vector<std::unique_ptr<Inbox>> inboxes_;
    std::unique_ptr<NatsTest::Server> server_ = std::make_unique<NatsTest::Server>();
    const std::string system_ = NatsTest::UniqueSystem("library");
    std::unique_ptr<Nimbo::Context> context_;
    std::unique_ptr<Tarn::Commands> commands_;
    Tarn::Node* client_ = nullptr;
};

std::uint32_t Fnv(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    return hash;
}

TEST_F(CrossProcessTest, EveryPhaseDomainAnswersAndATenMebibyteBufferCross) {
    auto server = Serve("servers");
    const std::string pid = std::to_string(server->Pid());
    Inbox& answers = NewInbox();
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(Select("servers"), "probe", 1, Into(answers));
    std::string data(10 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 253);
    Tarn::Parameters withData = client_->CreateParameters();
    withData.WriteBuffer("data", data.data(), static_cast<unsigned int>(data.size()));
    ASSERT_EQ(request.Begin(client_->CreateParameters()), S_OK);
    ASSERT_EQ(request.Send(withData), S_OK);
    ASSERT_EQ(request.End(client_->CreateParameters()), S_OK);
    ASSERT_TRUE(answers.WaitForCount(3));
    EXPECT_EQ(answers.Lines(), (std::vector<std::string>{
                                   "begin pid=" + pid,
                                   "command pid=" + pid + " size=" + std::to_string(data.size()) +
                                       " hash=" + std::to_string(Fnv(data)),
                                   "end pid=" + pid}));

    Inbox& domains = NewInbox();
    Tarn::NodeId target;
    ASSERT_EQ(client_->Select("servers", target), S_OK);
    Tarn::CommandRequest call(DomainsInto(domains, {"a", "b"}));
    ASSERT_EQ(client_->CreateCommandRequest(target, "probe", 1, call), S_OK);
    Tarn::Parameters askDomains = client_->CreateParameters();
    askDomains.WriteBool("domains", true);
    ASSERT_EQ(call.Send(askDomains), S_OK);
    ASSERT_TRUE(domains.WaitForCount(2));
    EXPECT_EQ(domains.Lines(), (std::vector<std::string>{"a:n=1", "b:n=2"}));
}

TEST_F(CrossProcessTest, TwoServerProcessesShareSelectionsAndAStoppedOneIsDropped) {
    auto first = Serve("pair");
    auto second = Serve("pair");
    // Both are known once a selection has seen each.
    std::set<int> answered;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        answered.insert(BeginOn("pair"));
        return answered.count(first->Pid()) == 1 && answered.count(second->Pid()) == 1;
    }));
    ASSERT_TRUE(first->Quit());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(BeginOn("pair"), second->Pid());
}

TEST_F(CrossProcessTest, AnEmissionReachesASubscriberInAnotherProcess) {
    auto server = Serve("emitters");
    const Nimbo::NodeId emitter = Select("emitters");
    Inbox& events = NewInbox();
    ASSERT_EQ(client_->Subscribe(emitter, "tick", DomainsInto(events, {"x", "y"})), S_OK);
    Inbox& answers = NewInbox();
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(emitter, "probe", 1, Into(answers));
    Tarn::Parameters emit = client_->CreateParameters();
    emit.WriteBool("emit", true);
    ASSERT_EQ(request.Begin(client_->CreateParameters()), S_OK);
    ASSERT_EQ(request.Send(emit), S_OK);
    ASSERT_TRUE(events.WaitForCount(2));
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"x:n=1", "y:n=2"}));
    request.End(client_->CreateParameters());
}

// A caller and a server killed at once: each one's peer learns it within the liveness window.
TEST_F(CrossProcessTest, KilledProcessesEndTheirCallsWithinTheLivenessWindow) {
    auto server = Serve("victims");
    Peer caller({"call", "victims"}, server_->Url(), system_);
    ASSERT_EQ(caller.WaitForLine("begun"), "begun " + std::to_string(server->Pid()))
        << caller.Errors();
    auto doomed = Serve("doomed");
    Inbox& answers = NewInbox();
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(Select("doomed"), "stall", 1, Into(answers));
    ASSERT_EQ(request.Begin(client_->CreateParameters()), S_OK);
    ASSERT_TRUE(answers.WaitForCount(1));

    const auto killed = Clock::now();
    caller.Kill();
    doomed->Kill();
    ASSERT_EQ(server->WaitForLine("disconnect"), "disconnect") << server->Errors();
    Tarn::Outcome outcome;
    ASSERT_TRUE(request.Wait(kTimeout, &outcome));
    EXPECT_LT(Clock::now() - killed, kLiveness);
    EXPECT_EQ(Describe(outcome),
              "unavailable -1 node <doomed> serving <stall> went away before the call ended");
    EXPECT_EQ(answers.Lines().size(), 1u);
    EXPECT_EQ(
        Describe(client_->Call("doomed", "stall", 1, client_->CreateParameters(), 5s).GetOutcome()),
        "unavailable -1 no node of pool <doomed> can be reached");
}

// A serving process stopped (SIGSTOP) for longer than the liveness window: the client drops it,
// takes it back as soon as it beats again, and it does not hold its own pause against the client.
TEST_F(CrossProcessTest, AProcessPausedPastTheLivenessWindowServesAgainAtOnce) {
    auto server = Serve("paused");
    ASSERT_EQ(BeginOn("paused"), server->Pid());
    const Nimbo::NodeId before = Select("paused");
    const auto stoppedAt = Clock::now();
    ASSERT_EQ(::kill(server->Pid(), SIGSTOP), 0);
    EXPECT_TRUE(NatsTest::WaitFor([&] { return before.GetStatus() == 0; }, kTimeout));
    // Paused for 4 s in all, whatever the client's loss took.
    std::this_thread::sleep_until(stoppedAt + 4s);
    ASSERT_EQ(::kill(server->Pid(), SIGCONT), 0);
    const auto resumedAt = Clock::now();
    EXPECT_EQ(BeginOn("paused"), server->Pid());
    EXPECT_LT(Clock::now() - resumedAt, 1s);
    EXPECT_EQ(server->Errors().find("lost process"), std::string::npos) << server->Errors();
}

TEST_F(CrossProcessTest, CallsResumeOnceTheNatsServerIsBack) {
    // A server of our own, to stop and start again on the same port.
    commands_.reset();
    context_.reset();
    server_ = std::make_unique<NatsTest::Server>(true);
    NATS_TEST_REQUIRE_SERVER(*server_);
    Join();
    auto server = Serve("steady");
    ASSERT_EQ(BeginOn("steady"), server->Pid());
    // A call with no deadline, under way as the server dies: messages of it may be lost, so it
    // ends on both sides, the caller with a reason, as soon as each connection breaks.
    Inbox& answers = NewInbox();
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(Select("steady"), "stall", 1, Into(answers));
    ASSERT_EQ(request.Begin(client_->CreateParameters()), S_OK);
    ASSERT_TRUE(answers.WaitForCount(1));
    const auto stopped = Clock::now();
    server_->Stop();
    Tarn::Outcome outcome;
    ASSERT_TRUE(request.Wait(kTimeout, &outcome));
    EXPECT_LT(Clock::now() - stopped, 3s);
    EXPECT_EQ(Describe(outcome),
              "unavailable -1 messages to and from node <steady> serving <stall> may have been "
              "lost (the connection broke) before the call ended");
    EXPECT_EQ(server->WaitForLine("deleted"), "deleted stall");
    ASSERT_TRUE(server_->Start());
    // A call sent as the connection broke is lost: each try waits a little only.
    ASSERT_TRUE(NatsTest::WaitFor(
        [&] { return BeginOn("steady", std::chrono::seconds(1)) == server->Pid(); },
        std::chrono::seconds(20)));
    // The late end of the call ended above starts nothing on the serving process.
    EXPECT_NE(request.End(client_->CreateParameters()), S_OK);
}

// One server process serves every command below, in-process or deployed (tests/nats/deployment):
// each outcome and its answers cross back to this process.
TEST_F(CrossProcessTest, EveryOutcomeOfAServingProcessCrossesWithItsAnswers) {
    auto server = Serve("outcomes", TARN_NATS_DEPLOYMENT);
    const std::string pid = std::to_string(server->Pid());
    const Nimbo::NodeId target = Select("outcomes");
    const Tarn::Parameters empty = client_->CreateParameters();

    Tarn::Parameters domains = client_->CreateParameters();
    domains.WriteBool("domains", true);
    const Tarn::CallResult ok = client_->Call("outcomes", "probe", 1, empty, domains, empty, 5s);
    EXPECT_EQ(Describe(ok.GetOutcome()), "ok -1 ");
    EXPECT_EQ(AnswersOf(ok),
              (std::vector<std::string>{":begin pid=" + pid, "a:n=1", "b:n=2", ":end pid=" + pid}));

    // A handle's completion comes after every answer.
    Inbox& events = NewInbox();
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(target, "probe", 1, Into(events));
    request.OnCompletion([&events](const Tarn::Outcome& outcome) {
        events.Push(Tarn::Outcome::StatusName(outcome.GetStatus()));
    });
    ASSERT_EQ(request.Begin(empty), S_OK);
    ASSERT_EQ(request.Send(empty), S_OK);
    ASSERT_EQ(request.End(empty), S_OK);
    // Wait may return before the completion callbacks ran: their own line is awaited.
    EXPECT_TRUE(events.WaitForCount(4));
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"begin pid=" + pid, "command pid=" + pid,
                                                        "end pid=" + pid, "ok"}));
    EXPECT_TRUE(request.Wait(0ms));

    // A failing send lets the call go on to its end; the failure is its outcome.
    const Tarn::CallResult invalid = client_->Call("outcomes", "invalid", 1, empty, 5s);
    EXPECT_EQ(Describe(invalid.GetOutcome()),
              "failed 1 OnCommand() of <invalid> returned 0x80070057");
    EXPECT_EQ(invalid.GetOutcome().GetCode(), E_INVALIDARG);
    EXPECT_EQ(AnswersOf(invalid).size(), 3u);
    // A throw ends the call there.
    const Tarn::CallResult threw = client_->Call("outcomes", "thrower", 1, empty, 5s);
    EXPECT_EQ(Describe(threw.GetOutcome()), "failed 1 OnCommand() of <thrower> threw: boom");
    EXPECT_EQ(AnswersOf(threw), (std::vector<std::string>{":begin pid=" + pid}));

    // Refused by an in-process command's defaults, and by a deployed command's declaration.
    Tarn::Parameters wrong = client_->CreateParameters();
    wrong.WriteString("count", "one");
    const Tarn::CallResult strict = client_->Call("outcomes", "strict", 1, wrong, empty, empty, 5s);
    EXPECT_EQ(Describe(strict.GetOutcome()),
              "refused 0 Parameters incompatible with the default parameters of <strict>: "
              "property <count> is string, expected int32");
    EXPECT_TRUE(strict.GetAnswers().empty());
    Tarn::Parameters right = client_->CreateParameters();
    right.WriteInt32("count", 1);
    EXPECT_TRUE(client_->Call("outcomes", "strict", 1, right, empty, empty, 5s).IsOk());
    EXPECT_EQ(
        Describe(client_->Call("outcomes", "declared", 1, empty, empty, empty, 5s).GetOutcome()),
        "refused 0 Missing mandatory parameters <count> Type <int32>");

    EXPECT_EQ(Describe(client_->Call("outcomes", "nothing", 1, empty, 5s).GetOutcome()),
              "unknown -1 pool <outcomes> has no command <nothing> version 1; versions deployed: "
              "none");
    EXPECT_EQ(Describe(client_->Call("outcomes", "declared", 2, empty, 5s).GetOutcome()),
              "unknown -1 pool <outcomes> has no command <declared> version 2; versions deployed: "
              "1, 3");
    // The places tried follow the loader's reason; they depend on where the test runs.
    const std::string unloadable =
        Describe(client_->Call("outcomes", "unloadable", 1, empty, 5s).GetOutcome());
    EXPECT_EQ(unloadable.rfind("unavailable -1 module <TarnNatsAbsentModule.so> cannot be loaded: "
                               "TarnNatsAbsentModule.so: cannot open shared object file: No such "
                               "file or directory; tried: bare name, ",
                               0),
              0u)
        << unloadable;
}

// A "stall" call lasts until its end: here its caller's deadline, on either side, or its caller
// ends it first. The server prints "deleted stall" as each instance goes.
TEST_F(CrossProcessTest, DeadlinesAndCancellationsEndCallsOnBothSides) {
    auto server = Serve("patient");
    const std::string pid = std::to_string(server->Pid());
    const Nimbo::NodeId target = Select("patient");
    const Tarn::Parameters empty = client_->CreateParameters();

    Tarn::IterativeRequest late = client_->CreateIterativeRequest(target, "stall", 1, nullptr);
    ASSERT_EQ(late.SetTimeout(200ms), S_OK);
    ASSERT_EQ(late.Begin(empty), S_OK);
    Tarn::Outcome outcome;
    ASSERT_TRUE(late.Wait(kTimeout, &outcome));
    // The serving node's timer runs out a transit later than ours; on a busy machine its revoke
    // may still come first, and its reason with it.
    const std::set<std::string> expired = {
        "deadline exceeded -1 the call's deadline passed before it ended",
        "deadline exceeded -1 the call's deadline passed on the serving node"};
    EXPECT_EQ(expired.count(Describe(outcome)), 1u) << Describe(outcome);
    EXPECT_EQ(server->WaitForLine(""), "deleted stall");

    // A caller gone without a word: its serving node drops the call at the deadline it came
    // with, long before it learns that the caller is gone (and without OnDisconnect).
    Peer caller({"vanish", "patient", "300"}, server_->Url(), system_);
    ASSERT_EQ(caller.WaitForLine("begun"), "begun " + pid) << caller.Errors();
    const auto begun = Clock::now();
    EXPECT_EQ(server->WaitForLine(""), "deleted stall");
    EXPECT_LT(Clock::now() - begun, 2s);

    Inbox& answers = NewInbox();
    Tarn::IterativeRequest cancelled =
        client_->CreateIterativeRequest(target, "stall", 1, Into(answers));
    ASSERT_EQ(cancelled.Begin(empty), S_OK);
    ASSERT_TRUE(answers.WaitForCount(1));
    EXPECT_EQ(cancelled.Cancel(), S_OK);
    ASSERT_TRUE(cancelled.Wait(kTimeout, &outcome));
    EXPECT_EQ(Describe(outcome), "cancelled -1 cancelled by the caller");
    EXPECT_EQ(server->WaitForLine(""), "deleted stall");

    // A handle dropped mid-call: the serving node's revoke brings the outcome.
    Inbox& outcomes = NewInbox();
    {
        Tarn::IterativeRequest dropped =
            client_->CreateIterativeRequest(target, "stall", 1, nullptr);
        dropped.OnCompletion(
            [&outcomes](const Tarn::Outcome& outcome) { outcomes.Push(Describe(outcome)); });
        ASSERT_EQ(dropped.Begin(empty), S_OK);
    }
    ASSERT_TRUE(outcomes.WaitForCount(1));
    EXPECT_EQ(outcomes.Lines(), (std::vector<std::string>{"cancelled -1 abandoned by the caller"}));
    EXPECT_EQ(server->WaitForLine(""), "deleted stall");
}

// A plain NATS client publishes on the system's subjects while a call runs.
TEST_F(CrossProcessTest, ForeignBytesAreRefusedWhileACallCompletes) {
    auto server = Serve("targets");
    Inbox& answers = NewInbox();
    Tarn::IterativeRequest request =
        client_->CreateIterativeRequest(Select("targets"), "probe", 1, Into(answers));
    ASSERT_EQ(request.Begin(client_->CreateParameters()), S_OK);
    ASSERT_TRUE(answers.WaitForCount(1));

    natsConnection* plain = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&plain, server_->Url().c_str()), NATS_OK);
    // The serving process's id, read from its heartbeat.
    natsSubscription* all = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&all, plain, (system_ + ".all.*.*").c_str()), NATS_OK);
    const std::uint64_t ours = context_->GetImpl().GetTransport()->GetProcessId();
    std::uint64_t theirs = 0, served = 0;
    for (int i = 0; i < 20 && served == 0; ++i) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, all, 1000) != NATS_OK) continue;
        Nimbo::Frame frame;
        std::string reason;
        if (Nimbo::DecodeFrame(natsMsg_GetData(msg), natsMsg_GetDataLength(msg), frame, reason) &&
            frame.senderProcess != ours && frame.kind == Nimbo::FrameKind::kAnnounce) {
            theirs = frame.senderProcess;
            std::vector<Nimbo::AnnouncedNode> nodes;
            if (Nimbo::DecodeAnnounceBody(frame.body, frame.bodySize, nodes, reason)) {
                for (const auto& node : nodes) {
                    if (node.name == "targets") served = node.serial;
                }
            }
        }
        natsMsg_Destroy(msg);
    }
    ASSERT_NE(served, 0u);
    auto hex = [](std::uint64_t value) {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
        return std::string(text);
    };
    // What process `from` sends the serving process, and tells everyone.
    auto direct = [&](std::uint64_t from) {
        return system_ + ".p.default." + hex(theirs) + ".default." + hex(from);
    };
    const std::string everyone = system_ + ".all.default." + hex(0x1234);

    auto publish = [&](const std::string& subject, const std::string& bytes) {
        EXPECT_EQ(natsConnection_Publish(plain, subject.c_str(), bytes.data(),
                                         static_cast<int>(bytes.size())),
                  NATS_OK);
    };
    Nimbo::Frame forged;
    forged.kind = Nimbo::FrameKind::kSend;
    forged.senderProcess = ours;  // the client's id, from another connection and subject
    forged.senderNode = 1;
    forged.targetNode = 1;
    const std::string send = Nimbo::EncodeFrame(forged, "x", 1);
    publish(direct(0x1234), "hello, nimbo");       // not ours at all
    publish(direct(ours), send.substr(0, 20));     // truncated
    publish(direct(1), send);                      // forged sender
    publish(everyone, std::string(3000, '\xff'));  // garbage to everyone
    Nimbo::Frame stranger = forged;
    stranger.senderProcess = 0x1234;
    stranger.targetNode = 999999;
    publish(direct(0x1234), Nimbo::EncodeFrame(stranger, "x", 1));  // no such node
    Nimbo::Frame part = stranger;
    part.kind = Nimbo::FrameKind::kPart;
    std::string huge("\x00\x00\x00\x10\x00\x00\x00\x00", 8);  // 256 MiB announced
    publish(direct(0x1234), Nimbo::EncodeFrame(part, huge.data(), 8));

    // Then mutations of well-formed frames of every kind from a made-up process whose reply
    // subject names it: they pass the first checks and reach every handler, and the serving node.
    std::mt19937 random(12);
    std::vector<std::string> shapes;
    for (int kind = 1; kind <= 10; ++kind) {
        Nimbo::Frame shape = stranger;
        shape.kind = static_cast<Nimbo::FrameKind>(kind);
        shape.targetNode = served;
        shape.call = 7;
        std::string body(1 + random() % 64, '\0');
        for (char& c : body) c = static_cast<char>(random());
        if (shape.kind == Nimbo::FrameKind::kAnnounce) {
            body = Nimbo::EncodeAnnounceBody({{5, 0, "targets"}, {6, 2, "other"}});
        }
        shapes.push_back(Nimbo::EncodeFrame(shape, body.data(), body.size()));
    }
    for (int i = 0; i < 500; ++i) {
        std::string bytes = shapes[i % shapes.size()];
        for (int flips = 1 + random() % 3; flips > 0; --flips) {
            bytes[5 + random() % (bytes.size() - 5)] = static_cast<char>(random());
        }
        if (random() % 4 == 0) bytes.resize(5 + random() % (bytes.size() - 5));
        publish(i % 3 == 0 ? everyone : direct(0x1234), bytes);
    }
    natsConnection_Flush(plain);

    ASSERT_EQ(request.End(client_->CreateParameters()), S_OK);
    ASSERT_TRUE(answers.WaitForCount(2));
    EXPECT_EQ(answers.Lines()[1], "end pid=" + std::to_string(server->Pid()));
    const std::vector<std::string> expected = {
        "refused <12> bytes on <" + direct(0x1234) + ">: not a kernel message",
        "refused <20> bytes on <" + direct(ours) + ">: truncated header",
        "refused <" + std::to_string(send.size()) + "> bytes on <" + direct(1) + ">: sender <" +
            hex(ours) + ":1> does not match its subject",
        "refused <3000> bytes on <" + everyone + ">: not a kernel message",
        "node <999999> does not run here",
        "a message of <268435456> bytes is larger than the limit of <67109927> bytes"};
    for (const std::string& text : expected) {
        EXPECT_TRUE(NatsTest::WaitFor([&] {
            return server->Errors().find(text) != std::string::npos;
        })) << text
            << "\nnot in:\n"
            << server->Errors();
    }
    // The serving process lives on and serves new calls.
    EXPECT_EQ(::waitpid(server->Pid(), nullptr, WNOHANG), 0);
    EXPECT_EQ(BeginOn("targets"), server->Pid());
    natsSubscription_Destroy(all);
    natsConnection_Destroy(plain);
}

}  // namespace

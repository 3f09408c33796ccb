// The kernel across processes, played by several contexts of this process, each with its own
// connection to a NATS server and its own process id: every kernel operation between nodes of
// different contexts, stops and losses, large messages, and what a bad configuration publishes.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../src/platform/nimbo/src/ContextImpl.h"
#include "../../../src/platform/nimbo/transports/nats/NatsTransport.h"
#include "../../../src/platform/nimbo/transports/nats/TransportFrame.h"
#include "platform/nimbo/ForgedFrames.h"
#include "platform/nimbo/KernelTestNodes.h"
#include "platform/nimbo/NatsTestServer.h"

namespace KernelTest {
namespace {

using Nimbo::NodeId;

// Collects published errors while it lives.
class Errors {
public:
    Errors() {
        Nimbo::PrivateServices::SetErrorListener(
            [this](const ZelUnicodeString& message, const ZelUnicodeString&) {
                std::lock_guard<std::mutex> hold(mutex_);
                texts_.push_back(message.str());
            });
    }
    ~Errors() { Nimbo::PrivateServices::SetErrorListener(nullptr); }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> hold(mutex_);
        return texts_;
    }
    bool Has(const std::string& part) {
        for (const std::string& text : Texts()) {
            if (text.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// One "process": a context on the test's server and system, with its launcher.
struct Peer {
    Peer(const std::string& url, const std::string& system)
        : context(Nimbo::ContextSettings().SetUrl(url.c_str()).SetSystemName(system.c_str())) {}
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher{context};
};

// A "process" played by a plain NATS client: it announces what it is told to and answers only
// when asked to, reading what reaches its own subject. It speaks as `identity`, to processes of
// the default identity.
class PlainPeer {
public:
    PlainPeer(const std::string& url, const std::string& system,
              const std::string& identity = "default")
        : system_(system),
          identity_(identity),
          id_(0x6d75746500000000ull | (std::random_device()() & 0xffffff)) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
        const std::string own =
            system_ + ".p." + identity_ + "." + Nimbo::ProcessText(id_) + ".*.*";
        EXPECT_EQ(natsConnection_SubscribeSync(&direct_, connection_, own.c_str()), NATS_OK);
        natsConnection_Flush(connection_);
    }
    ~PlainPeer() {
        natsSubscription_Destroy(direct_);
        natsConnection_Destroy(connection_);
    }
    // What it sends `process` of identity `to`, as process `from` (itself unless told) of
    // identity `as` (its own unless told).
    std::string Subject(std::uint64_t process, std::uint64_t from = 0,
                        const std::string& to = "default", const std::string& as = "") const {
        return system_ + ".p." + to + "." + Nimbo::ProcessText(process) + "." +
               (as.empty() ? identity_ : as) + "." + Nimbo::ProcessText(from != 0 ? from : id_);
    }
    // What it tells everyone, as process `from` of identity `as`.
    std::string All(std::uint64_t from = 0, const std::string& as = "") const {
        return system_ + ".all." + (as.empty() ? identity_ : as) + "." +
               Nimbo::ProcessText(from != 0 ? from : id_);
    }
    std::uint64_t Id() const { return id_; }

    void Publish(const std::string& subject, const std::string& bytes) {
        natsConnection_Publish(connection_, subject.c_str(), bytes.data(),
                               static_cast<int>(bytes.size()));
    }
    void Flush() { natsConnection_Flush(connection_); }
    // Announces node 1, named `name`: its heartbeat.
    void Announce(const std::string& name) {
        Nimbo::Frame frame;
        frame.kind = Nimbo::FrameKind::kAnnounce;
        frame.senderProcess = id_;
        frame.call = 1;
        const std::string body = Nimbo::EncodeAnnounceBody({{1, 0, name}});
        Publish(All(), Nimbo::EncodeFrame(frame, body.data(), body.size()));
        natsConnection_Flush(connection_);
    }
    // Says hello, as after its `reconnections`-th reconnection (0: its first connection).
    void Hello(std::uint64_t reconnections) {
        Nimbo::Frame frame;
        frame.kind = Nimbo::FrameKind::kHello;
        frame.senderProcess = id_;
        frame.call = reconnections;
        Publish(All(), Nimbo::EncodeFrame(frame, nullptr, 0));
        natsConnection_Flush(connection_);
    }
    // The next frame of `kind` sent to it, within `limit`.
    bool Next(Nimbo::FrameKind kind, Nimbo::Frame& frame, std::string& bytes,
              std::chrono::milliseconds limit = kTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, direct_, 100) != NATS_OK) continue;
            bytes.assign(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
            natsMsg_Destroy(msg);
            std::string reason;
            if (Nimbo::DecodeFrame(bytes.data(), bytes.size(), frame, reason) &&
                frame.kind == kind) {
                return true;
            }
        }
        return false;
    }
    // Answers `call` of `process` with `result`, as its node 1.
    void Reply(std::uint64_t process, std::uint64_t call, long result) {
        Nimbo::Frame frame;
        frame.kind = Nimbo::FrameKind::kReply;
        frame.senderProcess = id_;
        frame.call = call;
        char body[8];
        const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(result));
        for (int i = 0; i < 8; ++i) body[i] = static_cast<char>(value >> (8 * i));
        Publish(Subject(process), Nimbo::EncodeFrame(frame, body, sizeof body));
        natsConnection_Flush(connection_);
    }

private:
    const std::string system_;
    const std::string identity_;
    const std::uint64_t id_;
    natsConnection* connection_ = nullptr;
    natsSubscription* direct_ = nullptr;
};

class NatsTransportThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { NATS_TEST_REQUIRE_SERVER(server_); }
    std::unique_ptr<Peer> NewPeer() { return std::make_unique<Peer>(server_.Url(), system_); }

    // Selects a node named `pool` from `client`, waiting for it to be announced.
    NodeId Select(Nimbo::Node& client, const char* pool) {
        Nimbo::NodePool nodes;
        EXPECT_EQ(client.Connect(pool, nodes), S_OK);
        NodeId id;
        EXPECT_TRUE(NatsTest::WaitFor([&] { return nodes.Select(id) == S_OK; }));
        return id;
    }

    NatsTest::Server server_;
    const std::string system_ = NatsTest::UniqueSystem("kernel");
};

TEST_F(NatsTransportThreadsTest, RequestsAnswersAndWaitsCrossProcesses) {
    auto serving = NewPeer();
    auto calling = NewPeer();
    RecordingNode* server =
        LaunchNew(serving->launcher, "echo", [](const std::string& text, Nimbo::Channel& channel) {
            channel.AnswerBinary(Bytes("re:" + text));
            return static_cast<long>(text.size());
        });
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    const NodeId target = Select(*client, "echo");
    EXPECT_NE(target.GetStatus(), 0);
    EXPECT_EQ(target.GetName().str(), "echo");

    ASSERT_EQ(client->SendBinary(target, Bytes("one")), S_OK);
    EXPECT_EQ(client->SendBinaryAndWait(target, Bytes("three")), 5);
    ASSERT_TRUE(client->WaitForCount(2));
    EXPECT_EQ(client->Texts(), (Strings{"re:one", "re:three"}));
    ASSERT_TRUE(server->WaitForCount(2));
    EXPECT_EQ(server->Texts(), (Strings{"one", "three"}));
    // One channel id per direction of the pair, the same for every message.
    const auto toServer = server->Deliveries();
    EXPECT_EQ(toServer[0].channel, toServer[1].channel);
    const auto toClient = client->Deliveries();
    EXPECT_EQ(toClient[0].channel, toClient[1].channel);
    EXPECT_NE(toServer[0].channel, toClient[0].channel);
    // A server's own id stays in-process.
    EXPECT_EQ(Select(*server, "echo"), IdOf(*server));
}

// A node answering another process's call holds its answers back to leave with the reply; one
// that answers and then works on still sends its answer at once, near enough: long before the
// work ends.
TEST_F(NatsTransportThreadsTest, AnAnswerBeforeLongWorkArrivesBeforeTheWorkEnds) {
    auto serving = NewPeer();
    auto calling = NewPeer();
    LaunchNew(serving->launcher, "worker", [](const std::string&, Nimbo::Channel& channel) {
        channel.AnswerBinary(Bytes("started"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 7L;
    });
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    const NodeId target = Select(*client, "worker");
    const auto sent = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async,
                           [&] { return client->SendBinaryAndWait(target, Bytes("work")); });
    ASSERT_TRUE(client->WaitForCount(1));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
    EXPECT_EQ(call.get(), 7);
    EXPECT_EQ(client->Texts(), Strings{"started"});
}

TEST_F(NatsTransportThreadsTest, EmissionsReachSubscribersOfOtherProcesses) {
    auto emitting = NewPeer();
    auto listening = NewPeer();
    RecordingNode* emitter = LaunchNew(emitting->launcher, "emitter");
    RecordingNode* local = LaunchNew(emitting->launcher, "local");
    RecordingNode* remote = LaunchNew(listening->launcher, "remote");
    ASSERT_EQ(local->Subscribe(IdOf(*emitter), "tick"), S_OK);
    ASSERT_EQ(remote->Subscribe(Select(*remote, "emitter"), "tick"), S_OK);
    ASSERT_EQ(remote->Subscribe(Select(*remote, "emitter"), "tick"), S_OK);  // twice: once
    ASSERT_EQ(emitter->EmitBinary("tick", Bytes("t1")), S_OK);
    ASSERT_EQ(emitter->EmitBinary("other", Bytes("nobody")), S_OK);
    ASSERT_EQ(emitter->EmitBinary("tick", Bytes("t2")), S_OK);
    ASSERT_TRUE(remote->WaitForCount(2));
    ASSERT_TRUE(local->WaitForCount(2));
    EXPECT_TRUE(listening->context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(remote->Texts(), (Strings{"t1", "t2"}));
    EXPECT_EQ(local->Texts(), (Strings{"t1", "t2"}));
}

TEST_F(NatsTransportThreadsTest, SelectionSpreadsOverProcessesAndForgetsStoppedOnes) {
    auto first = NewPeer();
    auto second = NewPeer();
    auto calling = NewPeer();
    RecordingNode* a = LaunchNew(first->launcher, "pool");
    RecordingNode* b = LaunchNew(second->launcher, "pool");
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    Nimbo::NodePool pool;
    ASSERT_EQ(client->Connect("pool", pool), S_OK);
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        NodeId x, y;
        return pool.Select(x) == S_OK && pool.Select(y) == S_OK && x != y;
    }));
    for (int i = 0; i < 4; ++i) {
        NodeId id;
        ASSERT_EQ(pool.Select(id, Nimbo::Criterion::LeastLoaded()), S_OK);
        ASSERT_EQ(client->SendBinary(id, Bytes("x")), S_OK);
    }
    ASSERT_TRUE(a->WaitForCount(2));
    ASSERT_TRUE(b->WaitForCount(2));

    // Which of the two ids is a's: the one whose call a receives.
    NodeId stoppedId;
    for (int i = 0; i < 2; ++i) {
        NodeId id;
        ASSERT_EQ(pool.Select(id), S_OK);
        const std::size_t before = a->Deliveries().size();
        ASSERT_EQ(client->SendBinaryAndWait(id, Bytes("who")), 0);
        if (a->Deliveries().size() > before) stoppedId = id;
    }
    ASSERT_NE(stoppedId.GetStatus(), 0);
    // The stopped node's process says so at once: it is no longer selected, its ids report it.
    a->Stop();
    ASSERT_TRUE(NatsTest::WaitFor([&] { return stoppedId.GetStatus() == 0; }));
    for (int i = 0; i < 4; ++i) {
        NodeId id;
        ASSERT_EQ(pool.Select(id), S_OK);
        EXPECT_NE(id, stoppedId);
        EXPECT_EQ(client->SendBinary(stoppedId, Bytes("late")), E_FAIL);
    }
}

TEST_F(NatsTransportThreadsTest, StopsAndLossesDeliverNoticesOnTheSenderChannel) {
    auto serving = NewPeer();
    auto calling = std::make_unique<Peer>(server_.Url(), system_);
    RecordingNode* server = LaunchNew(serving->launcher, "server");
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    const NodeId target = Select(*client, "server");
    // The client arms a notice at the server and watches it.
    ASSERT_EQ(client->SendBinary(target, Bytes("request")), S_OK);
    ASSERT_EQ(client->SendBinaryOnDisconnection(target, Bytes("client gone")), S_OK);
    ASSERT_EQ(client->SendBinaryOnStopOf(target, Bytes("server gone")), S_OK);
    RecordingNode* other = LaunchNew(calling->launcher, "other");
    ASSERT_EQ(other->SendBinaryOnDisconnection(Select(*other, "server"), Bytes("other gone")),
              S_OK);
    ASSERT_TRUE(server->WaitForCount(1));

    // A clean stop: the notice comes at once, on the channel of the client's requests.
    client->Stop();
    ASSERT_TRUE(server->WaitForCount(2));
    const auto deliveries = server->Deliveries();
    EXPECT_EQ(deliveries[1].text, "client gone");
    EXPECT_EQ(deliveries[1].channel, deliveries[0].channel);

    // A lost process (no word, as when killed): its notices come from the heartbeats' silence.
    const auto lostAt = std::chrono::steady_clock::now();
    calling->context.GetImpl().GetTransport()->Abandon();
    ASSERT_TRUE(server->WaitForCount(3));
    EXPECT_EQ(server->Texts()[2], "other gone");
    EXPECT_LT(std::chrono::steady_clock::now() - lostAt, std::chrono::seconds(5));
    calling.reset();

    // A server that stops tells the nodes that watch it.
    auto watching = NewPeer();
    RecordingNode* watcher = LaunchNew(watching->launcher, "watcher");
    ASSERT_EQ(watcher->SendBinaryOnStopOf(Select(*watcher, "server"), Bytes("server gone")), S_OK);
    ASSERT_EQ(watcher->SendBinary(Select(*watcher, "server"), Bytes("hello")), S_OK);
    ASSERT_TRUE(server->WaitForCount(4));
    serving.reset();
    ASSERT_TRUE(watcher->WaitForCount(1));
    EXPECT_EQ(watcher->Texts(), (Strings{"server gone"}));
}

TEST_F(NatsTransportThreadsTest, LargeMessagesCrossInPartsUpToTheLimit) {
    auto serving = NewPeer();
    auto calling = NewPeer();
    std::atomic<std::size_t> size{0};
    std::atomic<bool> intact{false};
    LaunchNew(serving->launcher, "sink", [&](const std::string& text, Nimbo::Channel&) {
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i) {
            same = text[i] == static_cast<char>(i * 7 % 251);
        }
        size = text.size();
        intact = same;
        return 0L;
    });
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    const NodeId sink = Select(*client, "sink");
    std::string big(10 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    ASSERT_EQ(client->SendBinaryAndWait(sink, Bytes(big)), S_OK);
    EXPECT_EQ(size.load(), big.size());
    EXPECT_TRUE(intact.load());

    Errors errors;
    const std::size_t tooLarge = Nimbo::NatsTransport::kMaxMessage + 1;
    char* bytes = new char[tooLarge];
    EXPECT_EQ(client->SendBinary(sink, Nimbo::Binary(bytes, tooLarge, Nimbo::deallocateArrayChar)),
              E_FAIL);
    EXPECT_EQ(errors.Texts(),
              (Strings{"Nimbo::Node::SendBinary() message of <67108865> bytes to node <sink> is "
                       "larger than the limit of <67108864> bytes"}));
}

TEST_F(NatsTransportThreadsTest, AnUnreachableServerFailsTheLaunchWithoutShowingCredentials) {
    Errors errors;
    const std::string url = "nats://user:secret@127.0.0.1:" + std::to_string(NatsTest::FreePort());
    Nimbo::Context context(Nimbo::ContextSettings().SetUrl(url.c_str()));
    Nimbo::NodesLauncher launcher(context);
    auto* node = new RecordingNode("lonely");
    EXPECT_FALSE(launcher.Launch(*node));
    delete node;
    ASSERT_EQ(errors.Texts().size(), 1u);
    const std::string text = errors.Texts()[0];
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Nimbo::NodesLauncher::Launch() cannot reach the NATS server at "
                         "<nats://***@127.0.0.1:",
                         0),
              0u)
        << text;

    Nimbo::Context badName(
        Nimbo::ContextSettings().SetUrl(server_.Url().c_str()).SetSystemName("a.b"));
    Nimbo::NodesLauncher badLauncher(badName);
    node = new RecordingNode("lonely");
    EXPECT_FALSE(badLauncher.Launch(*node));
    delete node;
    EXPECT_TRUE(errors.Has("system name <a.b> is not letters, digits, '-' and '_'"));
}

// While the server is away, sends to other processes fail at once (waits under way too); once the
// client has reconnected, the same ids work again.
TEST(NatsRestartThreadsTest, SendsFailWhileTheServerIsAwayAndResumeAfter) {
    NatsTest::Server server(true);
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string system = NatsTest::UniqueSystem("restart");
    Peer serving(server.Url(), system), calling(server.Url(), system);
    std::promise<void> gate;  // never opened: "hang" waits its full 2 seconds
    std::shared_future<void> never = gate.get_future().share();
    std::atomic<int> received{0};
    LaunchNew(serving.launcher, "echo", [&](const std::string& text, Nimbo::Channel&) {
        ++received;
        if (text == "hang") never.wait_for(std::chrono::seconds(2));
        return 0L;
    });
    RecordingNode* client = LaunchNew(calling.launcher, "client");
    Nimbo::NodePool pool;
    ASSERT_EQ(client->Connect("echo", pool), S_OK);
    NodeId echo;
    ASSERT_TRUE(NatsTest::WaitFor([&] { return pool.Select(echo) == S_OK; }));
    ASSERT_EQ(client->SendBinaryAndWait(echo, Bytes("before")), S_OK);

    auto hanging = std::async(std::launch::async,
                              [&] { return client->SendBinaryAndWait(echo, Bytes("hang")); });
    ASSERT_TRUE(NatsTest::WaitFor([&] { return received == 2; }));
    server.Stop();
    EXPECT_EQ(hanging.get(), E_FAIL);
    EXPECT_TRUE(NatsTest::WaitFor([&] { return client->SendBinary(echo, Bytes("x")) == E_FAIL; }));
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(
        NatsTest::WaitFor([&] { return client->SendBinaryAndWait(echo, Bytes("after")) == S_OK; }));
    EXPECT_NE(echo.GetStatus(), 0);
}

// The server's pings are answered by the thread that reads the connection, which writes what the
// client library buffers of its own accord: a server pinging every 100 ms, and dropping a
// connection that leaves two pings unanswered, keeps both processes connected, as the notices that
// any reconnection delivers (to watchers of either process) would show.
TEST(NatsPingThreadsTest, AServerPingingEveryFewMillisecondsKeepsItsConnections) {
    char config[] = "/tmp/nimbo_ping_XXXXXX";
    const int file = ::mkstemp(config);
    ASSERT_GE(file, 0);
    const std::string settings = "ping_interval: \"100ms\"\nping_max: 2\n";
    ASSERT_EQ(::write(file, settings.data(), settings.size()),
              static_cast<ssize_t>(settings.size()));
    ::close(file);
    struct Remove {
        const char* path;
        ~Remove() { ::unlink(path); }
    } remove{config};
    NatsTest::Server server({"-c", config}, "nats://");
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string system = NatsTest::UniqueSystem("ping");
    Peer serving(server.Url(), system), calling(server.Url(), system);
    RecordingNode* echo = LaunchNew(serving.launcher, "echo");
    RecordingNode* client = LaunchNew(calling.launcher, "client");
    auto select = [](Nimbo::Node& from, const char* name) {
        Nimbo::NodePool pool;
        EXPECT_EQ(from.Connect(name, pool), S_OK);
        NodeId id;
        EXPECT_TRUE(NatsTest::WaitFor([&] { return pool.Select(id) == S_OK; }));
        return id;
    };
    const NodeId target = select(*client, "echo");
    ASSERT_EQ(client->SendBinaryOnStopOf(target, Bytes("echo lost")), S_OK);
    ASSERT_EQ(echo->SendBinaryOnStopOf(select(*echo, "client"), Bytes("client lost")), S_OK);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(client->SendBinaryAndWait(target, Bytes("still here")), S_OK);
    EXPECT_EQ(client->Texts(), Strings{});
    EXPECT_EQ(echo->Texts(), Strings{"still here"});
}

// Another process knows a node by its whole name: one at the name limit is found and called by
// it; a longer one is not launched, so that no process ever hears of it by a part of its name.
TEST_F(NatsTransportThreadsTest, NodesAreKnownElsewhereByTheirWholeName) {
    Errors errors;
    auto serving = NewPeer();
    auto calling = NewPeer();
    const std::string longest(Nimbo::kMaxNodeNameLength, 'n');
    RecordingNode* server = LaunchNew(serving->launcher, longest.c_str());
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    const NodeId target = Select(*client, longest.c_str());
    EXPECT_EQ(target.GetName().str(), longest);
    EXPECT_EQ(client->SendBinaryAndWait(target, Bytes("whole")), S_OK);
    EXPECT_EQ(server->Texts(), Strings{"whole"});

    auto* tooLong = new RecordingNode((longest + "n").c_str());
    EXPECT_FALSE(serving->launcher.Launch(*tooLong));
    delete tooLong;
    EXPECT_EQ(errors.Texts(), Strings{"Nimbo::NodesLauncher::Launch() node name of <1025> bytes "
                                      "is longer than the limit of <1024> bytes"});
}

TEST_F(NatsTransportThreadsTest, SystemsSharingAServerNeverMeet) {
    auto ours = NewPeer();
    Peer theirs(server_.Url(), system_ + "_other");
    LaunchNew(theirs.launcher, "pool");
    RecordingNode* client = LaunchNew(ours->launcher, "client");
    Nimbo::NodePool pool;
    ASSERT_EQ(client->Connect("pool", pool), S_OK);
    NodeId id;
    EXPECT_EQ(pool.Select(id), E_FAIL);
    EXPECT_EQ(id.GetStatus(), 0);
}

// A server that wants TLS with client certificates, and a password: contexts given the files and
// the credentials meet; one without its certificate cannot launch, and no text shows the password.
// Not a "Threads" suite: under ThreadSanitizer, the NATS client's use of OpenSSL, which is not
// instrumented, reports races of its own.
TEST(NatsTlsTest, TlsWithClientCertificatesAndCredentialsInTheUrl) {
    char folder[] = "/tmp/nimbo_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd " + dir + " && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=nimbo-test-ca && openssl req" + ec +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && printf "
        "'subjectAltName=IP:127.0.0.1\n' > san.ext && openssl x509 -req -in server.csr -CA "
        "ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext && "
        "openssl req" +
        ec +
        " -keyout client.key -out client.csr -subj /CN=client && openssl x509 -req -in "
        "client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2";
    if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) {
        std::system(("rm -rf " + dir).c_str());
        GTEST_SKIP() << "openssl could not make test certificates";
    }
    {
        NatsTest::Server server(
            {"--tlsverify", "--tlscert", dir + "/server.pem", "--tlskey", dir + "/server.key",
             "--tlscacert", dir + "/ca.pem", "--user", "tarn", "--pass", "s3cret"},
            "tls://tarn:s3cret@");
        NATS_TEST_REQUIRE_SERVER(server);
        const std::string system = NatsTest::UniqueSystem("tls");
        auto settings = [&] {
            return Nimbo::ContextSettings()
                .SetUrl(server.Url().c_str())
                .SetSystemName(system.c_str())
                .SetTlsCaFile((dir + "/ca.pem").c_str())
                .SetTlsCertificateFile((dir + "/client.pem").c_str())
                .SetTlsKeyFile((dir + "/client.key").c_str());
        };
        Errors errors;
        Nimbo::Context serving(settings()), calling(settings());
        Nimbo::NodesLauncher servers(serving), callers(calling);
        RecordingNode* server_node = LaunchNew(servers, "secure");
        RecordingNode* client = LaunchNew(callers, "client");
        Nimbo::NodePool pool;
        ASSERT_EQ(client->Connect("secure", pool), S_OK);
        NodeId target;
        ASSERT_TRUE(NatsTest::WaitFor([&] { return pool.Select(target) == S_OK; }));
        ASSERT_EQ(client->SendBinaryAndWait(target, Bytes("over tls")), S_OK);
        EXPECT_EQ(server_node->Texts(), (Strings{"over tls"}));

        Nimbo::Context noCertificate(Nimbo::ContextSettings()
                                         .IgnoreEnvironment()
                                         .SetUrl(server.Url().c_str())
                                         .SetTlsCaFile((dir + "/ca.pem").c_str()));
        Nimbo::NodesLauncher refused(noCertificate);
        auto* node = new RecordingNode("refused");
        EXPECT_FALSE(refused.Launch(*node));
        delete node;
        ASSERT_FALSE(errors.Texts().empty());
        for (const std::string& text : errors.Texts()) {
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        }
        EXPECT_TRUE(errors.Has("cannot reach the NATS server at <tls://***@127.0.0.1:"));
    }
    std::system(("rm -rf " + dir).c_str());
}

// A process that is announced but never answers: waits on it end at their deadlines, and its
// answers after them change nothing.
TEST_F(NatsTransportThreadsTest, WaitsOnAMutePeerEndAtTheirDeadlines) {
    const auto wait = std::chrono::milliseconds(1500);
    const auto subscribe = std::chrono::milliseconds(300);
    Nimbo::Context deadlines(Nimbo::ContextSettings()
                                 .SetUrl(server_.Url().c_str())
                                 .SetSystemName(system_.c_str())
                                 .SetWaitTimeout(wait)
                                 .SetSubscribeTimeout(subscribe));
    Nimbo::NodesLauncher launcher(deadlines);
    RecordingNode* client = LaunchNew(launcher, "client");
    const std::uint64_t caller = deadlines.GetImpl().GetTransport()->GetProcessId();
    PlainPeer mute(server_.Url(), system_);
    mute.Announce("mute");
    const NodeId target = Select(*client, "mute");

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->SendBinaryAndWait(target, Bytes("anyone?")), E_FAIL);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, wait);
    EXPECT_LT(took, wait + std::chrono::seconds(5));
    Nimbo::Frame sent;
    std::string bytes;
    ASSERT_TRUE(mute.Next(Nimbo::FrameKind::kSend, sent, bytes));
    EXPECT_NE(sent.call, 0u);

    mute.Announce("mute");
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->Subscribe(target, "tick"), E_FAIL);
    took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, subscribe);
    EXPECT_LT(took, subscribe + std::chrono::seconds(5));
    Nimbo::Frame subscription;
    ASSERT_TRUE(mute.Next(Nimbo::FrameKind::kSubscribe, subscription, bytes));

    // Late answers to both: nobody waits for them any more.
    mute.Reply(caller, sent.call, 7);
    mute.Reply(caller, subscription.call, S_OK);
    mute.Announce("mute");
    // The next call is answered in time and gets its own result, not a late one.
    auto answered = std::async(std::launch::async, [&] {
        Nimbo::Frame next;
        std::string data;
        if (mute.Next(Nimbo::FrameKind::kSend, next, data)) mute.Reply(caller, next.call, 42);
    });
    EXPECT_EQ(client->SendBinaryAndWait(target, Bytes("now?")), 42);
    answered.get();
}

// A process's first hello may come late, after messages of its own that reached another of our
// subscriptions: it interrupts nothing. A hello after a reconnection fails the waits on it at once.
TEST_F(NatsTransportThreadsTest, OnlyAHelloAfterAReconnectionFailsTheWaitsOnItsProcess) {
    auto calling = NewPeer();
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    PlainPeer peer(server_.Url(), system_);
    peer.Announce("late");
    const NodeId target = Select(*client, "late");
    auto waited = std::async(std::launch::async,
                             [&] { return client->SendBinaryAndWait(target, Bytes("?")); });
    Nimbo::Frame sent;
    std::string bytes;
    ASSERT_TRUE(peer.Next(Nimbo::FrameKind::kSend, sent, bytes));
    peer.Hello(0);
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    peer.Hello(1);
    ASSERT_EQ(waited.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(waited.get(), E_FAIL);
}

// A flood of junk frames while the error listener blocks: calls and heartbeats go on, and the
// texts are a few per kind, the first of each and then its count.
TEST_F(NatsTransportThreadsTest, AFloodOfJunkWithABlockedErrorListenerStopsNothing) {
    auto serving = NewPeer();
    auto calling = NewPeer();
    LaunchNew(serving->launcher, "echo", [](const std::string& text, Nimbo::Channel&) {
        return static_cast<long>(text.size());
    });
    RecordingNode* client = LaunchNew(calling->launcher, "client");
    const NodeId target = Select(*client, "echo");
    ASSERT_EQ(client->SendBinaryAndWait(target, Bytes("ping")), 4);

    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::string> texts;
    Nimbo::PrivateServices::SetErrorListener(
        [&](const ZelUnicodeString& message, const ZelUnicodeString&) {
            std::unique_lock<std::mutex> hold(mutex);
            texts.push_back(message.str());
            opened.wait(hold, [&] { return open; });
        });
    auto release = [&] {
        {
            std::lock_guard<std::mutex> hold(mutex);
            open = true;
        }
        opened.notify_all();
    };
    struct Guard {
        std::function<void()> release;
        ~Guard() {
            release();
            Nimbo::PrivateServices::SetErrorListener(nullptr);
        }
    } guard{release};

    PlainPeer junk(server_.Url(), system_);
    const std::string direct =
        junk.Subject(serving->context.GetImpl().GetTransport()->GetProcessId());
    std::atomic<bool> flooding{true};
    std::atomic<long> bursts{0};
    std::thread flood([&] {
        while (flooding) {
            for (int i = 0; i < 50; ++i) {
                junk.Publish(direct, "hello, nimbo");
                junk.Publish(junk.All(), std::string(64, '\xff'));
            }
            ++bursts;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Past the liveness window: the serving process must keep answering and beating.
    const auto until = std::chrono::steady_clock::now() + Nimbo::NatsTransport::kSilenceLimit +
                       std::chrono::seconds(1);
    int calls = 0, answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        ++calls;
        if (client->SendBinaryAndWait(target, Bytes("ping")) == 4) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, calls);
    EXPECT_NE(target.GetStatus(), 0);
    EXPECT_GT(bursts.load(), 10);

    // Released, then the transports end: what was counted is told.
    release();
    serving.reset();
    calling.reset();
    std::lock_guard<std::mutex> hold(mutex);
    // Three kinds (junk on the serving process's subject, on everyone's seen by both): the first
    // of each and its count.
    EXPECT_GE(texts.size(), 3u);
    EXPECT_LE(texts.size(), 9u);
    const std::string first =
        "Nimbo::NatsTransport refused <12> bytes on <" + direct + ">: not a kernel message";
    EXPECT_NE(std::find(texts.begin(), texts.end(), first), texts.end());
    bool counted = false;
    for (const std::string& text : texts) {
        if (text.rfind(first + " (", 0) == 0 &&
            text.find(" more like it in the last 10 s)") != std::string::npos) {
            counted = std::stol(text.substr(first.size() + 2)) > 100;
        }
    }
    EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace KernelTest

namespace KernelTest {
namespace {

// The users of docs/nats/users.conf, each confined to its identity: "worker" can neither publish
// as another identity nor, under its own, speak for a process of another identity. Whatever it
// sends in the name of the serving process ("main") or of its caller ("tools"), calls go on.
TEST(NatsIdentityThreadsTest, AUserConfinedToItsIdentityCannotSpeakForAnotherProcess) {
    NatsTest::Server server({"-c", TARN_DOCS_DIR "/nats/users.conf"}, "nats://");
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string address = server.Url().substr(std::string("nats://").size());
    auto url = [&](const std::string& user) {
        return "nats://" + user + ":" + user + "-secret@" + address;
    };
    auto settings = [&](const std::string& user) {
        return Nimbo::ContextSettings()
            .SetUrl(url(user).c_str())
            .SetSystemName("nimbo")
            .SetIdentity(user.c_str());
    };
    Errors errors;
    Nimbo::Context serving(settings("main"));
    Nimbo::NodesLauncher servingLauncher(serving);
    RecordingNode* echo = LaunchNew(
        servingLauncher, "echo",
        [](const std::string& text, Nimbo::Channel&) { return static_cast<long>(text.size()); });
    Nimbo::Context calling(settings("tools"));
    Nimbo::NodesLauncher callingLauncher(calling);
    RecordingNode* client = LaunchNew(callingLauncher, "client");
    Nimbo::NodePool pool;
    ASSERT_EQ(client->Connect("echo", pool), S_OK);
    NodeId target;
    ASSERT_TRUE(NatsTest::WaitFor([&] { return pool.Select(target) == S_OK; }));
    ASSERT_EQ(client->SendBinaryAndWait(target, Bytes("ping")), 4);
    const std::uint64_t main = serving.GetImpl().GetTransport()->GetProcessId();
    const std::uint64_t tools = calling.GetImpl().GetTransport()->GetProcessId();
    const std::string shown = target.ToString();
    const std::uint64_t echoSerial = std::stoull(shown.substr(shown.find('.') + 1));
    const std::uint64_t clientSerial = std::stoull(IdOf(*client).ToString());

    PlainPeer worker(url("worker"), "nimbo", "worker");
    auto frame = [](Nimbo::FrameKind kind, std::uint64_t process, std::uint64_t node,
                    std::uint64_t target, const std::string& body) {
        return ForgedFrame(kind, process, node, target, 1, body, node != 0 ? "client" : "");
    };
    const std::string announce = Nimbo::EncodeAnnounceBody({{echoSerial + 100, 0, "echo"}});
    // The forgeries, each sent twice: on a subject of the identity it claims (the server passes
    // none of them on), and on one of the worker's own identity that names the process it speaks
    // for. A message to echo from the client (what carries a call's answer, revoke, abandon or
    // disconnect notice alike), a notice armed by the client, the client gone, the caller's and
    // the server's goodbyes, a node "echo" announced for the server, a reply to the caller.
    struct Forgery {
        std::string claimed, own, bytes;
    };
    const std::vector<Forgery> forgeries = {
        {worker.Subject(main, tools, "main", "tools"), worker.Subject(main, tools, "main"),
         frame(Nimbo::FrameKind::kSend, tools, clientSerial, echoSerial, "forged")},
        {worker.Subject(main, tools, "main", "tools"), worker.Subject(main, tools, "main"),
         frame(Nimbo::FrameKind::kArm, tools, clientSerial, echoSerial, "armed")},
        {worker.Subject(main, tools, "main", "tools"), worker.Subject(main, tools, "main"),
         frame(Nimbo::FrameKind::kGone, tools, clientSerial, 0, "")},
        {worker.All(tools, "tools"), worker.All(tools),
         frame(Nimbo::FrameKind::kBye, tools, 0, 0, "")},
        {worker.All(main, "main"), worker.All(main), frame(Nimbo::FrameKind::kBye, main, 0, 0, "")},
        {worker.All(main, "main"), worker.All(main),
         frame(Nimbo::FrameKind::kAnnounce, main, 0, 0, announce)},
        {worker.Subject(tools, main, "tools", "main"), worker.Subject(tools, main, "tools"),
         frame(Nimbo::FrameKind::kReply, main, 0, 0, std::string(8, '\0'))},
    };
    for (const Forgery& forgery : forgeries) {
        worker.Publish(forgery.claimed, forgery.bytes);
        worker.Publish(forgery.own, forgery.bytes);
    }
    worker.Flush();

    // Refusals are told once per kind in a window: one for each process spoken for.
    for (const char* process : {"main", "tools"}) {
        const std::string refused = "> speaks as <worker> but is known as <" + std::string(process);
        EXPECT_TRUE(NatsTest::WaitFor([&] { return errors.Has(refused); })) << refused;
    }
    // Past a heartbeat: nobody was taken for gone, and nothing forged reached a node.
    std::this_thread::sleep_for(Nimbo::NatsTransport::kHeartbeat * 2);
    EXPECT_EQ(client->SendBinaryAndWait(target, Bytes("again")), 5);
    EXPECT_EQ(echo->Texts(), (Strings{"ping", "again"}));
    EXPECT_TRUE(pool.Select(target) == S_OK && target.GetStatus() != 0);
    for (const std::string& text : errors.Texts()) {
        EXPECT_EQ(text.find("does not run here"), std::string::npos) << text;
        EXPECT_EQ(text.find("lost process"), std::string::npos) << text;
    }
    // A process given an identity that is no subject token does not start.
    Nimbo::Context invalid(settings("tools").SetIdentity("to.ols"));
    Nimbo::NodesLauncher invalidLauncher(invalid);
    Nimbo::Node* none = new RecordingNode("none");
    EXPECT_FALSE(invalidLauncher.Launch(*none));
    delete none;
    EXPECT_TRUE(errors.Has("identity <to.ols> is not 1 to 64 letters, digits, '-' and '_'"));
}

}  // namespace
}  // namespace KernelTest

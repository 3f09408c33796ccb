// What other processes can make a process keep: forged processes, played by a plain NATS client,
// flood a process with announcements, subscriptions, armed notices, messages from nodes never
// announced and parts of large messages. What it keeps stays within its memory budget (and each
// forged process within its share), it goes on serving a real peer, and what the forged processes
// made it keep goes with them.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../../src/platform/nimbo/src/ContextImpl.h"
#include "../../../src/platform/nimbo/transports/nats/NatsTransport.h"
#include "../../../src/platform/nimbo/transports/nats/TransportFrame.h"
#include "NodeCore.h"
#include "NodeInternal.h"
#include "platform/nimbo/ForgedFrames.h"
#include "platform/nimbo/KernelTestNodes.h"
#include "platform/nimbo/NatsTestServer.h"

namespace KernelTest {
namespace {

using Nimbo::FrameKind;
using Nimbo::NatsTransport;
using Nimbo::NodeId;

constexpr std::size_t kBudget = std::size_t{2} << 20;
constexpr std::size_t kShare = kBudget / NatsTransport::kShareDivisor;

// What process `from` sends process `to`, every process of the default identity.
std::string DirectSubject(const std::string& system, std::uint64_t to, std::uint64_t from) {
    return system + ".p.default." + Nimbo::ProcessText(to) + ".default." + Nimbo::ProcessText(from);
}

// Every forged frame leaves through here, as `fromProcess` sends it to `toProcess` (0: to
// everyone).
void PublishForged(natsConnection* connection, const std::string& system, std::uint64_t toProcess,
                   std::uint64_t fromProcess, const std::string& frameBytes) {
    const std::string subject = toProcess == 0
                                    ? system + ".all.default." + Nimbo::ProcessText(fromProcess)
                                    : DirectSubject(system, toProcess, fromProcess);
    ASSERT_EQ(natsConnection_Publish(connection, subject.c_str(), frameBytes.data(),
                                     static_cast<int>(frameBytes.size())),
              NATS_OK);
}

std::string Frame(FrameKind kind, std::uint64_t process, std::uint64_t node, std::uint64_t target,
                  std::uint64_t call, const std::string& body) {
    return ForgedFrame(kind, process, node, target, call, body, node != 0 ? "forged" : "");
}

// `count` nodes, serials 1 to count, named "forged <serial>".
std::string Announcement(std::uint64_t process, std::uint64_t count) {
    std::vector<Nimbo::AnnouncedNode> nodes;
    for (std::uint64_t serial = 1; serial <= count; ++serial) {
        nodes.push_back({serial, 0, "forged " + std::to_string(serial)});
    }
    return Frame(FrameKind::kAnnounce, process, 0, 0, count, Nimbo::EncodeAnnounceBody(nodes));
}

// The first part of a large message of `total` bytes.
std::string FirstPart(std::uint64_t process, std::uint64_t call, std::uint32_t total) {
    std::string body;
    for (std::uint32_t value : {total, 0u}) {
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(static_cast<char>(value >> shift));
    }
    body.append(64 << 10, 'p');
    return Frame(FrameKind::kPart, process, 0, 0, call, body);
}

// A plain NATS connection that forges frames and reads the replies sent to its forged processes.
class Forger {
public:
    Forger(const std::string& url, const std::string& system) : system_(system) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
        const std::string replies = system + ".p.default.*.*.*";
        EXPECT_EQ(natsConnection_SubscribeSync(&replies_, connection_, replies.c_str()), NATS_OK);
        natsConnection_Flush(connection_);
    }
    ~Forger() {
        natsSubscription_Destroy(replies_);
        natsConnection_Destroy(connection_);
    }
    void Send(std::uint64_t to, std::uint64_t from, const std::string& frame) {
        PublishForged(connection_, system_, to, from, frame);
    }
    // The result of the next reply to `process`'s `call`, or 1 when none came in time.
    long ReplyTo(std::uint64_t process, std::uint64_t call) {
        natsConnection_Flush(connection_);
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, replies_, 100) != NATS_OK) continue;
            const std::string subject = natsMsg_GetSubject(msg);
            const std::string prefix = system_ + ".p.default." + Nimbo::ProcessText(process) + ".";
            const bool ours = subject.compare(0, prefix.size(), prefix) == 0;
            const std::string bytes(natsMsg_GetData(msg),
                                    static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
            natsMsg_Destroy(msg);
            Nimbo::Frame frame;
            std::string reason;
            if (ours && Nimbo::DecodeFrame(bytes.data(), bytes.size(), frame, reason) &&
                frame.kind == FrameKind::kReply && frame.call == call && frame.bodySize == 8) {
                std::int64_t value = 0;
                for (int i = 0; i < 8; ++i) {
                    value |= static_cast<std::int64_t>(static_cast<unsigned char>(frame.body[i]))
                             << (8 * i);
                }
                return static_cast<long>(value);
            }
        }
        return 1;
    }

private:
    const std::string system_;
    natsConnection* connection_ = nullptr;
    natsSubscription* replies_ = nullptr;
};

struct Peer {
    Peer(const std::string& url, const std::string& system, std::size_t budget = 0)
        : context(Nimbo::ContextSettings()
                      .SetUrl(url.c_str())
                      .SetSystemName(system.c_str())
                      .SetMemoryBudget(budget)) {}
    NatsTransport& Transport() {
        return static_cast<NatsTransport&>(*context.GetImpl().GetTransport());
    }
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher{context};
};

class NatsBudgetThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        NATS_TEST_REQUIRE_SERVER(server_);
        serving_ = std::make_unique<Peer>(server_.Url(), system_, kBudget);
        echo_ = LaunchNew(serving_->launcher, "echo", [](const std::string& text, Nimbo::Channel&) {
            return static_cast<long>(text.size());
        });
        echoSerial_ = Nimbo::NodeInternal::Core(*echo_)->GetSerial();
        servingId_ = serving_->Transport().GetProcessId();
    }
    // A real process whose node calls echo; it waits for echo to be announced.
    RecordingNode* Caller(Peer& peer, NodeId& echo) {
        RecordingNode* client = LaunchNew(peer.launcher, "client");
        Nimbo::NodePool pool;
        EXPECT_EQ(client->Connect("echo", pool), S_OK);
        EXPECT_TRUE(NatsTest::WaitFor([&] { return pool.Select(echo) == S_OK; }));
        return client;
    }

    NatsTest::Server server_;
    const std::string system_ = NatsTest::UniqueSystem("budget");
    std::unique_ptr<Peer> serving_;
    RecordingNode* echo_ = nullptr;
    std::uint64_t echoSerial_ = 0;
    std::uint64_t servingId_ = 0;
};

// Each forged process subscribes its node 1 to many long event names, arms many notices and
// announces many nodes: one alone keeps within its share, all of them within the budget, while
// a real peer keeps calling and hearing emissions; after their goodbyes nothing of theirs is kept.
TEST_F(NatsBudgetThreadsTest, ForgedFloodsStayWithinTheBudgetAndLeaveWithTheirProcesses) {
    Peer calling(server_.Url(), system_);
    NodeId echo;
    RecordingNode* client = Caller(calling, echo);
    ASSERT_EQ(client->SendBinaryAndWait(echo, Bytes("ping")), 4);
    ASSERT_EQ(client->Subscribe(echo, "tick"), S_OK);
    ASSERT_EQ(client->SendBinaryOnDisconnection(echo, Bytes("client gone")), S_OK);
    ASSERT_TRUE(NatsTest::WaitFor(
        [&] { return Nimbo::NodeInternal::Core(*echo_)->CountSubscribedNames() == 1; }));
    const std::size_t before = serving_->Transport().KeptBytes();
    EXPECT_GT(before, 0u);
    EXPECT_LT(before, kShare);

    Forger forger(server_.Url(), system_);
    const std::string name(NatsTransport::kMaxEventNameLength, 'n');
    // Each kind is counted as it comes: a subscription asked for with a call is answered once
    // what came before it was handled.
    auto kept = [&](std::uint64_t process, std::uint64_t call) {
        forger.Send(servingId_, process,
                    Frame(FrameKind::kSubscribe, process, 1, echoSerial_, call, "sync"));
        EXPECT_NE(forger.ReplyTo(process, call), 1);
        return serving_->Transport().KeptBytes();
    };
    auto flood = [&](std::uint64_t process, std::vector<std::size_t>* steps) {
        for (int i = 0; i < 30; ++i) {
            const std::string unique = name.substr(4) + std::to_string(1000 + i);
            forger.Send(servingId_, process,
                        Frame(FrameKind::kSubscribe, process, 1, echoSerial_, 0, unique));
        }
        if (steps != nullptr) steps->push_back(kept(process, 1));
        for (int i = 0; i < 30; ++i) {
            forger.Send(servingId_, process,
                        Frame(FrameKind::kArm, process, 1, echoSerial_, 0, std::string(4096, 'a')));
        }
        if (steps != nullptr) steps->push_back(kept(process, 2));
        forger.Send(servingId_, process, Announcement(process, 1000));
        // Over its share by now: a subscription asked for with a call is refused and told so.
        forger.Send(servingId_, process,
                    Frame(FrameKind::kSubscribe, process, 1, echoSerial_, 7, name));
        return forger.ReplyTo(process, 7);
    };
    const std::uint64_t first = 0x666f726700000000ull;
    std::vector<std::size_t> steps{before};
    EXPECT_EQ(flood(first, &steps), E_FAIL);
    steps.push_back(serving_->Transport().KeptBytes());
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_GE(steps[1] - steps[0], 30 * Nimbo::NodeCore::SubscriptionCost(name));
    EXPECT_GE(steps[2] - steps[1], 30 * (Nimbo::NodeCore::kNoticeCost + 4096));
    EXPECT_GE(steps[3] - steps[2], kShare / 8);  // proxies
    const std::size_t one = steps[3] - before;
    EXPECT_LE(one, kShare);
    EXPECT_GT(one, kShare - Nimbo::NodeCore::SubscriptionCost(name));
    // A name over the limit is refused whatever the budget.
    const std::uint64_t longName = first + 100;
    forger.Send(servingId_, longName,
                Frame(FrameKind::kSubscribe, longName, 1, echoSerial_, 9, name + "n"));
    EXPECT_EQ(forger.ReplyTo(longName, 9), E_FAIL);

    std::vector<std::uint64_t> forged{first};
    for (std::uint64_t i = 1; i < 2 * NatsTransport::kShareDivisor; ++i) {
        forged.push_back(first + i);
        EXPECT_EQ(flood(forged.back(), nullptr), E_FAIL);
        EXPECT_LE(serving_->Transport().KeptBytes(), kBudget);
        ASSERT_EQ(client->SendBinaryAndWait(echo, Bytes("again")), 5);
    }
    EXPECT_GT(serving_->Transport().KeptBytes(), kBudget - kShare);
    ASSERT_EQ(echo_->EmitBinary("tick", Bytes("t1")), S_OK);
    ASSERT_TRUE(client->WaitForCount(1));
    EXPECT_EQ(client->Texts(), Strings{"t1"});

    // On their own subjects, so that the goodbye comes before what follows.
    for (std::uint64_t process : forged) {
        forger.Send(servingId_, process, Frame(FrameKind::kBye, process, 0, 0, 0, ""));
    }
    forger.Send(servingId_, first, Frame(FrameKind::kSubscribe, first, 1, echoSerial_, 8, "x"));
    EXPECT_EQ(forger.ReplyTo(first, 8), E_FAIL);  // after its goodbye: ignored
    // What is left of them: one mark per process that said goodbye.
    EXPECT_TRUE(NatsTest::WaitFor([&] {
        return serving_->Transport().KeptBytes() <=
               before + forged.size() * NatsTransport::kTombstoneCost;
    })) << serving_->Transport().KeptBytes();
    EXPECT_EQ(Nimbo::NodeInternal::Core(*echo_)->CountSubscribedNames(), 1u);
    ASSERT_EQ(client->SendBinaryAndWait(echo, Bytes("after")), 5);
    ASSERT_EQ(echo_->EmitBinary("tick", Bytes("t2")), S_OK);
    ASSERT_TRUE(client->WaitForCount(2));

    // The real peer's own notice is still there: it comes when the client stops.
    const std::size_t seen = echo_->Deliveries().size();
    client->Stop();
    ASSERT_TRUE(echo_->WaitForCount(seen + 1));
    EXPECT_EQ(echo_->Texts().back(), "client gone");
}

// A subscription to another process with a name over the limit fails at once, and says why.
TEST_F(NatsBudgetThreadsTest, ASubscriptionNameOverTheLimitIsRefusedBeforeLeaving) {
    Peer calling(server_.Url(), system_);
    NodeId echo;
    RecordingNode* client = Caller(calling, echo);
    std::vector<std::string> texts;
    std::mutex mutex;
    Nimbo::PrivateServices::SetErrorListener(
        [&](const ZelUnicodeString& message, const ZelUnicodeString&) {
            std::lock_guard<std::mutex> hold(mutex);
            texts.push_back(message.str());
        });
    const std::string longest(NatsTransport::kMaxEventNameLength, 'e');
    EXPECT_EQ(client->Subscribe(echo, (longest + "e").c_str()), E_FAIL);
    EXPECT_EQ(client->Subscribe(echo, longest.c_str()), S_OK);
    Nimbo::PrivateServices::SetErrorListener(nullptr);
    EXPECT_EQ(texts, Strings{"Nimbo::Node::Subscribe() event name of <1025> bytes to node <echo> "
                             "is longer than the limit of <1024> bytes"});
}

// Processes that send as nodes never announced, until the budget is full, lock a new real
// process out only briefly: they are lost after a second of silence.
TEST_F(NatsBudgetThreadsTest, SilentForgedProcessesSoonMakeRoomForRealOnes) {
    Forger forger(server_.Url(), system_);
    const std::uint64_t first = 0x7175696500000000ull;
    const std::size_t each = NatsTransport::kProcessCost + NatsTransport::kProxyCost;
    const std::uint64_t count = kBudget / each + 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        forger.Send(servingId_, first + i,
                    Frame(FrameKind::kSend, first + i, 1, echoSerial_, 1, "hello"));
    }
    EXPECT_NE(forger.ReplyTo(first + count - 1, 1), 1);
    EXPECT_LE(serving_->Transport().KeptBytes(), kBudget);
    EXPECT_GT(serving_->Transport().KeptBytes(), kBudget - each);

    const auto flooded = std::chrono::steady_clock::now();
    Peer calling(server_.Url(), system_);
    NodeId echo;
    RecordingNode* client = Caller(calling, echo);
    EXPECT_TRUE(NatsTest::WaitFor([&] { return client->SendBinaryAndWait(echo, Bytes("in")) == 2; },
                                  std::chrono::seconds(5)));
    // Sooner than processes that announced themselves would be taken as lost.
    EXPECT_LT(std::chrono::steady_clock::now() - flooded, NatsTransport::kSilenceLimit);
    EXPECT_TRUE(NatsTest::WaitFor([&] { return serving_->Transport().KeptBytes() < kShare; }));
}

// Parts of large messages: each forged process reassembles one at a time, so that a real large
// message still finds room; what they began goes with them.
TEST_F(NatsBudgetThreadsTest, EachProcessReassemblesOneLargeMessageAtOnce) {
    Forger forger(server_.Url(), system_);
    const std::uint64_t first = 0x7061727400000000ull;
    const std::uint32_t total = 40 << 20;
    for (std::uint64_t process = first; process < first + 3; ++process) {
        for (std::uint64_t call = 1; call <= 3; ++call) {
            forger.Send(servingId_, process, FirstPart(process, call, total));
        }
    }
    forger.Send(servingId_, first, Frame(FrameKind::kSubscribe, first, 1, echoSerial_, 5, "sync"));
    ASSERT_NE(forger.ReplyTo(first, 5), 1);
    const std::size_t reassembling = serving_->Transport().ReassemblingBytes();
    EXPECT_GE(reassembling, 3u * total);
    EXPECT_LE(reassembling, 3 * NatsTransport::kMaxReassemblyPerProcess);

    Peer calling(server_.Url(), system_);
    NodeId echo;
    RecordingNode* client = Caller(calling, echo);
    EXPECT_EQ(client->SendBinaryAndWait(echo, Bytes(std::string(10 << 20, 'L'))), 10 << 20);

    for (std::uint64_t process = first; process < first + 3; ++process) {
        forger.Send(0, process, Frame(FrameKind::kBye, process, 0, 0, 0, ""));
    }
    EXPECT_TRUE(NatsTest::WaitFor([&] { return serving_->Transport().ReassemblingBytes() == 0; }));
}

}  // namespace
}  // namespace KernelTest

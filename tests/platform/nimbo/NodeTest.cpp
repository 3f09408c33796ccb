// Delivery and sending: order, one message at a time, waiting sends, stopping.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "NodeCore.h"
#include "NodeInternal.h"
#include "platform/nimbo/KernelTestNodes.h"

namespace KernelTest {
namespace {

using Nimbo::Channel;
using Nimbo::NodeId;

// Members are built in declaration order, so launcher_ is constructed from an already built
// context_ and destroyed before it.
class KernelNodeTest : public ::testing::Test {
protected:
    Nimbo::Context context_;
    Nimbo::NodesLauncher launcher_{context_};
};

TEST_F(KernelNodeTest, MessagesArriveInOrderOneAtATime) {
    RecordingNode* sender = LaunchNew(launcher_, "sender");
    // A slow reaction gives later messages every chance to overtake or overlap.
    RecordingNode* receiver = LaunchNew(launcher_, "receiver", [](const std::string&, Channel&) {
        std::this_thread::yield();
        return 0L;
    });
    Strings sent;
    // 500 sends through a receiver that yields in each delivery give reordering or concurrent
    // delivery many chances to show.
    for (int i = 0; i < 500; ++i) {
        sent.push_back(std::to_string(i));
        ASSERT_EQ(sender->SendBinary(IdOf(*receiver), Bytes(sent.back())), S_OK);
    }
    ASSERT_TRUE(receiver->WaitForCount(sent.size()));
    EXPECT_EQ(receiver->Texts(), sent);
    EXPECT_FALSE(receiver->overlapped);
}

TEST_F(KernelNodeTest, SendAndWaitToItselfFromItsOwnDeliveryIsInlineAndPassesResultsBack) {
    // The lambda reads self and node by reference when a message is delivered; both are set before
    // the driver sends anything.
    NodeId self;
    RecordingNode* node = nullptr;
    node = LaunchNew(launcher_, "loop", [&](const std::string& text, Channel&) -> long {
        if (text == "inner") return 7;
        // Queueing this would wait for our own thread forever.
        return node->SendBinaryAndWait(self, Bytes("inner")) + 1;
    });
    self = IdOf(*node);
    RecordingNode* driver = LaunchNew(launcher_, "driver");
    // The outer send runs on another thread so a send that deadlocks shows as a timeout instead of
    // hanging the test.
    auto outer = std::async(std::launch::async,
                            [&] { return driver->SendBinaryAndWait(self, Bytes("outer")); });
    ASSERT_EQ(outer.wait_for(kTimeout), std::future_status::ready);
    // The inner delivery returns 7 and the outer adds 1, giving 8.
    EXPECT_EQ(outer.get(), 8);
    EXPECT_EQ(node->Texts(), (Strings{"outer", "inner"}));
}

TEST_F(KernelNodeTest, SendingFailsToStoppedUnknownOrForeignTargetsAndFromStoppedSenders) {
    Nimbo::Context elsewhere;
    Nimbo::NodesLauncher foreignLauncher(elsewhere);
    const NodeId foreign = IdOf(*LaunchNew(foreignLauncher, "foreign"));
    RecordingNode* sender = LaunchNew(launcher_, "sender");
    RecordingNode* receiver = LaunchNew(launcher_, "receiver");
    const NodeId target = IdOf(*receiver);
    // A live node's status is nonzero; after Stop it reads 0.
    EXPECT_NE(target.GetStatus(), 0);
    receiver->Stop();
    EXPECT_EQ(target.GetStatus(), 0);

    // Three kinds of target: a stopped node, the default id and a node of another context. Each of
    // the four operations must return a negative code for each of them.
    for (const NodeId& to : {target, NodeId(), foreign}) {
        EXPECT_LT(sender->SendBinary(to, Bytes("x")), 0);
        EXPECT_LT(sender->SendBinaryAndWait(to, Bytes("x")), 0);
        EXPECT_LT(sender->SendBinaryOnDisconnection(to, Bytes("x")), 0);
        EXPECT_LT(sender->Subscribe(to, "x"), 0);
    }
    const NodeId senderId = IdOf(*sender);
    sender->Stop();
    // Once stopped, a sender cannot even send to its own id.
    EXPECT_LT(sender->SendBinary(senderId, Bytes("x")), 0);
    EXPECT_TRUE(context_.WaitUntilIdle(kTimeout));
    EXPECT_TRUE(receiver->Texts().empty());
}

TEST_F(KernelNodeTest, StopDropsQueuedMessagesAndReleasesTheirWaitingSenders) {
    std::promise<void> gate;
    RecordingNode* receiver = LaunchNew(launcher_, "receiver", Blocked(gate.get_future().share()));
    RecordingNode* sender = LaunchNew(launcher_, "sender");
    const NodeId target = IdOf(*receiver);
    ASSERT_EQ(sender->SendBinary(target, Bytes("first")), S_OK);
    // Once "first" is held in delivery, "queued" and "waited" must stay in the queue.
    ASSERT_TRUE(receiver->WaitForCount(1));  // blocked in its delivery
    ASSERT_EQ(sender->SendBinary(target, Bytes("queued")), S_OK);
    auto waiting = std::async(std::launch::async,
                              [&] { return sender->SendBinaryAndWait(target, Bytes("waited")); });
    // Stop waits for the delivery in progress, so it must run elsewhere while the gate is shut.
    auto stopped = std::async(std::launch::async, [&] { return receiver->Stop(); });
    ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
    // The waiting sender is released with E_FAIL while the gate is still shut, so Stop releases
    // senders before the blocked delivery ends.
    EXPECT_EQ(waiting.get(), E_FAIL);
    gate.set_value();
    ASSERT_EQ(stopped.wait_for(kTimeout), std::future_status::ready);
    // Only "first" was delivered; Stop dropped "queued" and "waited".
    EXPECT_EQ(receiver->Texts(), Strings{"first"});
    EXPECT_TRUE(context_.WaitUntilIdle(kTimeout));
}

TEST_F(KernelNodeTest, StopFromItsOwnDeliveryEndsDeliveryWhenTheMessageReturns) {
    RecordingNode* node = nullptr;
    node = LaunchNew(launcher_, "quitter", [&](const std::string& text, Channel&) {
        // The reaction returns the result of Stop itself.
        return text == "quit" ? node->Stop() : 0L;
    });
    RecordingNode* sender = LaunchNew(launcher_, "sender");
    // Its id is taken while it runs: once "quit" is delivered, it has none to give.
    const NodeId id = IdOf(*node);
    ASSERT_EQ(sender->SendBinary(id, Bytes("quit")), S_OK);
    // The result is ignored because both outcomes are allowed; either way "after" must never be
    // delivered.
    sender->SendBinary(id, Bytes("after"));  // queued behind "quit", or refused
    ASSERT_TRUE(context_.WaitUntilIdle(kTimeout));
    EXPECT_EQ(node->Texts(), Strings{"quit"});
}

TEST_F(KernelNodeTest, AThrowingOnBinaryIsReportedAndFailsTheWaitingSender) {
    Strings errors;
    // The listener captures errors by reference and stays installed process-wide, so it is reset
    // before the test ends.
    Nimbo::PrivateServices::SetErrorListener(
        [&](const ZelUnicodeString& message, const ZelUnicodeString& source) {
            errors.push_back(source.str() + ": " + message.str());
        });
    RecordingNode* thrower =
        LaunchNew(launcher_, "thrower",
                  [](const std::string&, Channel&) -> long { throw std::runtime_error("boom"); });
    RecordingNode* sender = LaunchNew(launcher_, "sender");
    EXPECT_EQ(sender->SendBinaryAndWait(IdOf(*thrower), Bytes("x")), E_FAIL);
    // A second failing send shows that the throwing node keeps receiving after an exception.
    EXPECT_EQ(sender->SendBinaryAndWait(IdOf(*thrower), Bytes("y")), E_FAIL);  // still serving
    Nimbo::PrivateServices::SetErrorListener(nullptr);
    // One report for each throw, in the format the kernel publishes.
    EXPECT_EQ(errors, Strings(2, "Nimbo: Nimbo::Node::OnBinary() of node <thrower> threw <boom>"));
}

TEST_F(KernelNodeTest, EmissionReachesSubscribersOfThatEmitterAndNameOnly) {
    RecordingNode* emitter = LaunchNew(launcher_, "emitter");
    // Both emitters share one name, so otherSource receiving nothing shows that subscriptions
    // follow the emitter's id, not its name.
    RecordingNode* otherEmitter = LaunchNew(launcher_, "emitter");
    RecordingNode* twice = LaunchNew(launcher_, "twice");
    RecordingNode* otherSource = LaunchNew(launcher_, "otherSource");
    RecordingNode* otherName = LaunchNew(launcher_, "otherName");
    RecordingNode* stopped = LaunchNew(launcher_, "stopped");
    ASSERT_EQ(twice->Subscribe(IdOf(*emitter), "tick"), S_OK);
    // Subscribing twice must still deliver t1 and t2 only once each.
    ASSERT_EQ(twice->Subscribe(IdOf(*emitter), "tick"), S_OK);  // still one subscription
    ASSERT_EQ(otherSource->Subscribe(IdOf(*otherEmitter), "tick"), S_OK);
    ASSERT_EQ(otherName->Subscribe(IdOf(*emitter), "tock"), S_OK);
    ASSERT_EQ(stopped->Subscribe(IdOf(*emitter), "tick"), S_OK);
    // The node stopped after subscribing, so the emissions below must skip it.
    stopped->Stop();
    ASSERT_EQ(emitter->EmitBinary("tick", Bytes("t1")), S_OK);
    ASSERT_EQ(emitter->EmitBinary("tick", Bytes("t2")), S_OK);
    ASSERT_TRUE(context_.WaitUntilIdle(kTimeout));
    EXPECT_EQ(twice->Texts(), (Strings{"t1", "t2"}));
    EXPECT_TRUE(otherSource->Texts().empty());
    EXPECT_TRUE(otherName->Texts().empty());
    EXPECT_TRUE(stopped->Texts().empty());
}

// An emitter forgets a subscriber that stopped, and a name none subscribes to any more, without
// waiting to emit under it; one that stops itself tells the emitters it subscribed to.
TEST_F(KernelNodeTest, AnEmitterForgetsSubscribersThatStoppedNamesAndAll) {
    RecordingNode* emitter = LaunchNew(launcher_, "emitter");
    RecordingNode* staying = LaunchNew(launcher_, "staying");
    const std::shared_ptr<Nimbo::NodeCore>& core = Nimbo::NodeInternal::Core(*emitter);
    ASSERT_EQ(staying->Subscribe(IdOf(*emitter), "tick"), S_OK);
    std::vector<RecordingNode*> passing;
    for (int i = 0; i < 50; ++i) {
        passing.push_back(LaunchNew(launcher_, "passing"));
        ASSERT_EQ(passing.back()->Subscribe(IdOf(*emitter), ("name " + std::to_string(i)).c_str()),
                  S_OK);
        ASSERT_EQ(passing.back()->Subscribe(IdOf(*emitter), "tick"), S_OK);
    }
    // 51 names: the 50 distinct "name i" plus the shared "tick".
    EXPECT_EQ(core->CountSubscribedNames(), 51u);
    for (RecordingNode* node : passing) node->Stop();
    // After the 50 passing nodes stop, only "tick" is left, kept by staying, and no emission was
    // needed to clear the rest.
    EXPECT_EQ(core->CountSubscribedNames(), 1u);
    ASSERT_EQ(emitter->EmitBinary("tick", Bytes("t")), S_OK);
    ASSERT_TRUE(context_.WaitUntilIdle(kTimeout));
    EXPECT_EQ(staying->Texts(), Strings{"t"});
    staying->Stop();
    // When staying stops, its "tick" goes too, so no name is left.
    EXPECT_EQ(core->CountSubscribedNames(), 0u);
    // A node that subscribes to itself and stops leaves nothing either.
    ASSERT_EQ(emitter->Subscribe(IdOf(*emitter), "self"), S_OK);
    EXPECT_EQ(core->CountSubscribedNames(), 1u);
    // The emitter is both subscriber and emitter here, and stopping it must still clear its own
    // entry.
    emitter->Stop();
    EXPECT_EQ(core->CountSubscribedNames(), 0u);
}

}  // namespace
}  // namespace KernelTest

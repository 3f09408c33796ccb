// Channels: answering the sender, what a ChannelId identifies, and disconnect notices, which
// arrive on the channel of their node's requests.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/nimbo/KernelTestNodes.h"

namespace KernelTest {
namespace {

using Nimbo::Channel;
using Nimbo::ChannelId;
using Nimbo::NodeId;

TEST(ChannelTest, AnAnswerOnTheChannelReachesTheSenderWithAChannelBack) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    // The server answers each text except "thanks" with "pong:" plus the text, and returns 0 on
    // "thanks" so the exchange ends; the client answers anything with "thanks", so the server gets
    // a second message only if the channel the client was handed leads back to the server.
    RecordingNode* server = LaunchNew(launcher, "server", [](const std::string& text, Channel& c) {
        return text == "thanks" ? 0L : c.AnswerBinary(Bytes("pong:" + text));
    });
    RecordingNode* client = LaunchNew(launcher, "client", [](const std::string&, Channel& c) {
        return c.AnswerBinary(Bytes("thanks"));
    });
    ASSERT_EQ(client->SendBinary(IdOf(*server), Bytes("ping")), S_OK);
    ASSERT_TRUE(context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(client->Texts(), Strings{"pong:ping"});
    EXPECT_EQ(server->Texts(), (Strings{"ping", "thanks"}));
    // Both server deliveries came from the client, so they arrive on one channel.
    EXPECT_EQ(server->Deliveries()[0].channel, server->Deliveries()[1].channel);
    // Each side has its own channel for the other: the client's channel from the server differs
    // from the server's channel from the client.
    EXPECT_NE(client->Deliveries()[0].channel, server->Deliveries()[0].channel);
}

TEST(ChannelTest, OneSenderAlwaysReachesATargetOnOneChannelIdTwoSendersOnTwo) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    RecordingNode* target = LaunchNew(launcher, "target");
    RecordingNode* first = LaunchNew(launcher, "first");
    RecordingNode* second = LaunchNew(launcher, "second");
    const NodeId to = IdOf(*target);
    // The subscription lets the emit on "news" reach the target, so all four ways of sending land
    // there.
    ASSERT_EQ(target->Subscribe(IdOf(*first), "news"), S_OK);
    // Every way one node reaches another.
    ASSERT_EQ(first->SendBinary(to, Bytes("a")), S_OK);
    ASSERT_EQ(first->SendBinaryAndWait(to, Bytes("b")), S_OK);
    ASSERT_EQ(first->EmitBinary("news", Bytes("c")), S_OK);
    ASSERT_EQ(second->SendBinary(to, Bytes("d")), S_OK);
    ASSERT_TRUE(target->WaitForCount(4));
    // Texts "a" to "c" come from first and "d" from second, so comparing with "d" sorts each
    // delivery's channel by its sender.
    std::set<ChannelId> fromFirst, fromSecond;
    for (const Delivery& delivery : target->Deliveries()) {
        (delivery.text < "d" ? fromFirst : fromSecond).insert(delivery.channel);
    }
    // One id per sender, whichever way it sent.
    ASSERT_EQ(fromFirst.size(), 1u);
    ASSERT_EQ(fromSecond.size(), 1u);
    const ChannelId a = *fromFirst.begin(), b = *fromSecond.begin();
    EXPECT_NE(a, b);
    // Exactly one of the two orderings holds, so std::set and other ordered containers keep the
    // two ids apart.
    EXPECT_NE(a < b, b < a);
}

TEST(ChannelTest, ArmedNoticeArrivesWhenItsNodeStopsOnTheChannelOfItsRequests) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    RecordingNode* server = LaunchNew(launcher, "server");
    RecordingNode* client = LaunchNew(launcher, "client");
    // The notice is armed before any request is sent, yet it still arrives on the channel the
    // request used.
    ASSERT_EQ(client->SendBinaryOnDisconnection(IdOf(*server), Bytes("bye")), S_OK);
    ASSERT_EQ(client->SendBinary(IdOf(*server), Bytes("request")), S_OK);
    ASSERT_TRUE(context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(server->Texts(), Strings{"request"});
    // Stopping the client fires the armed "bye" to the server.
    client->Stop();
    client->Stop();  // sends nothing more
    ASSERT_TRUE(context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(server->Texts(), (Strings{"request", "bye"}));
    EXPECT_EQ(server->Deliveries()[1].channel, server->Deliveries()[0].channel);
}

TEST(ChannelTest, ArmedNoticeArrivesWhenTheLauncherOfItsNodeIsDestroyed) {
    Nimbo::Context context;
    Nimbo::NodesLauncher serverLauncher(context);
    RecordingNode* server = LaunchNew(serverLauncher, "server");
    {
        // The inner scope ends with this launcher destroyed, which stops the client and fires its
        // notice, armed here after the request.
        Nimbo::NodesLauncher clientLauncher(context);
        RecordingNode* client = LaunchNew(clientLauncher, "client");
        ASSERT_EQ(client->SendBinary(IdOf(*server), Bytes("request")), S_OK);
        ASSERT_EQ(client->SendBinaryOnDisconnection(IdOf(*server), Bytes("bye")), S_OK);
    }
    // The client's context is the same, but the count is awaited because the launcher is already
    // gone.
    ASSERT_TRUE(server->WaitForCount(2));
    EXPECT_EQ(server->Texts(), (Strings{"request", "bye"}));
    EXPECT_EQ(server->Deliveries()[1].channel, server->Deliveries()[0].channel);
}

TEST(ChannelTest, WatchedNodeTellsItsWatcherWhenItStopsOnTheChannelFromIt) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    RecordingNode* server = LaunchNew(launcher, "server");
    RecordingNode* client = LaunchNew(launcher, "client");
    RecordingNode* gone = LaunchNew(launcher, "gone");
    const Nimbo::NodeId serverId = IdOf(*server);
    // The client and gone both watch the server.
    ASSERT_EQ(client->SendBinaryOnStopOf(serverId, Bytes("server went")), S_OK);
    ASSERT_EQ(gone->SendBinaryOnStopOf(serverId, Bytes("never")), S_OK);
    // Gone stops before the server, so its "never" is dropped rather than sent.
    gone->Stop();  // a watcher that went first hears nothing
    // This gives the client a channel from the server to compare the stop notice with.
    ASSERT_EQ(server->SendBinary(IdOf(*client), Bytes("answer")), S_OK);
    ASSERT_TRUE(context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(client->Texts(), Strings{"answer"});
    server->Stop();
    ASSERT_TRUE(context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(client->Texts(), (Strings{"answer", "server went"}));
    EXPECT_EQ(client->Deliveries()[1].channel, client->Deliveries()[0].channel);
    // A stopped node can no longer be watched.
    EXPECT_EQ(client->SendBinaryOnStopOf(serverId, Bytes("late")), E_FAIL);
    // The id still names the node after it stops; a default NodeId has an empty name.
    EXPECT_EQ(serverId.GetName(), "server");
    EXPECT_EQ(Nimbo::NodeId().GetName(), "");
}

}  // namespace
}  // namespace KernelTest

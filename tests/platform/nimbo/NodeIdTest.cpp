// NodeId as the console shows it: a printable id and the node's queue length.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "../../../src/platform/nimbo/src/ContextImpl.h"
#include "../../../src/platform/nimbo/src/NodeCore.h"
#include "../../../src/platform/nimbo/src/NodeInternal.h"
#include "platform/nimbo/KernelTestNodes.h"

namespace KernelTest {
namespace {

using Nimbo::NodeId;

bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST(NodeIdTest, PrintsTheSameIdForTheNodesWholeLifeAndNoOtherNodes) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    RecordingNode* first = LaunchNew(launcher, "same");
    RecordingNode* second = LaunchNew(launcher, "same");
    const NodeId id = IdOf(*first);
    const std::string printed = id.ToString();
    EXPECT_TRUE(IsDecimal(printed)) << printed;
    EXPECT_NE("0", printed);
    EXPECT_EQ(printed, NodeId(id).ToString());
    EXPECT_NE(printed, IdOf(*second).ToString());
    first->Stop();
    EXPECT_EQ(printed, id.ToString());  // gone, still named the same
    EXPECT_EQ("0", NodeId().ToString());
}

// A proxy prints its process and its number there, which a local id never looks like.
TEST(NodeIdTest, AProxyPrintsItsProcessAndItsNumberThere) {
    Nimbo::Context context;
    auto proxy =
        std::make_shared<Nimbo::NodeCore>(context.GetImpl(), "remote", 0x9f3c61e2a07b5d14ull, 7);
    const NodeId id = Nimbo::NodeInternal::MakeId(proxy);
    EXPECT_EQ("9f3c61e2a07b5d14.7", id.ToString());
    auto small = std::make_shared<Nimbo::NodeCore>(context.GetImpl(), "remote", 0x2a, 1234);
    EXPECT_EQ("000000000000002a.1234", Nimbo::NodeInternal::MakeId(small).ToString());

    EXPECT_EQ(0u, id.GetQueuedMessages());
    proxy->SetRemoteQueued(42);  // as its process last reported
    EXPECT_EQ(42u, id.GetQueuedMessages());
    proxy->Stop();
    EXPECT_EQ(0u, id.GetQueuedMessages());
}

TEST(NodeIdTest, CountsTheMessagesWaitingForTheNode) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    std::promise<void> gate;
    RecordingNode* sender = LaunchNew(launcher, "sender");
    RecordingNode* busy = LaunchNew(launcher, "busy", Blocked(gate.get_future().share()));
    const NodeId id = IdOf(*busy);
    EXPECT_EQ(0u, id.GetQueuedMessages());
    for (const char* text : {"a", "b", "c", "d"})
        ASSERT_EQ(S_OK, sender->SendBinary(id, Bytes(text)));
    ASSERT_TRUE(busy->WaitForCount(1));  // "a" is being delivered, the others wait
    EXPECT_EQ(3u, id.GetQueuedMessages());
    gate.set_value();
    ASSERT_TRUE(context.WaitUntilIdle(kTimeout));
    EXPECT_EQ(0u, id.GetQueuedMessages());
    EXPECT_EQ(0u, NodeId().GetQueuedMessages());
}

}  // namespace
}  // namespace KernelTest

// What a context knows of the system: its own nodes, the other processes' nodes, its process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "platform/nimbo/KernelTestNodes.h"
#include "platform/nimbo/NatsTestServer.h"

namespace KernelTest {
namespace {

using Nimbo::KnownNode;

// Keeps the order of the listing, so tests can check launch order as well as membership.
std::vector<std::string> Names(const std::vector<KnownNode>& nodes) {
    std::vector<std::string> names;
    for (const KnownNode& node : nodes) names.push_back(node.name.str());
    return names;
}

TEST(ContextTest, ListsItsRunningNodesInLaunchOrderAndDescribesItsProcess) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    std::promise<void> gate;
    // Busy's deliveries wait on the gate, so its queue fills while the test looks.
    RecordingNode* busy = LaunchNew(launcher, "busy", Blocked(gate.get_future().share()));
    RecordingNode* idle = LaunchNew(launcher, "idle");
    auto* callback = new RecordingCallbackNode("callback");
    ASSERT_TRUE(launcher.Launch(*callback));
    // The first of these is taken for delivery and held at the gate, so two stay queued.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(idle->SendBinary(IdOf(*busy), Bytes("m")), S_OK);
    ASSERT_TRUE(busy->WaitForCount(1));  // the first is being delivered, two are queued

    std::vector<KnownNode> nodes = context.ListNodes();
    ASSERT_EQ(Names(nodes), (Strings{"busy", "idle", "callback"}));
    EXPECT_EQ(nodes[0].id, IdOf(*busy));
    // Queued excludes the message being delivered: 3 sent, 1 in delivery, 2 queued.
    EXPECT_EQ(nodes[0].queued, 2u);
    EXPECT_EQ(nodes[1].queued, 0u);
    for (const KnownNode& node : nodes) {
        EXPECT_TRUE(node.local);
        EXPECT_EQ(node.process, 0u);
        // For a local node the serial, printed in decimal, is the whole id.
        EXPECT_EQ(std::to_string(node.serial), node.id.ToString());
    }
    EXPECT_LT(nodes[0].serial, nodes[1].serial);

    // The gate opens so busy can drain its queue before the context shuts down.
    gate.set_value();
    idle->Stop();
    // The stopped node leaves the listing; the others keep their order.
    EXPECT_EQ(Names(context.ListNodes()), (Strings{"busy", "callback"}));

    const Nimbo::ProcessInfo process = context.DescribeProcess();
    EXPECT_EQ(process.id, 0u);
    EXPECT_EQ(process.kernel, "in-process");
    EXPECT_EQ(process.pid, static_cast<long>(getpid()));
    char host[HOST_NAME_MAX + 1] = {};
    // One byte is kept back so the zeroed buffer stays NUL-terminated even if the name is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(process.host, host);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(process.started, now);
    EXPECT_GT(process.started, now - std::chrono::hours(24));
    // A fresh context reports the same start, so the time belongs to the process, not the context.
    EXPECT_EQ(Nimbo::Context().DescribeProcess().started, process.started);
}

// Two contexts on one server and system: two processes to the kernel.
class ContextListingThreadsTest : public ::testing::Test {
protected:
    struct Peer {
        Peer(const std::string& url, const std::string& system)
            : context(Nimbo::ContextSettings().SetUrl(url.c_str()).SetSystemName(system.c_str())) {}
        Nimbo::Context context;
        // Declared after context, so it is built after the context and destroyed before it.
        Nimbo::NodesLauncher launcher{context};
    };

    void SetUp() override { NATS_TEST_REQUIRE_SERVER(server_); }
    std::unique_ptr<Peer> NewPeer() { return std::make_unique<Peer>(server_.Url(), system_); }

    NatsTest::Server server_;
    const std::string system_ = NatsTest::UniqueSystem("listing");
};

TEST_F(ContextListingThreadsTest, ListsTheNodesOfOtherProcessesAfterItsOwnUntilTheyStop) {
    auto one = NewPeer();
    auto two = NewPeer();
    RecordingNode* mine = LaunchNew(one->launcher, "mine");
    RecordingNode* first = LaunchNew(two->launcher, "theirs");
    // Two nodes of one name; the listing keeps both.
    RecordingNode* second = LaunchNew(two->launcher, "theirs");
    const Nimbo::ProcessInfo here = one->context.DescribeProcess();
    const Nimbo::ProcessInfo there = two->context.DescribeProcess();
    EXPECT_EQ(here.kernel, "nats");
    ASSERT_NE(here.id, 0u);
    ASSERT_NE(there.id, 0u);
    ASSERT_NE(here.id, there.id);

    // Remote nodes show up some time after launch, so the count is polled.
    ASSERT_TRUE(NatsTest::WaitFor([&] { return one->context.ListNodes().size() == 3; }));
    const std::vector<KnownNode> nodes = one->context.ListNodes();
    // The local node comes first, then the other process's nodes in launch order.
    ASSERT_EQ(Names(nodes), (Strings{"mine", "theirs", "theirs"}));
    EXPECT_TRUE(nodes[0].local);
    EXPECT_EQ(nodes[0].process, here.id);
    EXPECT_EQ(nodes[0].id, IdOf(*mine));
    const std::vector<KnownNode> theirs = two->context.ListNodes();
    for (int i : {1, 2}) {
        EXPECT_FALSE(nodes[i].local);
        EXPECT_EQ(nodes[i].process, there.id);
        // The number the node has in its own process, which prints it so.
        const std::string number = theirs[static_cast<std::size_t>(i - 1)].id.ToString();
        EXPECT_EQ(std::to_string(nodes[i].serial), number);
        char prefix[24];
        // A remote id prints as the process id in 16 hex digits, a dot, then the node's number; 24
        // bytes hold those 17 characters and the NUL.
        std::snprintf(prefix, sizeof prefix, "%016llx.", static_cast<unsigned long long>(there.id));
        EXPECT_EQ(nodes[i].id.ToString(), prefix + number);
    }

    first->Stop();
    EXPECT_TRUE(NatsTest::WaitFor([&] { return one->context.ListNodes().size() == 2; }));
    // The survivor is second, whose id was the last entry before.
    EXPECT_EQ(one->context.ListNodes()[1].id.ToString(), nodes[2].id.ToString());
    second->Stop();
    EXPECT_TRUE(NatsTest::WaitFor([&] { return one->context.ListNodes().size() == 1; }));
}

}  // namespace
}  // namespace KernelTest

// The launcher: waiting for server nodes, stopping everything it owns, and the launches it
// refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

#include "platform/nimbo/KernelTestNodes.h"

namespace KernelTest {
namespace {

using Nimbo::NodeId;

TEST(NodesLauncherTest, WaitAllReturnsOnceEveryNodeStoppedWhileCallbackNodesKeepRunning) {
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    RecordingNode* first = LaunchNew(launcher, "server");
    RecordingNode* second = LaunchNew(launcher, "server");
    auto* callback = LaunchNew<RecordingCallbackNode>(launcher, "callback");
    auto waited = std::async(std::launch::async, [&] { return launcher.WaitAll(); });
    first->Stop();
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    second->Stop();
    ASSERT_EQ(waited.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(waited.get(), S_OK);
    EXPECT_EQ(callback->SendBinaryAndWait(IdOf(*callback), Bytes("still here")), S_OK);
    EXPECT_EQ(callback->Texts(), Strings{"still here"});
    EXPECT_FALSE(launcher.Launch(*first));  // a stopped node never runs again
}

TEST(NodesLauncherTest, DestroyingTheLauncherBreaksTwoNodesWaitingOnEachOther) {
    Nimbo::Context context;
    std::atomic<long> got[2] = {{1}, {1}};
    NodeId ids[2];
    RecordingNode* nodes[2];
    {
        Nimbo::NodesLauncher launcher(context);
        // Each asks the other and waits; each question queues behind the other's waiting
        // delivery, so neither ever answers.
        for (int n = 0; n < 2; ++n) {
            nodes[n] =
                LaunchNew(launcher, "node", [&, n](const std::string& text, Nimbo::Channel&) {
                    if (text == "start")
                        got[n] = nodes[n]->SendBinaryAndWait(ids[1 - n], Bytes("ask"));
                    return 0L;
                });
            ids[n] = IdOf(*nodes[n]);
        }
        for (int n = 0; n < 2; ++n) ASSERT_EQ(nodes[n]->SendBinary(ids[n], Bytes("start")), S_OK);
        ASSERT_TRUE(nodes[0]->WaitForCount(1));
        ASSERT_TRUE(nodes[1]->WaitForCount(1));
    }
    // Halting one fails the question queued to it; the released asker may still answer the
    // other before being halted in turn.
    EXPECT_TRUE(got[0] == E_FAIL || got[1] == E_FAIL) << got[0] << " " << got[1];
    for (const auto& result : got) EXPECT_TRUE(result == E_FAIL || result == S_OK) << result;
}

// Collects the published errors while it lives.
class PublishedErrors {
public:
    PublishedErrors() {
        Nimbo::PrivateServices::SetErrorListener(
            [this](const ZelUnicodeString& message, const ZelUnicodeString&) {
                std::lock_guard<std::mutex> hold(mutex_);
                texts_.push_back(message.str());
            });
    }
    ~PublishedErrors() { Nimbo::PrivateServices::SetErrorListener(nullptr); }
    Strings Texts() {
        std::lock_guard<std::mutex> hold(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    Strings texts_;
};

// Other processes know a node by its whole name, so no context launches a node whose name is
// longer than the limit; one at the limit runs and is found by it.
TEST(NodesLauncherTest, ANameLongerThanTheLimitIsNotLaunched) {
    PublishedErrors errors;
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    const std::string longest(Nimbo::kMaxNodeNameLength, 'n');
    RecordingNode* fits = LaunchNew(launcher, longest.c_str());
    Nimbo::NodePool pool;
    ASSERT_EQ(fits->Connect(longest.c_str(), pool), S_OK);
    NodeId found;
    ASSERT_EQ(pool.Select(found), S_OK);
    EXPECT_EQ(found.GetName().str(), longest);
    EXPECT_EQ(errors.Texts(), Strings{});

    auto* tooLong =
        new RecordingNode((longest + "\xc3\xa9").c_str());  // one character, two bytes more
    EXPECT_FALSE(launcher.Launch(*tooLong));
    EXPECT_EQ(tooLong->SelectMyself(found), E_FAIL);
    delete tooLong;
    EXPECT_EQ(errors.Texts(), Strings{"Nimbo::NodesLauncher::Launch() node name of <1026> bytes "
                                      "is longer than the limit of <1024> bytes"});
}

// A context reaches other processes through the transport of its URL's scheme; for a scheme no
// transport serves, every launch fails and says so.
TEST(NodesLauncherTest, AUrlOfAnUnknownSchemeFailsEveryLaunch) {
    PublishedErrors errors;
    Nimbo::Context context(
        Nimbo::ContextSettings().IgnoreEnvironment().SetUrl("Pigeon://coop:4222"));
    EXPECT_TRUE(context.ReachesOtherProcesses());
    Nimbo::NodesLauncher launcher(context);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto* node = new RecordingNode("lonely");
        EXPECT_FALSE(launcher.Launch(*node));
        delete node;
    }
    const std::string text =
        "Nimbo::NodesLauncher::Launch() knows no transport for URLs of scheme <pigeon>";
    EXPECT_EQ(errors.Texts(), (Strings{text, text}));
}

}  // namespace
}  // namespace KernelTest

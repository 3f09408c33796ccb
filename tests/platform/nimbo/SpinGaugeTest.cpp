// Polling before a wait: the gauge's choice, and that nodes whose waits outlast the poll stop
// burning the processor on it (a delivery thread sent to now and then, a SendBinaryAndWait to a
// slow target).
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "SpinGauge.h"
#include "platform/nimbo/KernelTestNodes.h"

namespace KernelTest {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Records `count` waits of `waited` each; whether the next wait polls.
bool PollsAfter(Nimbo::SpinGauge& gauge, int count, nanoseconds waited) {
    for (int i = 0; i < count; ++i) gauge.Record(waited);
    return gauge.Next() == microseconds(50);
}

TEST(SpinGaugeTest, PollsUntilNearlyEveryWaitOutlastsItAndAgainAfterOneItWouldHaveSaved) {
    Nimbo::SpinGauge gauge(microseconds(50));
    EXPECT_EQ(gauge.Next(), microseconds(50));
    EXPECT_TRUE(PollsAfter(gauge, 15, milliseconds(1)));
    EXPECT_FALSE(PollsAfter(gauge, 1, milliseconds(1)));
    EXPECT_FALSE(PollsAfter(gauge, 100, std::chrono::hours(1)));
    EXPECT_TRUE(PollsAfter(gauge, 1, microseconds(10)));
    // Waits just longer than the poll are missed all the same.
    EXPECT_FALSE(PollsAfter(gauge, 16, microseconds(60)));
    // A clock going back counts as no wait.
    EXPECT_TRUE(PollsAfter(gauge, 1, microseconds(-7)));
}

TEST(SpinGaugeTest, OneWaitInFourSavedKeepsPollingAndNoPollNeverPolls) {
    Nimbo::SpinGauge gauge(microseconds(50));
    for (int round = 0; round < 50; ++round) {
        EXPECT_TRUE(PollsAfter(gauge, 3, milliseconds(1))) << round;
        EXPECT_TRUE(PollsAfter(gauge, 1, microseconds(20))) << round;
    }
    Nimbo::SpinGauge none(microseconds(0));
    EXPECT_FALSE(PollsAfter(none, 1, nanoseconds(0)));
}

// The processor time the calling thread has used.
nanoseconds ThreadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

long long Micros(nanoseconds time) {
    return std::chrono::duration_cast<microseconds>(time).count();
}

// Messages 20 ms apart to a node that polls for 10 ms, then SendBinaryAndWait calls of 20 ms
// each: after the first few waits neither its delivery thread nor the waiting caller polls, where
// polling every time would burn half of each one's time.
TEST(KernelSpinTest, PollingStopsWhereWaitsOutlastIt) {
    constexpr int kMessages = 24;
    constexpr int kLearnt = 16;  // waits after which polling must have stopped
    const Nimbo::NodeSettings settings = Nimbo::NodeSettings().SetSpinTime(milliseconds(10));
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher(context);
    std::mutex mutex;
    std::vector<nanoseconds> deliveryCpu;  // the target's delivery thread's, at each message
    auto* target = new RecordingNode("target", settings);
    target->react = [&](const std::string& text, Nimbo::Channel&) {
        if (text == "slow") std::this_thread::sleep_for(milliseconds(20));
        std::lock_guard<std::mutex> hold(mutex);
        deliveryCpu.push_back(ThreadCpu());
        return 0L;
    };
    ASSERT_TRUE(launcher.Launch(*target));
    auto* sender = new RecordingNode("sender", settings);
    ASSERT_TRUE(launcher.Launch(*sender));
    const Nimbo::NodeId to = IdOf(*target);

    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(sender->SendBinary(to, Bytes("seldom")), S_OK);
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(target->WaitForCount(kMessages));
    {
        std::lock_guard<std::mutex> hold(mutex);
        ASSERT_EQ(deliveryCpu.size(), static_cast<std::size_t>(kMessages));
        EXPECT_LT(Micros(deliveryCpu[kMessages - 1] - deliveryCpu[kLearnt]), 4000);
    }

    nanoseconds callerCpu(0);
    for (int i = 0; i < kMessages; ++i) {
        const nanoseconds before = ThreadCpu();
        ASSERT_EQ(sender->SendBinaryAndWait(to, Bytes("slow")), 0);
        if (i > kLearnt) callerCpu += ThreadCpu() - before;
    }
    EXPECT_LT(Micros(callerCpu), 4000);
}

}  // namespace
}  // namespace KernelTest

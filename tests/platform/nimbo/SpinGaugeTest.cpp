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

// Each step: the wait recorded, then whether the next wait polls.
struct Step {
    nanoseconds waited;
    bool polls;
};

void Play(Nimbo::SpinGauge& gauge, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        gauge.Record(step.waited);
        EXPECT_EQ(gauge.Next(), step.polls ? microseconds(50) : microseconds(0))
            << "after a wait of " << step.waited.count() << " ns";
    }
}

TEST(SpinGaugeTest, PollsUntilThreeWaitsOutlastThePollAndAgainAfterThreeShortOnes) {
    Nimbo::SpinGauge gauge(microseconds(50));
    EXPECT_EQ(gauge.Next(), microseconds(50));
    Play(gauge, {{microseconds(10), true},
                 {milliseconds(1), true},  // a pause after a burst
                 {milliseconds(1), true},
                 {milliseconds(1), false}});
    for (int i = 0; i < 20; ++i) gauge.Record(milliseconds(1));
    Play(gauge, {{nanoseconds(0), false},
                 {microseconds(10), false},
                 {microseconds(-7), true}});  // a clock going back counts as no wait
}

TEST(SpinGaugeTest, AnyLongWaitCountsAsTwiceThePollAndNoPollNeverPolls) {
    Nimbo::SpinGauge gauge(microseconds(50));
    for (int i = 0; i < 20; ++i) gauge.Record(std::chrono::hours(1));
    // Had an hour counted in full, the average would take thousands of short waits to come down.
    Play(gauge, {{nanoseconds(0), false}, {nanoseconds(0), false}, {nanoseconds(0), true}});

    Nimbo::SpinGauge none(microseconds(0));
    none.Record(nanoseconds(0));
    EXPECT_EQ(none.Next(), microseconds(0));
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
    constexpr int kMessages = 12;
    constexpr int kLearnt = 5;  // waits after which polling must have stopped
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

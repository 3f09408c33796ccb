// The library over a cluster of three nats-servers: this program calls, two tarn_nats_peer
// processes serve, each given every server's URL; the servers they are connected to die under
// them while the calls go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Nimbo.h"
#include "Tarn/CallResult.h"
#include "Tarn/Commands.h"
#include "Tarn/Node.h"
#include "Tarn/Outcome.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "nats/NatsCluster.h"
#include "nats/NumberedCalls.h"
#include "nats/PeerProcess.h"
#include "platform/nimbo/NatsTestServer.h"
#include "platform/nimbo/src/ContextImpl.h"
#include "platform/nimbo/transports/nats/NatsTransport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each call's deadline; a call not ended this long after it will never end.
constexpr auto kDeadline = 2s;
constexpr auto kHung = kDeadline + 10s;
// Calls work again this soon after a server died.
constexpr auto kResume = 5s;

// One numbered call: when it began and ended, what it came to.
struct Record {
    long long number = 0;
    Clock::time_point begun, ended;
    bool ok = false;
    int pid = 0;
    std::string outcome;
    std::string fault;
};

// Calls "probe" on the pool in a loop from a thread of its own, one numbered call at a time, and
// keeps a record of each.
class CallLoop {
public:
    CallLoop(Tarn::Node& node, const char* pool) : node_(node), pool_(pool) {
        thread_ = std::thread([this] { Run(); });
    }
    ~CallLoop() { Stop(); }

    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Record> Records() {
        std::lock_guard<std::mutex> hold(mutex_);
        return records_;
    }
    // True once a call begun after `since` ended ok, answered by each of `pids`.
    bool ResumedSince(Clock::time_point since, const std::set<int>& pids) {
        std::set<int> answered;
        for (const Record& record : Records()) {
            if (record.begun >= since && record.ok) answered.insert(record.pid);
        }
        for (int pid : pids) {
            if (answered.count(pid) == 0) return false;
        }
        return true;
    }

private:
    void Run() {
        for (long long number = 1; !stop_.load(); ++number) {
            Record record;
            record.number = number;
            record.begun = Clock::now();
            const Tarn::Parameters p = NumberedCalls::Numbered(node_, number);
            std::future<Tarn::CallResult> call =
                node_.CallAsync(pool_, "probe", 1, p, p, p, kDeadline);
            if (call.wait_for(kHung) != std::future_status::ready) {
                record.fault = "call " + std::to_string(number) + " never ended";
                Keep(record);
                continue;
            }
            const Tarn::CallResult result = call.get();
            record.ended = Clock::now();
            record.ok = result.IsOk();
            record.outcome = result.GetOutcome().ToString().str();
            record.fault = NumberedCalls::Fault(result, number);
            if (const Tarn::Parameters* begin = result.Find()) begin->ReadInt32("pid", record.pid);
            Keep(record);
            if (!record.ok) std::this_thread::sleep_for(10ms);
        }
    }
    void Keep(const Record& record) {
        std::lock_guard<std::mutex> hold(mutex_);
        records_.push_back(record);
    }

    Tarn::Node& node_;
    const char* const pool_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Record> records_;
    std::thread thread_;
};

std::string ConnectionName(const std::string& system, std::uint64_t process) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(process));
    return "nimbo " + system + " " + hex;
}

// Runs under ThreadSanitizer too ("Threads"): the connection's callbacks (disconnected,
// reconnected) run on the NATS client's threads while this process calls from its own.
TEST(NatsClusterThreadsTest, CallsGoOnWhileTheServersOfTheCallerAndOfAServingProcessDie) {
    NatsTest::Cluster cluster;
    if (!cluster.Usable()) GTEST_SKIP() << "no nats-servers to make a cluster of";
    const std::string system = NatsTest::UniqueSystem("cluster");
    NatsTest::Peer first({"serve", "clustered"}, cluster.Urls(), system);
    NatsTest::Peer second({"serve", "clustered"}, cluster.Urls(), system);
    ASSERT_NE(first.WaitForLine("ready"), "") << first.Errors();
    ASSERT_NE(second.WaitForLine("ready"), "") << second.Errors();
    const std::set<int> serving = {first.Pid(), second.Pid()};

    Nimbo::Context context(
        Nimbo::ContextSettings().SetUrl(cluster.Urls().c_str()).SetSystemName(system.c_str()));
    Tarn::Commands commands(context);
    Tarn::Node* client = commands.GetPool("client").CreateCallbackNode();
    ASSERT_NE(client, nullptr);
    const std::string ours =
        ConnectionName(system, context.GetImpl().GetTransport()->GetProcessId());

    CallLoop loop(*client, "clustered");
    ASSERT_TRUE(NatsTest::WaitFor([&] { return loop.ResumedSince(Clock::time_point(), serving); },
                                  kResume));

    // A server of serving processes but not of the caller; the caller's when there is none.
    auto servingOnly = [&](int callers) {
        for (std::size_t i = 0; i < cluster.Size(); ++i) {
            if (static_cast<int>(i) == callers || !cluster.Running(i)) continue;
            if (cluster.Monitor(i, "/connz?limit=1000").find("nimbo " + system + " ") !=
                std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return callers;
    };

    std::vector<Clock::time_point> kills;
    auto kill = [&](int server, const char* whose) {
        SCOPED_TRACE(std::string("killed the server of ") + whose);
        ASSERT_GE(server, 0);
        const Clock::time_point at = Clock::now();
        kills.push_back(at);
        cluster.Stop(static_cast<std::size_t>(server));
        EXPECT_TRUE(NatsTest::WaitFor([&] { return loop.ResumedSince(at, serving); }, kResume))
            << "no call answered by each serving process within " << kResume.count()
            << " s of the kill";
        std::printf(
            "killed the server of %s: calls answered by both serving processes after %d ms\n",
            whose,
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count()));
        // Back for the next round, routed to the others again.
        ASSERT_TRUE(cluster.Start(static_cast<std::size_t>(server)));
        ASSERT_TRUE(NatsTest::WaitFor([&] { return cluster.FullyRouted(); }));
        // Some calls of the new round's own.
        std::this_thread::sleep_for(500ms);
    };
    kill(cluster.ServerOf(ours), "the caller");
    const int callers = cluster.ServerOf(ours);
    kill(servingOnly(callers), "a serving process");
    kill(cluster.ServerOf(ours), "the caller");
    loop.Stop();

    // Every call ended: ok with its own three answers, or failed with a reason; and failures
    // only follow a kill.
    const std::vector<Record> records = loop.Records();
    std::map<std::string, int> failures;
    int ok = 0;
    for (const Record& record : records) {
        EXPECT_EQ(record.fault, "");
        if (record.ok) {
            ++ok;
            EXPECT_EQ(serving.count(record.pid), 1u) << "call " << record.number;
            continue;
        }
        ++failures[record.outcome];
        bool afterKill = false;
        for (Clock::time_point at : kills) {
            afterKill = afterKill || (record.ended >= at && record.begun < at + kResume);
        }
        EXPECT_TRUE(afterKill) << "call " << record.number
                               << " failed far from any kill: " << record.outcome;
    }
    std::printf("%d calls: %d ok\n", static_cast<int>(records.size()), ok);
    for (const auto& failure : failures)
        std::printf("%6d %s\n", failure.second, failure.first.c_str());
    EXPECT_GT(ok, 100);
    first.Kill();
    second.Kill();
}

// A process given several servers connects to one that accepts, whichever the list names first.
TEST(NatsClusterTest, AServerListIsTriedUntilOneAccepts) {
    NatsTest::Server server(true);
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string system = NatsTest::UniqueSystem("listed");
    const std::string dead = "nats://127.0.0.1:" + std::to_string(NatsTest::FreePort());
    NatsTest::Peer serving({"serve", "listed"}, dead + "," + server.Url(), system);
    ASSERT_NE(serving.WaitForLine("ready"), "") << serving.Errors();

    Nimbo::Context context(Nimbo::ContextSettings()
                               .SetUrl((server.Url() + " , " + dead + ",").c_str())
                               .SetSystemName(system.c_str()));
    Tarn::Commands commands(context);
    Tarn::Node* client = commands.GetPool("client").CreateCallbackNode();
    ASSERT_NE(client, nullptr);
    const Tarn::Parameters p = NumberedCalls::Numbered(*client, 7);
    Tarn::CallResult result;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        result = client->Call("listed", "probe", 1, p, p, p, kDeadline);
        return result.IsOk();
    })) << result.GetOutcome().ToString();
    EXPECT_EQ(NumberedCalls::Fault(result, 7), "");
}

}  // namespace

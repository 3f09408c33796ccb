// What a serving node counts of the calls it serves: per command version, calls by outcome, bytes
// and times; calls to commands it does not serve in one row, whatever their names; calls ended
// on arrival or by their caller going; the switch; and the histograms' buckets and quantiles.
#include "protocol/ProtocolTesting.h"
#include "protocol/Statistics.h"

namespace Tarn::Testing {
namespace {

using namespace std::chrono_literals;

constexpr double kMicrosecond = 1e-6;

// A few durations at and around the bounds, and the quantiles of known spreads.
TEST(LatencyHistogramTest, BucketsByUpperBoundAndQuantilesInterpolatedInsideTheirBucket) {
    const auto& bounds = HistogramSnapshot::kBounds;
    EXPECT_DOUBLE_EQ(bounds.front(), 5 * kMicrosecond);
    EXPECT_DOUBLE_EQ(bounds.back(), 10.0);
    EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end()));

    LatencyHistogram edges;
    for (auto duration : {0ns, -3ns, 5000ns, 5001ns, 10000ns, std::chrono::nanoseconds(20s)}) {
        edges.Record(duration);
    }
    HistogramSnapshot snapshot = edges.Snapshot();
    EXPECT_EQ(snapshot.count, 6u);
    EXPECT_EQ(snapshot.cumulative[0], 3u);  // a bound holds what equals it; less than 0 is 0
    EXPECT_EQ(snapshot.cumulative[1], 5u);
    EXPECT_EQ(snapshot.cumulative.back(), 5u);  // 20 s is above every bound
    EXPECT_DOUBLE_EQ(snapshot.sumSeconds, 20.000020001);

    EXPECT_EQ(LatencyHistogram().Snapshot().Quantile(0.5), 0.0);
    LatencyHistogram narrow;  // 100 times 7 us: all in (5 us, 10 us]
    for (int i = 0; i < 100; ++i) narrow.Record(7us);
    snapshot = narrow.Snapshot();
    EXPECT_NEAR(snapshot.Quantile(0.5), 7.5 * kMicrosecond, 1e-12);
    EXPECT_NEAR(snapshot.Quantile(0.9), 9.5 * kMicrosecond, 1e-12);
    EXPECT_NEAR(snapshot.Quantile(0.99), 9.95 * kMicrosecond, 1e-12);
    EXPECT_NEAR(snapshot.Quantile(0), 5 * kMicrosecond, 1e-12);
    LatencyHistogram split;  // half at 3 us, half at 30 us, in (25 us, 50 us]
    for (int i = 0; i < 50; ++i) {
        split.Record(3us);
        split.Record(30us);
    }
    snapshot = split.Snapshot();
    EXPECT_NEAR(snapshot.Quantile(0.5), 5 * kMicrosecond, 1e-12);
    EXPECT_NEAR(snapshot.Quantile(0.9), 45 * kMicrosecond, 1e-12);
    EXPECT_NEAR(snapshot.Quantile(1), 50 * kMicrosecond, 1e-12);
    LatencyHistogram slow;
    slow.Record(30s);
    EXPECT_DOUBLE_EQ(slow.Snapshot().Quantile(0.5), 10.0);  // the last bound, not beyond
}

class StatisticsTest : public ProtocolTest {
protected:
    // The rows of `node` by "<command>/<version>".
    static std::map<std::string, CommandStatistics> Rows(Node& node) {
        std::map<std::string, CommandStatistics> rows;
        for (CommandStatistics& row : NodeInternal::Impl(node).GetEndpoint().GetStatistics()) {
            rows[row.command.str() + "/" + std::to_string(row.version)] = row;
        }
        return rows;
    }
    // "<started> <status>=<count>... in flight <n>", the statuses counted only.
    static std::string Counts(const CommandStatistics& row) {
        std::string text = std::to_string(row.started);
        for (std::size_t i = 0; i < row.ended.size(); ++i) {
            if (row.ended[i] == 0) continue;
            text += std::string(" ") + Outcome::StatusName(static_cast<CallStatus>(i)) + "=" +
                    std::to_string(row.ended[i]);
        }
        return text + " in flight " + std::to_string(row.inFlight);
    }
    // The counts of each phase's histogram, "begin/send/end".
    static std::string PhaseCounts(const CommandStatistics& row) {
        return std::to_string(row.phases[0].count) + "/" + std::to_string(row.phases[1].count) +
               "/" + std::to_string(row.phases[2].count);
    }
};

// Each call ends in its row with its outcome, and in the row's call histogram; a phase counts
// when it ran or was refused. Calls of commands or versions the node does not serve, under any
// name, share the one row "" version 0.
TEST_F(StatisticsTest, EachOutcomeCountsInItsCommandsRowAndUnknownCallsShareOne) {
    ScriptedCommand* echo = Serve("echo");
    echo->onBegin = [](Parameters& p, Channel& channel) { return channel.Answer(p); };
    ScriptedCommand* strict = Serve("strict");
    strict->beginDefaults = new Parameters(Numbered(0));  // "n" must be an int32
    ScriptedCommand* grumpy = Serve("grumpy");
    grumpy->onCommand = [](Parameters&, Channel&) { return E_INVALIDARG; };
    Node* server = NewServer();
    Node* client = NewClient();
    const Parameters empty = Bag();
    auto call = [&](const char* command, int version, const Parameters& begin) {
        return client->Call("server", command, version, begin, empty, empty, 5s)
            .GetOutcome()
            .GetStatus();
    };
    Parameters wrong = Bag();
    wrong.WriteString("n", "one");

    for (int i = 0; i < 5; ++i) EXPECT_EQ(call("echo", 1, Numbered(i)), CallStatus::Ok);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("strict", 1, wrong), CallStatus::Refused);
    EXPECT_EQ(call("strict", 1, Numbered(1)), CallStatus::Ok);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("grumpy", 1, empty), CallStatus::Failed);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(call(("ghost" + std::to_string(i)).c_str(), i, empty), CallStatus::Unknown);
        EXPECT_EQ(call("echo", 2 + i, empty), CallStatus::Unknown);
    }
    ASSERT_TRUE(Idle());

    std::map<std::string, CommandStatistics> rows = Rows(*server);
    Strings keys;
    for (const auto& row : rows) keys.push_back(row.first);
    EXPECT_EQ(keys, (Strings{"/0", "echo/1", "grumpy/1", "strict/1"}));
    EXPECT_TRUE(rows["/0"].IsUnknown());
    EXPECT_EQ(Counts(rows["echo/1"]), "5 ok=5 in flight 0");
    EXPECT_EQ(Counts(rows["strict/1"]), "4 ok=1 refused=3 in flight 0");
    EXPECT_EQ(Counts(rows["grumpy/1"]), "2 failed=2 in flight 0");
    EXPECT_EQ(Counts(rows["/0"]), "40 unknown=40 in flight 0");
    EXPECT_EQ(PhaseCounts(rows["echo/1"]), "5/5/5");
    EXPECT_EQ(PhaseCounts(rows["strict/1"]), "4/1/1");  // a refused begin ends its call
    EXPECT_EQ(PhaseCounts(rows["/0"]), "0/0/0");
    for (const auto& [key, row] : rows) {
        SCOPED_TRACE(key);
        EXPECT_EQ(row.calls.count, row.EndedInAll());
        EXPECT_GT(row.calls.sumSeconds, 0.0);
        EXPECT_GT(row.calls.Quantile(0.5), 0.0);
        EXPECT_LE(row.calls.Quantile(0.5), row.calls.Quantile(0.99));
        EXPECT_GT(row.bytesReceived, 0u);
    }
    EXPECT_GT(rows["echo/1"].bytesAnswered, 0u);
    EXPECT_EQ(rows["grumpy/1"].bytesAnswered, 0u);  // a revoke is no answer
    EXPECT_TRUE(Rows(*client).empty());             // it served nothing
}

// A call whose deadline passed before it arrived ends on arrival, in its command's row or the
// unknown calls' row; calls whose caller went away end unavailable, and a late phase of one
// counts nowhere. Bytes are those of the messages, as sent and received.
TEST_F(StatisticsTest, CallsEndedOnArrivalOrByTheirCallerGoingCountAsTheyEnd) {
    ScriptedCommand* echo = Serve("echo");
    echo->onBegin = [this](Parameters&, Channel& channel) { return channel.Answer(Numbered(1)); };
    Serve("slow");
    Node* server = NewServer();
    RawNode* raw = NewRaw("raw");
    const Nimbo::NodeId target = raw->Find("server");
    std::size_t sent = 0;
    auto send = [&](const Parameters& message) {
        const Nimbo::Binary bytes = message.ToBinary();
        sent += bytes.GetSize();
        raw->SendBinary(target, bytes);
    };
    Parameters whole = RequestMessage("echo", "{e1}", "beginParameters");
    whole.WriteUint8("endParameters", 1);
    send(whole);
    for (const char* command : {"echo", "nothing"}) {
        Parameters late = RequestMessage(command, command, "beginParameters");
        late.WriteInt64("timeout", 0);
        send(late);
    }
    ASSERT_TRUE(Idle());
    std::size_t answered = 0;
    for (const Nimbo::Binary& bytes : raw->received.All()) {
        signed char revoke = 0;
        if (Decode(bytes).ReadInt8("revoke", revoke) < 0) answered += bytes.GetSize();
    }
    std::map<std::string, CommandStatistics> rows = Rows(*server);
    EXPECT_EQ(Counts(rows["echo/1"]), "2 ok=1 deadline exceeded=1 in flight 0");
    EXPECT_EQ(PhaseCounts(rows["echo/1"]), "1/0/1");
    EXPECT_EQ(rows["echo/1"].calls.count, 2u);
    EXPECT_EQ(rows["echo/1"].bytesAnswered, answered);
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(Counts(rows["/0"]), "1 deadline exceeded=1 in flight 0");
    EXPECT_EQ(rows["echo/1"].bytesReceived + rows["/0"].bytesReceived, sent);

    send(RequestMessage("slow", "{s1}", "beginParameters"));
    send(RequestMessage("slow", "{s2}", "beginParameters"));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Counts(Rows(*server)["slow/1"]), "2 in flight 2");
    Parameters notice = Bag();  // the caller's connection broke
    notice.WriteInt8("disconnect", 0);
    notice.WriteUint8("protocol", 1);
    raw->SendBinary(target, notice.ToBinary());
    ASSERT_TRUE(Idle());
    send(RequestMessage("slow", "{s1}", "endParameters"));  // refused: its call has ended
    ASSERT_TRUE(Idle());
    rows = Rows(*server);
    EXPECT_EQ(Counts(rows["slow/1"]), "2 unavailable=2 in flight 0");
    EXPECT_EQ(rows["slow/1"].calls.count, 2u);
}

// Restores the switch as it was.
struct SwitchRestorer {
    bool was = Statistics::Enabled();
    ~SwitchRestorer() { Statistics::SetEnabled(was); }
};

// A call counts, start to end, as the switch stood when it began.
TEST_F(StatisticsTest, ACallCountsAsTheSwitchStoodWhenItBegan) {
    SwitchRestorer restorer;
    Serve("echo");
    Node* server = NewServer();
    Node* client = NewClient();
    const Parameters empty = Bag();
    Statistics::SetEnabled(true);
    IterativeRequest counted = client->CreateIterativeRequest(
        Target(*client), "echo", 1, Node::Callable([](const Parameters&) { return 0L; }));
    ASSERT_EQ(counted.BeginAndWait(empty), S_OK);
    Statistics::SetEnabled(false);
    EXPECT_TRUE(client->Call("server", "echo", 1, empty, empty, empty, 5s).IsOk());
    EXPECT_EQ(client->Call("server", "other", 1, empty, empty, empty, 5s).GetOutcome().GetStatus(),
              CallStatus::Unknown);
    ASSERT_EQ(counted.End(empty), S_OK);
    Outcome outcome;
    ASSERT_TRUE(counted.Wait(kTimeout, &outcome));
    EXPECT_TRUE(outcome.IsOk());
    ASSERT_TRUE(Idle());

    std::map<std::string, CommandStatistics> rows = Rows(*server);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(Counts(rows["echo/1"]), "1 ok=1 in flight 0");
    EXPECT_EQ(PhaseCounts(rows["echo/1"]), "1/0/1");
}

using StatisticsThreadsTest = StatisticsTest;

// Clients on several threads call two server nodes at once, ok, failing and unknown calls mixed,
// while another thread copies the rows out: every copy is coherent, and the counts at the end are
// exact.
TEST_F(StatisticsThreadsTest, CountsStayExactUnderConcurrentCallsAndSnapshots) {
    constexpr int kClients = 6;
    constexpr int kCallsPerClient = 300;
    ScriptedCommand* echo = Serve("echo");
    echo->onBegin = [](Parameters& p, Channel& channel) { return channel.Answer(p); };
    ScriptedCommand* grumpy = Serve("grumpy");
    grumpy->onBegin = [](Parameters&, Channel&) { return E_FAIL; };
    const std::vector<Node*> servers = {NewServer(), NewServer()};
    std::vector<Node*> clients;
    for (int k = 0; k < kClients; ++k) clients.push_back(NewClient());

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        std::map<std::string, std::uint64_t> lastStarted;
        while (!done.load()) {
            for (Node* server : servers) {
                for (const auto& [key, row] : Rows(*server)) {
                    const std::uint64_t ended = row.EndedInAll();
                    if (ended > row.started || row.inFlight != row.started - ended ||
                        row.calls.count < ended) {
                        ++wrong;
                    }
                    std::uint64_t& last = lastStarted[key + std::to_string(server == servers[0])];
                    if (row.started < last) ++wrong;
                    last = row.started;
                }
            }
            std::this_thread::yield();
        }
    });
    auto play = [&](int k) {
        const Parameters empty = Bag();
        for (int i = 0; i < kCallsPerClient; ++i) {
            const char* command = i % 3 == 0 ? "echo" : i % 3 == 1 ? "grumpy" : "ghost";
            const CallStatus expected = i % 3 == 0   ? CallStatus::Ok
                                        : i % 3 == 1 ? CallStatus::Failed
                                                     : CallStatus::Unknown;
            const CallResult result =
                clients[k]->Call("server", command, 1, Numbered(i), empty, empty, kTimeout);
            if (result.GetOutcome().GetStatus() != expected) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < kClients; ++k) threads.emplace_back(play, k);
    for (std::thread& thread : threads) thread.join();
    done.store(true);
    reader.join();
    ASSERT_TRUE(Idle());

    EXPECT_EQ(wrong.load(), 0);
    std::map<std::string, CommandStatistics> total;
    for (Node* server : servers) {
        for (const auto& [key, row] : Rows(*server)) {
            CommandStatistics& sum = total[key];
            sum.started += row.started;
            for (std::size_t i = 0; i < row.ended.size(); ++i) sum.ended[i] += row.ended[i];
            sum.inFlight += row.inFlight;
            sum.calls.count += row.calls.count;
        }
    }
    const std::uint64_t each = kClients * kCallsPerClient / 3;
    const std::string counts = std::to_string(each);
    EXPECT_EQ(Counts(total["echo/1"]), counts + " ok=" + counts + " in flight 0");
    EXPECT_EQ(Counts(total["grumpy/1"]), counts + " failed=" + counts + " in flight 0");
    EXPECT_EQ(Counts(total["/0"]), counts + " unknown=" + counts + " in flight 0");
    EXPECT_EQ(total.size(), 3u);
    for (const auto& [key, row] : total) EXPECT_EQ(row.calls.count, each) << key;
}

}  // namespace
}  // namespace Tarn::Testing

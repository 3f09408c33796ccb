// Reading another process's getStatistics answer within bounds, and the rows of the system summed
// per pool, command and version as the web console shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "console/Console.h"
#include "parameters/ParametersImpl.h"
#include "protocol/LatencyHistogram.h"

namespace {

using json = nlohmann::json;

std::vector<double> Bounds() {
    const auto& bounds = Tarn::HistogramSnapshot::kBounds;
    return std::vector<double>(bounds.begin(), bounds.end());
}

class StatisticsTest : public ::testing::Test {
protected:
    // An answer of getStatistics with the process record; its rows are added by Record.
    Tarn::Parameters Answer() {
        Tarn::Parameters answer = commands_.CreateParameters();
        Tarn::Parameters process = commands_.CreateParameters();
        process.WriteString("host", "far");
        process.WriteInt64("pid", 4321);
        process.WriteString("version", "9.9");
        answer.WriteParameters("process", process);
        answer.WriteObjectArray("statistics", "Parameters", {});
        return answer;
    }
    // A record of node `node` for (pool, command) version 1: `ok` calls ended ok and `failed`
    // ended failed, every one in the bucket `bucket`.
    Tarn::Parameters& Record(Tarn::Parameters& answer, const std::string& node,
                             const std::string& command, unsigned long long ok,
                             unsigned long long failed, std::size_t bucket) {
        Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(answer);
        auto& elements = *impl.GetOrCreateObjectArray("statistics", {});
        elements.push_back(impl.NewParameters("Parameters"));
        Tarn::Parameters& record = *elements.back();
        record.WriteString("node", node);
        record.WriteString("name", "Main");
        record.WriteString("pool", "Main");
        record.WriteString("command", command);
        record.WriteInt32("version", 1);
        record.WriteUint64("started", ok + failed);
        record.WriteUint64Array("ended",
                                std::vector<unsigned long long>{ok, 0, 0, 0, failed, 0, 0});
        record.WriteUint64("inFlight", 0);
        record.WriteDoubleArray("bounds", Bounds());
        std::vector<unsigned long long> calls(TarnJson::kStatisticsBuckets, 0);
        calls[bucket] = ok + failed;
        record.WriteUint64Array("calls", calls);
        record.WriteDouble("p99", Tarn::HistogramSnapshot::kBounds[bucket]);
        return record;
    }

    Tarn::Commands commands_;
};

TEST_F(StatisticsTest, AnAnswerIsReadWithinBoundsAndALiarSpoilsOnlyItsOwnRows) {
    Tarn::Parameters answer = Answer();
    Record(answer, "3", "distance", 5, 2, 4);
    // Rows that cannot be read: an id that is not a node number, counts of statuses missing.
    Record(answer, "../x", "distance", 1, 0, 0);
    Record(answer, "4", "short", 1, 0, 0).WriteUint64Array("ended", {1, 2});
    // Readable, but with a text too long, other bounds (no buckets then) and a latency that is
    // not a number.
    Tarn::Parameters& odd = Record(answer, "5", std::string(5000, 'c'), 1, 0, 0);
    odd.WriteDoubleArray("bounds", std::vector<double>{1, 2});
    odd.WriteDouble("p99", std::numeric_limits<double>::quiet_NaN());

    json entry = {{"process", "00000000000000ab"}, {"self", false}};
    TarnJson::ReadStatisticsAnswer(answer, entry);
    EXPECT_EQ(entry["host"], "far");
    EXPECT_EQ(entry["pid"], 4321);
    EXPECT_EQ(entry["incomplete"], true);
    ASSERT_EQ(entry["rows"].size(), 2u) << entry;
    const json& row = entry["rows"][0];
    EXPECT_EQ(row["node"], "00000000000000ab.3");
    EXPECT_EQ(row["command"], "distance");
    EXPECT_EQ(row["started"], 7);
    EXPECT_EQ(row["errors"], 2);
    EXPECT_EQ(row["ended"], json({5, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(row["calls"][4], 7);
    const json& cut = entry["rows"][1];
    EXPECT_EQ(cut["command"].get<std::string>().size(), TarnJson::kSurveyMaxText);
    EXPECT_TRUE(cut["calls"].is_null());
    EXPECT_EQ(cut["p99"], 0.0);

    // However many records a process sends, a survey keeps a bounded number.
    Tarn::Parameters flood = Answer();
    for (std::size_t i = 0; i < TarnJson::kStatisticsMaxRows + 10; ++i) {
        Record(flood, std::to_string(i), "c", 1, 0, 0);
    }
    json flooded = {{"process", "00000000000000cd"}};
    TarnJson::ReadStatisticsAnswer(flood, flooded);
    EXPECT_EQ(flooded["rows"].size(), TarnJson::kStatisticsMaxRows);
    EXPECT_EQ(flooded["incomplete"], true);
}

TEST_F(StatisticsTest, RowsAreSummedPerCommandAcrossNodesAndProcesses) {
    // Two processes serve distance: 90 fast calls in one, 10 slow ones (2 failing) in the other;
    // the second also has the unknown commands' row.
    Tarn::Parameters first = Answer();
    Record(first, "1", "distance", 90, 0, 2);
    Tarn::Parameters second = Answer();
    Record(second, "7", "distance", 8, 2, 12);
    Record(second, "7", "", 0, 0, 0).WriteInt32("version", 0);
    json processes = json::array({{{"process", "a"}}, {{"process", "b"}}});
    TarnJson::ReadStatisticsAnswer(first, processes[0]);
    TarnJson::ReadStatisticsAnswer(second, processes[1]);
    // A row from a process whose bounds differ raises the quantiles to its own.
    processes.push_back({{"process", "c"},
                         {"rows",
                          {{{"node", "c.1"},
                            {"pool", "Main"},
                            {"command", "pathLength"},
                            {"version", 1},
                            {"started", 1},
                            {"ended", {1, 0, 0, 0, 0, 0, 0}},
                            {"calls", nullptr},
                            {"p99", 2.5}}}}});

    json commands = TarnJson::SummarizeStatistics(processes);
    ASSERT_EQ(commands.size(), 3u) << commands;
    EXPECT_EQ(commands[0]["command"], "");  // the unknown commands' row sorts first
    const json& distance = commands[1];
    EXPECT_EQ(distance["command"], "distance");
    EXPECT_EQ(distance["nodes"], 2);
    EXPECT_EQ(distance["started"], 100);
    EXPECT_EQ(distance["errors"], 2);
    EXPECT_EQ(distance["ended"], json({98, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(distance["processes"], json({{"a", 90}, {"b", 10}}));
    // p50 among the fast calls, p99 among the slow: from the buckets added up, not either node's.
    const auto& bounds = Tarn::HistogramSnapshot::kBounds;
    EXPECT_GT(distance["p50"].get<double>(), bounds[1]);
    EXPECT_LE(distance["p50"].get<double>(), bounds[2]);
    EXPECT_GT(distance["p99"].get<double>(), bounds[11]);
    EXPECT_LE(distance["p99"].get<double>(), bounds[12]);
    EXPECT_EQ(commands[2]["p99"], 2.5);
}

}  // namespace

namespace {

// getStatistics served in-process by the client's own pool: it answers what `make` gives.
struct CannedStatistics : Tarn::CommandInterface {
    explicit CannedStatistics(std::function<Tarn::Parameters()> make) : make_(std::move(make)) {}
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel& channel) override {
        return channel.Answer(make_());
    }
    long OnDisconnect() override { return 0; }
    std::function<Tarn::Parameters()> make_;
};

TEST_F(StatisticsTest, ASurveyCallsGetStatisticsAndReadsItsAnswer) {
    auto make = [this] {
        Tarn::Parameters answer = Answer();
        Record(answer, "1", "distance", 3, 1, 5);
        Record(answer, "no node", "distance", 1, 0, 0);
        return answer;
    };
    ASSERT_EQ(
        S_OK,
        commands_.GetPool("stats.canned").RegisterCommand("getStatistics", 1, [make](Tarn::Node&) {
            return new CannedStatistics(make);
        }));
    Tarn::Node* client = commands_.GetPool("stats.canned").CreateNode();
    ASSERT_NE(client, nullptr);
    TarnJson::ProcessSurveyOptions options;
    options.thisProcess = true;
    options.timeout = std::chrono::seconds(10);
    std::promise<json> surveyed;
    TarnJson::SurveyStatistics(*client, options,
                               [&surveyed](json document) { surveyed.set_value(document); });
    std::future<json> future = surveyed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const json document = future.get();
    ASSERT_EQ(document["processes"].size(), 1u) << document;
    const json& process = document["processes"][0];
    EXPECT_EQ(process["answered"], true) << process;
    EXPECT_FALSE(process.contains("nodes")) << process;
    EXPECT_EQ(process["host"], "far");
    EXPECT_EQ(process["incomplete"], true);
    ASSERT_EQ(process["rows"].size(), 1u) << process;
    EXPECT_EQ(process["rows"][0]["node"], "1");  // this process's node, as it prints it
    EXPECT_EQ(process["rows"][0]["errors"], 1);
}

}  // namespace

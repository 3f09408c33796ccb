// The Prometheus exposition of the nodes' statistics: its families, labels and escaping, its
// histograms' consistency, and promtool's verdict on it.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hosting/MetricsExposition.h"

namespace {

using testing::HasSubstr;

// A row with `ok` calls of 20 microseconds and `failed` of 3 seconds, one still in flight.
Tarn::CommandStatistics Row(const char* command, int version, std::uint64_t ok,
                            std::uint64_t failed) {
    // Row("distance", 1, 5, 2) gives started 8, bytesReceived 800 and bytesAnswered 50, which are
    // the values expected for that row in FamiliesLabelsAndEscaping.
    Tarn::CommandStatistics row;
    row.command = command;
    row.version = version;
    row.started = ok + failed + 1;
    // The tests read slot 0 as outcome "ok" and slot 4 as "failed"; the other slots stay as
    // constructed, so "deadline_exceeded" is expected to read 0.
    row.ended[0] = ok;
    row.ended[4] = failed;
    row.inFlight = 1;
    row.bytesReceived = 100 * row.started;
    row.bytesAnswered = 10 * ok;
    for (std::size_t i = 0; i < Tarn::HistogramSnapshot::kBucketCount; ++i) {
        const double bound = Tarn::HistogramSnapshot::kBounds[i];
        // Each bucket counts the calls at or below its bound: with ok 5 and failed 2, a 1-second
        // bound holds 5 and any bound of 3 seconds or more holds 7.
        row.calls.cumulative[i] = (bound >= 20e-6 ? ok : 0) + (bound >= 3 ? failed : 0);
    }
    row.calls.count = ok + failed;
    row.calls.sumSeconds = 20e-6 * ok + 3.0 * failed;
    // Only phases[1] is filled; the exposition shows it as phase "send" with count 7, while "end"
    // stays at 0.
    row.phases[1] = row.calls;
    return row;
}

std::vector<Tarn::NodeStatistics> Nodes() {
    Tarn::NodeStatistics plain;
    plain.pool = "Main";
    plain.node = "Main";
    // The exposed node label is this id, not the node name.
    plain.id = "3";
    plain.queuedMessages = 2;
    plain.liveInstances = 1;
    plain.commands = {Row("", 0, 0, 1), Row("distance", 1, 5, 2)};
    Tarn::NodeStatistics odd;
    // The quote, backslash and newline test the label escaping; with no id set, the node is
    // expected under node="cut-1".
    odd.pool = "we\"ird\\pool\nname";
    odd.node = odd.pool;
    odd.commands = {Row("distance", 2, 1, 0)};  // cut off: no id
    return {plain, odd};
}

Nimbo::ProcessInfo Process() {
    Nimbo::ProcessInfo process;
    process.kernel = "nats";
    // That is 1500 ms after the epoch, which must be exposed as 1.5 seconds.
    process.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
    return process;
}

// The samples of the exposition: "name{labels}" -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
    std::map<std::string, std::string> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Splitting at the last space keeps the whole name and labels as the key; a repeated key
        // keeps its last value.
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

TEST(MetricsExpositionTest, FamiliesLabelsAndEscaping) {
    // A backslash, a quote and a newline must each become a backslash followed by the character,
    // with the newline as "n".
    EXPECT_EQ(R"(a\\b\"c\nd)", Tarn::EscapeLabelValue("a\\b\"c\nd"));
    const std::string text = Tarn::ExposeMetrics(Nodes(), Process(), "1.2.3");
    const auto samples = Samples(text);
    const std::string row = R"(pool="Main",node="3",command="distance",version="1")";
    EXPECT_EQ("8", samples.at("tarn_calls_started_total{" + row + "}"));
    EXPECT_EQ("5", samples.at("tarn_calls_total{" + row + ",outcome=\"ok\"}"));
    EXPECT_EQ("2", samples.at("tarn_calls_total{" + row + ",outcome=\"failed\"}"));
    EXPECT_EQ("0", samples.at("tarn_calls_total{" + row + ",outcome=\"deadline_exceeded\"}"));
    EXPECT_EQ("1", samples.at("tarn_calls_in_flight{" + row + "}"));
    EXPECT_EQ("800", samples.at("tarn_received_bytes_total{" + row + "}"));
    EXPECT_EQ("50", samples.at("tarn_answered_bytes_total{" + row + "}"));
    // The row with an empty command keeps its own samples: Row("", 0, 0, 1) gives it exactly 1
    // failed call.
    EXPECT_EQ("1", samples.at(R"(tarn_calls_total{pool="Main",node="3",command="",version="0",)"
                              R"(outcome="failed"})"));
    EXPECT_EQ("2", samples.at(R"(tarn_node_queued_messages{pool="Main",node="3"})"));
    EXPECT_EQ("1", samples.at(R"(tarn_node_live_instances{pool="Main",node="3"})"));
    // A node without an id is told apart by its place.
    EXPECT_EQ("0", samples.at(R"(tarn_node_live_instances{pool="we\"ird\\pool\nname",)"
                              R"(node="cut-1"})"));
    EXPECT_EQ("1.5", samples.at("tarn_process_start_time_seconds"));
    EXPECT_EQ("1", samples.at(R"(tarn_build_info{version="1.2.3",kernel="nats"})"));
    EXPECT_EQ("7", samples.at("tarn_phase_duration_seconds_count{" + row + ",phase=\"send\"}"));
    EXPECT_EQ("0", samples.at("tarn_phase_duration_seconds_count{" + row + ",phase=\"end\"}"));

    // Each family once, its HELP and TYPE before its samples, and no sample of another family
    // among them.
    const std::vector<std::pair<std::string, std::string>> families = {
        {"tarn_calls_started_total", "counter"},
        {"tarn_calls_total", "counter"},
        {"tarn_calls_in_flight", "gauge"},
        {"tarn_call_duration_seconds", "histogram"},
        {"tarn_phase_duration_seconds", "histogram"},
        {"tarn_received_bytes_total", "counter"},
        {"tarn_answered_bytes_total", "counter"},
        {"tarn_node_queued_messages", "gauge"},
        {"tarn_node_live_instances", "gauge"},
        {"tarn_process_start_time_seconds", "gauge"},
        {"tarn_build_info", "gauge"}};
    // `at` moves to each family's TYPE line, so the next family's HELP must come after it, which
    // forces the order listed; the second check rules out an earlier HELP line for the same
    // family.
    std::size_t at = 0;
    for (const auto& family : families) {
        SCOPED_TRACE(family.first);
        const std::size_t help = text.find("# HELP " + family.first + " ", at);
        ASSERT_NE(std::string::npos, help);
        EXPECT_EQ(help, text.find("# HELP " + family.first + " "));
        // The TYPE line is searched from the start of the text and must follow its HELP line.
        const std::size_t type = text.find("# TYPE " + family.first + " " + family.second + "\n");
        EXPECT_GT(type, help);
        at = type;
    }
    std::istringstream lines(text);
    std::string line, current;
    while (std::getline(lines, line)) {
        // Each TYPE line sets the current family, and every sample line must begin with that name,
        // which the histograms' _bucket, _sum and _count names do.
        if (line.rfind("# TYPE ", 0) == 0) current = line.substr(7, line.find(' ', 7) - 7);
        if (line.empty() || line[0] == '#') continue;
        EXPECT_EQ(0u, line.rfind(current, 0)) << line;
    }
}

// Buckets are cumulative, "+Inf" holds the count, and the bounds are those of the statistics.
TEST(MetricsExpositionTest, HistogramsAreConsistent) {
    const std::string text = Tarn::ExposeMetrics(Nodes(), Process(), "1.2.3");
    // name_bucket{labels,le="bound"} count
    std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> series;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t open = line.find("_bucket{");
        const std::size_t le = line.rfind(",le=\"");
        const std::size_t close = line.rfind("\"} ");
        // Only bucket lines of tarn_ families pass; `close < le` rejects a line whose "\"} " comes
        // before its le label.
        if (line.rfind("tarn_", 0) != 0 || open == std::string::npos || le == std::string::npos ||
            close == std::string::npos || close < le) {
            continue;
        }
        const std::string name = line.substr(0, open);
        // The offset of 8 skips "_bucket{", leaving the labels between the brace and ",le=".
        const std::string labels = line.substr(open + 8, le - open - 8);
        // The offset of 5 skips `,le="`, and 3 skips `"} ` before the count.
        series[name + "{" + labels + "}"].emplace_back(line.substr(le + 5, close - le - 5),
                                                       std::stoull(line.substr(close + 3)));
    }
    const auto samples = Samples(text);
    // The three rows are Main's two rows and the odd node's one, making 3 call histograms plus 9
    // phase histograms, 12 series in all.
    ASSERT_EQ(3u + 3 * 3, series.size());  // 3 rows, each a call and 3 phase histograms
    for (const auto& entry : series) {
        SCOPED_TRACE(entry.first);
        const auto& buckets = entry.second;
        // One bucket per bound of the statistics, plus the "+Inf" bucket.
        ASSERT_EQ(Tarn::HistogramSnapshot::kBucketCount + 1, buckets.size());
        for (std::size_t i = 0; i + 1 < buckets.size(); ++i) {
            EXPECT_DOUBLE_EQ(Tarn::HistogramSnapshot::kBounds[i], std::stod(buckets[i].first));
            EXPECT_LE(buckets[i].second, buckets[i + 1].second);
        }
        EXPECT_EQ("+Inf", buckets.back().first);
        const std::size_t brace = entry.first.find('{');
        const std::string count =
            entry.first.substr(0, brace) + "_count" + entry.first.substr(brace);
        // The "+Inf" bucket must equal the _count sample that has the same labels.
        EXPECT_EQ(std::to_string(buckets.back().second), samples.at(count));
    }
    const std::string row = R"({pool="Main",node="3",command="distance",version="1"})";
    // Two failed calls of 3 s and five ok calls of 20 µs sum to 6.0001 s.
    EXPECT_DOUBLE_EQ(2 * 3.0 + 5 * 20e-6,
                     std::stod(samples.at("tarn_call_duration_seconds_sum" + row)));
}

// promtool, which Prometheus's own tools check scraped text with, finds nothing to say.
TEST(MetricsExpositionTest, PromtoolAcceptsIt) {
    // `command -v` fails when promtool is not on the PATH, and the test is then skipped instead of
    // failing.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; "
                        "scripts/install-deps.sh installs it)";
    }
    // The process id in the name keeps concurrent runs from sharing one file.
    const std::string path = "/tmp/tarn_metrics_" + std::to_string(getpid()) + ".txt";
    // The temporary stream is flushed and closed at the end of the statement, before promtool
    // reads the file.
    std::ofstream(path) << Tarn::ExposeMetrics(Nodes(), Process(), "1.2.3");
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    // A status of 0 means promtool exited with 0, and since stderr is merged into the output, any
    // warning would also make `said` non-empty.
    const int status = pclose(pipe);
    // The file is removed before the expectations, so a failure leaves nothing behind.
    std::remove(path.c_str());
    EXPECT_EQ(0, status) << said;
    EXPECT_EQ("", said);
}

}  // namespace

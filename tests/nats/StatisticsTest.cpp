// What two serving processes counted of a client's calls, asked of each with getStatistics
// (TarnJson::SurveyProcesses), which the peers answer from the library's own definition files.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Nimbo.h"
#include "Tarn/Channel.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/Commands.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "console/Console.h"
#include "hosting/CommandsImpl.h"
#include "nats/PeerProcess.h"
#include "platform/nimbo/NatsTestServer.h"
#include "support/WebSocketTestClient.h"

namespace {

using NatsTest::Peer;
using nlohmann::json;

// Two peer processes serve the pools "alpha" and "beta". This process's client calls them and
// tallies each call's outcome status under "pool/command". The test then asks both peers for their
// statistics and requires that their rows hold exactly the same counts.
TEST(StatisticsTest, TwoServingProcessesCountTheCallsByOutcome) {
    NatsTest::Server server;
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string system = NatsTest::UniqueSystem("statistics");
    Nimbo::Context context(
        Nimbo::ContextSettings().SetUrl(server.Url().c_str()).SetSystemName(system.c_str()));
    Tarn::Commands commands(context);
    Tarn::Node* client = commands.GetPool("client").CreateCallbackNode();
    ASSERT_NE(client, nullptr);
    std::vector<std::unique_ptr<Peer>> peers;
    // Setting ZelInstallPath to TARN_SOURCE_DIR is what points each peer at the source tree, where
    // it reads its definition files.
    for (const char* pool : {"alpha", "beta"}) {
        peers.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"serve", pool}, server.Url(), system,
            std::vector<std::string>{std::string("ZelInstallPath=") + TARN_SOURCE_DIR}));
        // Each peer is awaited in turn before the next one starts. On a timeout, the peer's
        // standard error is printed with the failure.
        ASSERT_NE(peers.back()->WaitForLine("ready"), "") << peers.back()->Errors();
    }
    std::map<std::string, Nimbo::NodeId> targets;
    // Select can fail until a peer's pool is visible to the client, so the check is retried. It
    // succeeds only once both pools have resolved to a node.
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        for (const char* pool : {"alpha", "beta"}) {
            Nimbo::NodeId target;
            if (client->Select(pool, target) == S_OK) targets[pool] = target;
        }
        return targets.size() == 2;
    }));

    // The calls, and how each ended as the client saw it: per pool, per command, per status.
    struct Call {
        const char* pool;
        const char* command;
        int count;
    };
    // There are nine calls in all: five to alpha and four to beta. The strict call made below adds
    // a tenth.
    const Call calls[] = {{"alpha", "probe", 3},
                          {"alpha", "invalid", 2},
                          {"beta", "probe", 1},
                          {"beta", "thrower", 1},
                          {"beta", "nothing", 2}};
    // The key is "pool/command". The index is the outcome status, and the array has seven slots,
    // matching the seven counts of a row's "ended" list.
    std::map<std::string, std::array<std::uint64_t, 7>> seen;
    for (const Call& call : calls) {
        for (int i = 0; i < call.count; ++i) {
            // Each call is to version 1 of the command and passes three empty parameter bags. Each
            // is given 15 seconds to end.
            const Tarn::CallResult result = client->Call(
                targets[call.pool], call.command, 1, client->CreateParameters(),
                client->CreateParameters(), client->CreateParameters(), std::chrono::seconds(15));
            // The servers report calls of "nothing" with an empty command name. They are keyed as
            // "beta/" so that `seen` can equal `counted`.
            const std::string command = std::string(call.command) == "nothing" ? "" : call.command;
            seen[std::string(call.pool) + "/" + command]
                [static_cast<int>(result.GetOutcome().GetStatus())]++;
        }
    }
    // A begin phase whose "count" is not the int32 the command's defaults give it.
    Tarn::Parameters wrong = client->CreateParameters();
    // Writing "count" as a string is what makes this call's begin phase clash with the int32 that
    // strict's defaults expect.
    wrong.WriteString("count", "three");
    seen["alpha/strict"][static_cast<int>(
        client
            ->Call(targets["alpha"], "strict", 1, wrong, client->CreateParameters(),
                   client->CreateParameters(), std::chrono::seconds(15))
            .GetOutcome()
            .GetStatus())]++;
    // These checks fix the status slot of each command before the comparison with the servers: 1
    // for the mistyped begin, 0 for probe, 4 for invalid and thrower, and 2 for "nothing".
    EXPECT_EQ(1u, seen["alpha/strict"][1]);
    EXPECT_EQ(3u, seen["alpha/probe"][0]);
    EXPECT_EQ(2u, seen["alpha/invalid"][4]);
    EXPECT_EQ(1u, seen["beta/thrower"][4]);
    EXPECT_EQ(2u, seen["beta/"][2]);

    TarnJson::ProcessSurveyOptions options;
    // The promise is held through a shared_ptr because a lambda that captured it by value could
    // not be copied. The callback may also run after this scope is left.
    auto done = std::make_shared<std::promise<json>>();
    std::future<json> surveyed = done->get_future();
    TarnJson::SurveyStatistics(*client, options,
                               [done](json document) { done->set_value(std::move(document)); });
    // The wait is bounded, so a survey that never answers fails the test instead of hanging it.
    ASSERT_EQ(surveyed.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const json document = surveyed.get();
    ASSERT_EQ(2u, document["processes"].size()) << document;
    std::map<std::string, std::array<std::uint64_t, 7>> counted;
    for (const json& process : document["processes"]) {
        EXPECT_TRUE(process["answered"].get<bool>()) << process;
        EXPECT_FALSE(process.contains("incomplete"));
        for (const json& row : process["rows"]) {
            const std::string command = row["command"];
            // The survey's own getStatistics call shows up in the rows but is not in `seen`, so it
            // is skipped.
            if (command == "getStatistics") continue;  // the survey's own call
            EXPECT_EQ(0u,
                      row["node"].get<std::string>().find(process["process"].get<std::string>()));
            // Every call that started must have ended exactly once, under one of the seven
            // statuses.
            EXPECT_EQ(
                row["started"],
                row["ended"][0].get<std::uint64_t>() + row["ended"][1].get<std::uint64_t>() +
                    row["ended"][2].get<std::uint64_t>() + row["ended"][3].get<std::uint64_t>() +
                    row["ended"][4].get<std::uint64_t>() + row["ended"][5].get<std::uint64_t>() +
                    row["ended"][6].get<std::uint64_t>());
            EXPECT_EQ(0u, row["inFlight"]);
            std::array<std::uint64_t, 7> ended{};
            for (std::size_t i = 0; i < 7; ++i) ended[i] = row["ended"][i];
            // Each pool is served by a single process, so no two rows share a key.
            counted[row["pool"].get<std::string>() + "/" + command] = ended;
        }
    }
    // Comparing the maps checks every key and all seven counts. A status that the client and a
    // server saw differently therefore fails here.
    EXPECT_EQ(seen, counted);
}

// Ends every call well, answering nothing.
class Quiet : public Tarn::CommandInterface {
public:
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }
};

// The value of the sample `line` in the exposition `text`; "" when there is none.
std::string Sample(const std::string& text, const std::string& line) {
    // The leading newline and the trailing space make only a whole sample line match. A longer
    // name that begins with `line` does not, and neither does the first line of `text`. For
    // example, in "\na{x} 3\n", `value` lands on the '3'.
    const std::size_t at = text.find("\n" + line + " ");
    if (at == std::string::npos) return std::string();
    const std::size_t value = at + line.size() + 2;
    // When the sample is the last line and has no newline after it, find gives npos, and substr
    // takes the rest of the text.
    return text.substr(value, text.find('\n', value) - value);
}

// /metrics of a process that serves another one's calls across the bus counts exactly the calls
// that process made, as it tallied them.
TEST(StatisticsTest, MetricsOfAServingProcessCountTheCallsOfAnother) {
    NatsTest::Server server;
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string system = NatsTest::UniqueSystem("metrics");
    Nimbo::Context context(
        Nimbo::ContextSettings().SetUrl(server.Url().c_str()).SetSystemName(system.c_str()));
    Tarn::Commands commands(context);
    Tarn::Pool& gamma = commands.GetPool("gamma");
    // Probe version 1 in gamma is served in this process by Quiet. The peer below is the one that
    // calls it.
    ASSERT_EQ(S_OK, gamma.RegisterCommand("probe", 1, [](Tarn::Node&) { return new Quiet(); }));
    Tarn::Node* served = gamma.CreateNode();
    ASSERT_NE(nullptr, served);
    // Port 0 leaves the choice of port to the system. The port actually bound is read back for the
    // HTTP requests.
    ASSERT_EQ(S_OK, commands.StartHypervisor(Nimbo::HypervisorSettings().SetWebSocketPort(0)));
    const int port = Tarn::CommandsInternal::Impl(commands).GetHypervisor()->GetPort();

    // "looping" is awaited as the sign that the peer has begun its loop of calls to gamma.
    Peer caller({"loop", "gamma", "5000"}, server.Url(), system);
    ASSERT_NE(caller.WaitForLine("looping"), "") << caller.Errors();
    // This lets calls run for 300 ms before the peer is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Quit closes the peer's input and reaps it. Its output pipe stays open, so the tally it
    // printed before exiting can still be read.
    ASSERT_TRUE(caller.Quit());
    const std::string tally = caller.WaitForLine("tally");
    unsigned long long calls = 0, ok = 0, failed = 0;
    // sscanf returns 3 only when all three counters were parsed, so a missing or malformed tally
    // line fails here.
    ASSERT_EQ(
        3, std::sscanf(tally.c_str(), "tally calls=%llu ok=%llu failed=%llu", &calls, &ok, &failed))
        << tally << caller.Errors();
    EXPECT_GT(ok, 0u);

    Nimbo::NodeId id;
    ASSERT_EQ(S_OK, served->SelectMyself(id));
    // These are the labels shared by every sample of this node's probe command. The brace is left
    // open so each check can close it or append an outcome label.
    const std::string row =
        "{pool=\"gamma\",node=\"" + id.ToString() + "\",command=\"probe\",version=\"1\"";
    // The serving node counts a call's end as it sends it: the last one may still be on its way.
    TarnTest::HttpReply metrics;
    EXPECT_TRUE(NatsTest::WaitFor([&] {
        metrics = TarnTest::HttpGet(port, "/metrics");
        return Sample(metrics.body, "tarn_calls_in_flight" + row + "}") == "0";
    })) << metrics.body;
    ASSERT_EQ(200, metrics.status) << metrics.error;
    // The serving side must have started, and timed, exactly as many calls as the caller made, and
    // counted as ok exactly its ok calls.
    EXPECT_EQ(std::to_string(calls), Sample(metrics.body, "tarn_calls_started_total" + row + "}"));
    EXPECT_EQ(std::to_string(ok),
              Sample(metrics.body, "tarn_calls_total" + row + ",outcome=\"ok\"}"));
    EXPECT_EQ(std::to_string(calls),
              Sample(metrics.body, "tarn_call_duration_seconds_count" + row + "}"));
    // Some sample labelled kernel="nats" must have the value 1.
    EXPECT_NE(metrics.body.find(",kernel=\"nats\"} 1\n"), std::string::npos) << metrics.body;
}

}  // namespace

// The system as one process sees it: the kernel's listing of the other processes' nodes, and
// getNodes asked of each (TarnJson::SurveyProcesses), which the serving peers answer from the
// library's own definition files alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Nimbo/Nimbo.h"
#include "Tarn/Commands.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "console/Console.h"
#include "nats/PeerProcess.h"
#include "platform/nimbo/NatsTestServer.h"

namespace {

using NatsTest::Peer;
using nlohmann::json;

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        NATS_TEST_REQUIRE_SERVER(server_);
        context_ = std::make_unique<Nimbo::Context>(
            Nimbo::ContextSettings().SetUrl(server_.Url().c_str()).SetSystemName(system_.c_str()));
        commands_ = std::make_unique<Tarn::Commands>(*context_);
        client_ = commands_->GetPool("client").CreateCallbackNode();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        commands_.reset();
        context_.reset();
    }
    // A peer serving `pool`, with the library's own root as its only installation root. The
    // library's module is found on LD_LIBRARY_PATH: under a sanitizer the peer's run path is not
    // searched.
    std::unique_ptr<Peer> Serve(const char* pool) {
        auto peer = std::make_unique<Peer>(
            std::vector<std::string>{"serve", pool}, server_.Url(), system_,
            std::vector<std::string>{std::string("ZelInstallPath=") + TARN_SOURCE_DIR,
                                     std::string("LD_LIBRARY_PATH=") + TARN_LIBRARY_DIR});
        EXPECT_NE(peer->WaitForLine("ready"), "") << peer->Errors();
        return peer;
    }
    json Survey(const std::string& pool = "") {
        TarnJson::ProcessSurveyOptions options;
        options.pool = pool;
        auto done = std::make_shared<std::promise<json>>();
        std::future<json> surveyed = done->get_future();
        TarnJson::SurveyProcesses(*client_, options,
                                  [done](json document) { done->set_value(std::move(document)); });
        EXPECT_EQ(surveyed.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        return surveyed.get();
    }

    NatsTest::Server server_;
    const std::string system_ = NatsTest::UniqueSystem("discovery");
    std::unique_ptr<Nimbo::Context> context_;
    std::unique_ptr<Tarn::Commands> commands_;
    Tarn::Node* client_ = nullptr;
};

TEST_F(DiscoveryTest, TwoServingProcessesAreListedByTheKernelAndDescribeTheirNodes) {
    auto alpha = Serve("alpha");
    auto beta = Serve("beta");
    // The kernel's listing: this process's client first, then one node of each peer.
    std::map<std::string, std::uint64_t> processOf;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        processOf.clear();
        for (const Nimbo::KnownNode& node : context_->ListNodes()) {
            if (!node.local) processOf[node.name.str()] = node.process;
        }
        return processOf.size() == 2;
    }));
    EXPECT_NE(processOf["alpha"], processOf["beta"]);
    EXPECT_EQ("client", context_->ListNodes().front().name.str());

    // A call under way on alpha is one of its node's live instances.
    Nimbo::NodeId target;
    ASSERT_EQ(client_->Select("alpha", target), S_OK);
    Tarn::IterativeRequest stall = client_->CreateIterativeRequest(
        target, "stall", 1, Tarn::Node::Callable([](const Tarn::Parameters&) { return 0L; }));
    ASSERT_EQ(stall.Begin(client_->CreateParameters()), S_OK);

    const json all = Survey();
    ASSERT_EQ(all["processes"].size(), 2u) << all;
    std::map<std::string, json> byPid;
    for (const json& process : all["processes"]) {
        ASSERT_TRUE(process["answered"].get<bool>()) << process;
        byPid[std::to_string(process.value("pid", 0L))] = process;
    }
    ASSERT_EQ(byPid.count(std::to_string(alpha->Pid())), 1u) << all;
    ASSERT_EQ(byPid.count(std::to_string(beta->Pid())), 1u) << all;
    const json& first = byPid[std::to_string(alpha->Pid())];
    const json& second = byPid[std::to_string(beta->Pid())];
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(processOf["alpha"]));
    EXPECT_EQ(first["process"], id);
    EXPECT_EQ(first["kernel"], "nats");
    ASSERT_EQ(first["nodes"].size(), 1u) << first;
    const json& node = first["nodes"][0];
    EXPECT_EQ(node["name"], "alpha");
    EXPECT_EQ(node["pool"], "alpha");
    EXPECT_EQ(node["id"], target.ToString());
    // The stalled call and the getNodes call that asks.
    EXPECT_EQ(node["instances"], 2);
    ASSERT_EQ(second["nodes"].size(), 1u) << second;
    EXPECT_EQ(second["nodes"][0]["pool"], "beta");
    EXPECT_EQ(second["nodes"][0]["instances"], 1);

    const json some = Survey("beta");
    ASSERT_EQ(some["processes"].size(), 1u) << some;
    EXPECT_EQ(some["processes"][0]["pid"], beta->Pid());
    EXPECT_TRUE(Survey("gamma")["processes"].empty());
    stall.Cancel();
}

}  // namespace

// /metrics on the hypervisor's port: the statistics of every node of the Commands, under the
// console page's token rule.
#include <regex>
#include <string>

#include "DeploymentTesting.h"
#include "support/WebSocketTestClient.h"

namespace {

using namespace DeploymentTest;

// The value of the sample that starts `line` in `text`, or "" when there is none.
std::string Sample(const std::string& text, const std::string& line) {
    // The name is searched after a newline and before a space, so only a whole sample name matches
    // and a sample on the very first line of `text` is never found.
    const std::size_t at = text.find("\n" + line + " ");
    if (at == std::string::npos) return std::string();
    // The value begins two characters past the name: one for the leading newline and one for the
    // space.
    const std::size_t value = at + line.size() + 2;
    // With no newline after the value, find gives npos, and substr then takes the rest of the
    // text.
    return text.substr(value, text.find('\n', value) - value);
}

TEST(MetricsTest, CountsTheCallsOfTheProcessBehindTheToken) {
    Published published;
    Stage stage(InstallPath(""), "Lonely");
    // Port 0 lets the system pick a port, which ConsolePort then reads back from `published`.
    ASSERT_EQ(S_OK, stage.GetCommands().StartHypervisor(
                        Nimbo::HypervisorSettings().SetWebSocketPort(0).SetAccessToken("s3cret")));
    const int port = ConsolePort(published);
    ASSERT_NE(0, port);
    // Three successful calls give the count of 3 that is expected below in the started, ok and
    // "+Inf" bucket samples.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1u, stage.CallSend("getNodes", 1, stage.Bag()).Count());
    // Its result goes unchecked; the call of an unknown command is counted in the row with an
    // empty command, version 0 and outcome "unknown".
    stage.Client().Call(stage.Target(), "nothing", 1, stage.Bag(), stage.Bag(), stage.Bag(),
                        std::chrono::seconds(20));

    // The token is refused when missing or wrong, and accepted both as a query parameter and as a
    // Bearer header.
    EXPECT_EQ(401, TarnTest::HttpGet(port, "/metrics").status);
    EXPECT_EQ(401, TarnTest::HttpGet(port, "/metrics?token=wrong").status);
    EXPECT_EQ(200, TarnTest::HttpGet(port, "/metrics?token=s3cret").status);
    const TarnTest::HttpReply reply =
        TarnTest::HttpGet(port, "/metrics", {{"Authorization", "Bearer s3cret"}});
    ASSERT_EQ(200, reply.status);
    EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", reply.Header("content-type"));
    Nimbo::NodeId target = stage.Target();
    const std::string row =
        "{pool=\"Lonely\",node=\"" + target.ToString() + "\",command=\"getNodes\",version=\"1\"";
    EXPECT_EQ("3", Sample(reply.body, "tarn_calls_started_total" + row + "}"));
    EXPECT_EQ("3", Sample(reply.body, "tarn_calls_total" + row + ",outcome=\"ok\"}"));
    EXPECT_EQ("0", Sample(reply.body, "tarn_calls_total" + row + ",outcome=\"failed\"}"));
    EXPECT_EQ("3", Sample(reply.body, "tarn_call_duration_seconds_bucket" + row + ",le=\"+Inf\"}"));
    EXPECT_EQ("1",
              Sample(reply.body, "tarn_calls_total{pool=\"Lonely\",node=\"" + target.ToString() +
                                     "\",command=\"\",version=\"0\",outcome=\"unknown\"}"));
    EXPECT_TRUE(std::regex_search(
        reply.body,
        std::regex("\ntarn_build_info\\{version=\"[^\"]+\",kernel=\"in-process\"\\} 1\n")))
        << reply.body;
    // The console's page is still there, under the same rule.
    EXPECT_EQ(200, TarnTest::HttpGet(port, "/", {{"Authorization", "Bearer s3cret"}}).status);
    // Only the exact path is served: a longer path gives 404 even with a good token.
    EXPECT_EQ(404,
              TarnTest::HttpGet(port, "/metrics/x", {{"Authorization", "Bearer s3cret"}}).status);
}

}  // namespace

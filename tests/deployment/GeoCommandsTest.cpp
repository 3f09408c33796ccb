// The sample module Geo served from the sample deployment: each command through its phases, and
// the declarative checks that stand before its callbacks.
#include <gmock/gmock.h>

#include "DeploymentTesting.h"

namespace {

using DeploymentTest::CreatedGuid;
using DeploymentTest::InstallPath;
using DeploymentTest::MakePoint;
using DeploymentTest::Published;
using DeploymentTest::Stage;

std::string CheckReport(const std::string& phase, const std::string& message) {
    return "Error(s) in : < " + phase +
           " - error in received parameters, Command will be stopped immediatly >\n   " + message;
}

// distance answers at begin; a begin that fails its check is not called, and the call ends at
// once: deleted and revoked, so the end phase of the same message is not run either.
TEST(GeoCommandsTest, DistanceAndTheChecksOfItsBegin) {
    Published published;
    Stage stage(InstallPath(""));
    published.Clear();

    Tarn::Parameters good = stage.Bag();
    good.WriteParameters("from", MakePoint(stage, 1, 1));
    good.WriteParameters("to", MakePoint(stage, 4, 5));
    Stage::Answers answers = stage.Call("distance", 1, good, stage.Bag(), stage.Bag());
    ASSERT_EQ(1u, answers.Count()) << testing::PrintToString(published.Errors());
    EXPECT_DOUBLE_EQ(5.0, answers.At(0)["distance"].get<double>());
    EXPECT_TRUE(published.Errors().empty());
    const std::string guid = CreatedGuid(published.Lines(), "distance");
    EXPECT_EQ((std::vector<std::string>{"Command <distance> created with guid <" + guid + "> = 0",
                                        "<distance>::OnBegin() called, guid <" + guid + "> = 0",
                                        "<distance>::OnCommand() called, guid <" + guid + "> = 0",
                                        "<distance>::OnEnd() called, guid <" + guid + "> = 0",
                                        "Command <distance> deleted, guid <" + guid + "> = 0"}),
              published.Lines());

    Tarn::Parameters missing = stage.Bag();
    missing.WriteParameters("from", MakePoint(stage, 1, 1));
    Tarn::Parameters mistyped = stage.Bag();
    mistyped.WriteParameters("from", MakePoint(stage, 1, 1));
    mistyped.WriteDouble("to", 4);
    Tarn::Parameters unknown = stage.Bag();
    unknown.WriteParameters("from", MakePoint(stage, 1, 1));
    unknown.WriteParameters("to", MakePoint(stage, 1, 1));
    unknown.WriteString("unit", "m");
    const struct {
        const char* what;
        Tarn::Parameters* begin;
        std::string message;
    } refused[] = {
        {"missing", &missing, "Missing mandatory parameters <to> Type <Point>"},
        {"mistyped", &mistyped,
         "Invalid Type for Parameters <to> Type <double> Expected Type <Point>"},
        {"unknown", &unknown, "Invalid Parameters <unit> Type <string>"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        published.Clear();
        EXPECT_EQ(0u, stage.Call("distance", 1, *c.begin, stage.Bag(), stage.Bag()).Count());
        EXPECT_EQ(std::vector<std::string>{CheckReport("distance::OnBegin()", c.message)},
                  published.Errors());
        const std::string refusedGuid = CreatedGuid(published.Lines(), "distance");
        EXPECT_EQ((std::vector<std::string>{
                      "Command <distance> created with guid <" + refusedGuid + "> = 0",
                      "Command <distance> deleted, guid <" + refusedGuid + "> = 0"}),
                  published.Lines());
    }
}

// pathLength in phases: begin reads its unit from the declared default when none is sent, each
// send adds a point, end answers the total. A send of the wrong kind ends the call.
TEST(GeoCommandsTest, PathLengthThroughEveryPhase) {
    Published published;
    Stage stage(InstallPath(""));
    const struct {
        const char* unit;  // null: none sent
        std::vector<std::pair<double, double>> points;
        double length;
    } cases[] = {
        {nullptr, {{0, 0}, {3, 4}, {3, 10}}, 11},
        {"km", {{0, 0}, {3000, 4000}}, 5},
        {"m", {}, 0},
    };
    for (const auto& c : cases) {
        Stage::Answers answers;
        Tarn::IterativeRequest request = stage.Client().CreateIterativeRequest(
            stage.Target(), "pathLength", 1, answers.Handler());
        Tarn::Parameters begin = stage.Bag();
        if (c.unit != nullptr) begin.WriteString("unit", c.unit);
        EXPECT_EQ(S_OK, request.Begin(begin));
        for (const auto& point : c.points) {
            Tarn::Parameters send = stage.Bag();
            send.WriteParameters("point", MakePoint(stage, point.first, point.second));
            EXPECT_EQ(S_OK, request.Send(send));
        }
        EXPECT_EQ(S_OK, request.End(stage.Bag()));
        ASSERT_TRUE(stage.Idle());
        ASSERT_EQ(1u, answers.Count());
        EXPECT_DOUBLE_EQ(c.length, answers.At(0)["length"].get<double>());
        EXPECT_EQ(c.unit != nullptr ? c.unit : "m", answers.At(0)["unit"].get<std::string>());
        EXPECT_EQ(c.points.size(), answers.At(0)["count"].get<std::size_t>());
    }

    published.Clear();
    Stage::Answers answers;
    Tarn::IterativeRequest request =
        stage.Client().CreateIterativeRequest(stage.Target(), "pathLength", 1, answers.Handler());
    EXPECT_EQ(S_OK, request.Begin(stage.Bag()));
    Tarn::Parameters wrong = stage.Bag();
    wrong.WriteParameters("point", stage.Bag());  // a plain bag, not a Point
    EXPECT_EQ(S_OK, request.Send(wrong));
    ASSERT_TRUE(stage.Idle());
    EXPECT_EQ(std::vector<std::string>{CheckReport(
                  "pathLength::OnCommand()",
                  "Invalid Type for Parameters <point> Type <Parameters> Expected Type <Point>")},
              published.Errors());
    const std::string guid = CreatedGuid(published.Lines(), "pathLength");
    EXPECT_EQ((std::vector<std::string>{"Command <pathLength> created with guid <" + guid + "> = 0",
                                        "<pathLength>::OnBegin() called, guid <" + guid + "> = 0",
                                        "Command <pathLength> deleted, guid <" + guid + "> = 0"}),
              published.Lines());
    // The server ended the call: the request cannot go on.
    EXPECT_LT(request.End(stage.Bag()), 0);
    ASSERT_TRUE(stage.Idle());
    EXPECT_EQ(0u, answers.Count());
}

// survey reads its send phase through a parameter file (with a default label) and answers a
// Message with the domains "progress" and "result".
TEST(GeoCommandsTest, SurveyAnswersTwoDomains) {
    Published published;
    Stage stage(InstallPath(""));
    published.Clear();  // the scan's report of the sample's broken file
    Tarn::Parameters square = stage.Bag();
    // An object array is written through the registry: Geo's serializer is handed objects laid
    // out as its Point, two doubles.
    struct GeoPoint {
        double x, y;
    };
    const std::vector<GeoPoint> points = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    std::vector<const void*> objects;
    for (const GeoPoint& p : points) objects.push_back(&p);
    ASSERT_EQ(S_OK, square.WriteObjectArray("points", "Point", objects));
    ASSERT_EQ(S_OK, square.DeclareAsObject("Polygon"));

    for (const char* label : {static_cast<const char*>(nullptr), "field"}) {
        Tarn::Parameters send = stage.Bag();
        send.WriteParameters("polygon", square);
        if (label != nullptr) send.WriteString("label", label);
        Stage::Answers answers = stage.CallSend("survey", 1, send);
        ASSERT_EQ(1u, answers.Count());
        const nlohmann::json answer = answers.At(0);
        EXPECT_EQ((std::vector<std::string>{"progress", "result"}), answer["domainNames"]);
        EXPECT_EQ(4, answer["domains"]["progress"]["pointsRead"]);
        EXPECT_EQ(1, answer["domains"]["progress"]["done"]);  // a bool renders as 1
        EXPECT_DOUBLE_EQ(4.0, answer["domains"]["result"]["area"].get<double>());
        EXPECT_DOUBLE_EQ(8.0, answer["domains"]["result"]["perimeter"].get<double>());
        EXPECT_EQ(label != nullptr ? label : "unnamed", answer["domains"]["result"]["label"]);
    }
    EXPECT_EQ(std::vector<std::string>{}, published.Errors());
}

}  // namespace

// Command definition files as a serving node sees them: phase values, blocks named by type, files
// that fail, the first root winning, commands without a module, and in-process registrations
// taking precedence over deployed ones.
#include <gmock/gmock.h>

#include "DeploymentTesting.h"

namespace {

using DeploymentTest::CreatedGuid;
using DeploymentTest::InstallPath;
using DeploymentTest::MakePoint;
using DeploymentTest::Published;
using DeploymentTest::Records;
using DeploymentTest::Stage;
using DeploymentTest::TempRoot;
using testing::HasSubstr;

// Every file of the pool Edge is served by the faulty test module, whose commands echo.
void WriteEdgePool(const TempRoot& temp) {
    temp.Write("TarnDeployedCommands/Edge/doIt_v1.json",
               R"({"library":"TarnTestFaulty","onBeginParameters":"none"})");
    temp.Write("TarnDeployedCommands/Edge/halfPhase_v1.json",
               R"({"library":"TarnTestFaulty","onCommandParameters":{"in":"none"}})");
    temp.Write("TarnDeployedCommands/Edge/neverEnd_v1.json",
               R"({"library":"TarnTestFaulty","onEndParameters":"never"})");
    temp.Write("TarnDeployedCommands/Edge/neverBegin_v1.json",
               R"({"library":"TarnTestFaulty","onBeginParameters":"never"})");
    temp.Write(
        "TarnDeployedCommands/Edge/points_v1.json",
        R"({"library":"TarnTestFaulty","onBeginParameters":{"in":"Point[]","answers":"none"}})");
    temp.Write("TarnDeployedCommands/Edge/versioned_v1.json",
               R"({"library":"TarnTestFaulty","version":"2"})");
    temp.Write("TarnDeployedCommands/Edge/noModule_v1.json", R"({"desc":"declared only"})");
}

// Files that fail are absent from the pool and listed in the errors with their message; calls to
// them are unknown commands.
TEST(CommandFilesTest, FilesThatFailAreReportedAndNotServed) {
    Published published;
    TempRoot temp;
    WriteEdgePool(temp);
    Stage stage(InstallPath(temp.Path()), "Edge");
    const std::string folder = temp.Path() + "/resources/TarnDeployedCommands/Edge/";
    const struct {
        const char* command;
        std::string message;
    } failing[] = {
        {"halfPhase", "Missing Property : < answers > in onCommandParameters"},
        {"neverEnd", "Bad Property : < onEndParameters >"},
        {"neverBegin", "Bad Property : < onBeginParameters >"},
        {"versioned", "Unknown Property : < version > "},
    };
    const std::vector<std::string> scanErrors = published.Errors();
    for (const auto& c : failing) {
        SCOPED_TRACE(c.command);
        bool reported = false;
        for (const std::string& error : scanErrors) {
            reported |= error.find("< " + folder + c.command + "_v1.json >\n   " + c.message) !=
                        std::string::npos;
        }
        EXPECT_TRUE(reported);
        published.Clear();
        EXPECT_EQ(0u, stage.CallSend(c.command, 1, stage.Bag()).Count());
        EXPECT_EQ(std::vector<std::string>{std::string("Unknow Command ") + c.command},
                  published.Errors());
    }
    Tarn::Parameters pools = stage.Bag();
    pools.WriteStringArray("pools", std::vector<ZelUnicodeString>{"Edge"});
    // getCommands is served by pool Main only; a client of Main sees the Edge files too.
    Stage main(InstallPath(temp.Path()));
    const auto records = Records(main.CallSend("getCommands", 1, pools).Bag(0), "commands");
    std::set<std::string> names;
    for (const auto& record : records) names.insert(record.at("name").get<std::string>());
    EXPECT_EQ((std::set<std::string>{"doIt", "noModule", "points"}), names);
}

// "none" declares a phase empty; a phase left out is not checked; a block named "Point[]" is the
// declared type Point.
TEST(CommandFilesTest, PhaseValuesAndNamedBlocks) {
    Published published;
    TempRoot temp;
    WriteEdgePool(temp);
    Stage stage(InstallPath(temp.Path()), "Edge");
    published.Clear();

    Tarn::Parameters x = stage.Bag();
    x.WriteInt32("x", 1);
    // doIt: an empty begin passes, anything in it is refused; the send phase takes anything.
    EXPECT_EQ(3u, stage.Call("doIt", 1, stage.Bag(), x, stage.Bag()).Count());
    EXPECT_TRUE(published.Errors().empty());
    EXPECT_EQ(0u, stage.Call("doIt", 1, x, x, stage.Bag()).Count());
    EXPECT_THAT(published.Errors(),
                testing::ElementsAre(HasSubstr("Invalid Parameters <x> Type <int32>")));

    published.Clear();
    Tarn::Parameters point = MakePoint(stage, 1, 2);
    Stage::Answers answers = stage.Call("points", 1, point, stage.Bag(), stage.Bag());
    ASSERT_EQ(3u, answers.Count());  // begin, send and end each echo
    EXPECT_EQ(1.0, answers.At(0)["x"]);
    EXPECT_TRUE(published.Errors().empty());
    EXPECT_EQ(0u, stage.Call("points", 1, x, stage.Bag(), stage.Bag()).Count());
    EXPECT_THAT(published.Errors(),
                testing::ElementsAre(HasSubstr(
                    "Invalid Type for Parameters <x> Type <int32> Expected Type <double>")));
}

// A command file without a module is created without an instance: its callbacks fail, nothing
// is deleted, and the caller still gets its revoke.
TEST(CommandFilesTest, CommandWithoutModule) {
    Published published;
    TempRoot temp;
    WriteEdgePool(temp);
    Stage stage(InstallPath(temp.Path()), "Edge");
    published.Clear();
    EXPECT_EQ(0u, stage.CallSend("noModule", 1, stage.Bag()).Count());
    const std::string guid = CreatedGuid(published.Lines(), "noModule");
    const std::string failed = " = " + std::to_string(static_cast<long>(E_FAIL));
    EXPECT_EQ(
        (std::vector<std::string>{"Command <noModule> created with guid <" + guid + "> = 0",
                                  "<noModule>::OnBegin() called, guid <" + guid + ">" + failed,
                                  "<noModule>::OnCommand() called, guid <" + guid + ">" + failed,
                                  "<noModule>::OnEnd() called, guid <" + guid + ">" + failed}),
        published.Lines());
    EXPECT_TRUE(published.Errors().empty());
}

// The same relative path under two roots: the first root's file is the one served. An
// in-process registration of a name and version comes before both.
TEST(CommandFilesTest, FirstRootWinsAndInProcessComesFirst) {
    Published published;
    TempRoot temp;
    temp.Write("TarnDeployedCommands/Main/distance_v1.json", R"({"library":"TarnTestFaulty"})");
    Stage stage(InstallPath(temp.Path()));
    Tarn::Parameters any = stage.Bag();
    any.WriteString("said", "hello");
    // The faulty module's echo, not Geo's distance (which would refuse "said").
    Stage::Answers answers = stage.Call("distance", 1, any, stage.Bag(), stage.Bag());
    ASSERT_EQ(3u, answers.Count());
    EXPECT_EQ("hello", answers.At(0)["said"]);

    struct Fixed : Tarn::CommandInterface {
        explicit Fixed(Tarn::Node& node) : node(node) {}
        long OnBegin(Tarn::Parameters&, Tarn::Channel& channel) override {
            Tarn::Parameters answer = node.CreateParameters();
            answer.WriteString("from", "in-process");
            return channel.Answer(answer);
        }
        long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
        long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
        long OnDisconnect() override { return 0; }
        Tarn::Node& node;
    };
    ASSERT_EQ(S_OK, stage.GetCommands().GetPool("Main").RegisterCommand(
                        "distance", 1, [](Tarn::Node& node) { return new Fixed(node); }));
    answers = stage.Call("distance", 1, any, stage.Bag(), stage.Bag());
    ASSERT_EQ(1u, answers.Count());
    EXPECT_EQ("in-process", answers.At(0)["from"]);
    // Other versions and names still reach the deployment.
    EXPECT_EQ(1u, stage.CallSend("getTypes", 1, stage.Bag()).Count());
}

}  // namespace

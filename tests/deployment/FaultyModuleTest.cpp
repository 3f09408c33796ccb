// A module that fails the library in every way it can: each failure is published, the caller gets
// its revoke, and the serving node goes on serving. A caller that goes away mid-call has its
// instance told and then deleted.
#include <gmock/gmock.h>

#include <filesystem>

#include "DeploymentTesting.h"

namespace {

using DeploymentTest::CreatedGuid;
using DeploymentTest::InstallPath;
using DeploymentTest::Published;
using DeploymentTest::Stage;
using DeploymentTest::TempRoot;
using testing::HasSubstr;

void WriteFaultyPool(const TempRoot& temp) {
    for (const char* name : {"createThrows", "createNull", "beginThrows", "deleteThrows", "echo"}) {
        temp.Write(std::string("TarnDeployedCommands/Faulty/") + name + "_v1.json",
                   R"({"library":"TarnTestFaulty"})");
    }
}

TEST(FaultyModuleTest, FailuresArePublishedRevokedAndServingGoesOn) {
    Published published;
    TempRoot temp;
    WriteFaultyPool(temp);
    Stage stage(InstallPath(temp.Path()), "Faulty");
    const struct {
        const char* command;
        std::size_t answers;
        std::vector<std::string> errors;  // with <guid> for the call's guid
        bool deleted;
    } cases[] = {
        {"createThrows",
         0,
         {"<createThrows>::create() threw an exception, guid <guid>: no instance today",
          "Unknow Command createThrows"},
         false},
        {"createNull", 0, {"Unknow Command createNull"}, false},
        {"beginThrows",
         0,  // the throw ends the call: no later phase runs
         {"<beginThrows>::OnBegin() threw an exception, guid <guid>: begin went wrong"},
         true},
        {"deleteThrows",
         3,
         {"<deleteThrows>::delete() threw an exception, guid <guid>: delete went wrong"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        published.Clear();
        Stage::Answers answers;
        Tarn::Request request =
            stage.Client().CreateRequest(stage.Target(), c.command, 1, answers.Handler());
        Tarn::Parameters said = stage.Bag();
        said.WriteString("said", c.command);
        ASSERT_EQ(S_OK, request.Send(said, said, said));
        ASSERT_TRUE(stage.Idle());
        EXPECT_EQ(c.answers, answers.Count());
        // The guid is the request's; for a command never created it shows in no monitor line.
        std::string guid = CreatedGuid(published.Lines(), c.command);
        std::vector<std::string> expected;
        for (std::string error : c.errors) {
            const std::size_t at = error.find("<guid>");
            if (at != std::string::npos) {
                const std::string actual = published.Errors().empty() ? "" : published.Errors()[0];
                if (guid.empty()) {
                    const std::size_t start = actual.find("guid <") + 6;
                    guid = actual.substr(start, actual.find('>', start) - start);
                }
                error.replace(at, 6, "<" + guid + ">");
            }
            expected.push_back(error);
        }
        EXPECT_EQ(expected, published.Errors());
        bool deletedLine = false;
        for (const std::string& line : published.Lines())
            deletedLine |= line.find("> deleted, guid <") != std::string::npos;
        EXPECT_EQ(c.deleted, deletedLine);
        // The revoke came: the request is over on the client.
        EXPECT_LT(request.Send(said, said, said), 0);

        Stage::Answers echoed = stage.CallSend("echo", 1, said);
        EXPECT_EQ(3u, echoed.Count());
    }
}

// The caller stops in the middle of a call: the instance gets OnDisconnect, then is deleted
// through its module, and no revoke goes to the departed caller.
TEST(FaultyModuleTest, DepartedCallerHasItsInstanceDeleted) {
    Published published;
    TempRoot temp;
    WriteFaultyPool(temp);
    Stage stage(InstallPath(temp.Path()), "Faulty");
    Tarn::Node* caller = stage.GetCommands().GetPool("Callers").CreateNode();
    ASSERT_NE(nullptr, caller);
    Nimbo::NodeId target;
    ASSERT_EQ(S_OK, caller->Select("Faulty", target));
    published.Clear();

    Stage::Answers answers;
    Tarn::IterativeRequest request =
        caller->CreateIterativeRequest(target, "echo", 1, answers.Handler());
    EXPECT_EQ(S_OK, request.Begin(stage.Bag()));
    ASSERT_TRUE(stage.Idle());
    EXPECT_EQ(1u, answers.Count());
    caller->Stop();
    ASSERT_TRUE(stage.Idle());

    const std::string guid = CreatedGuid(published.Lines(), "echo");
    EXPECT_EQ((std::vector<std::string>{"Command <echo> created with guid <" + guid + "> = 0",
                                        "<echo>::OnBegin() called, guid <" + guid + "> = 0",
                                        "<echo>::OnDisconnect() called, guid <" + guid + "> = 7",
                                        "Command <echo> deleted, guid <" + guid + "> = 0"}),
              published.Lines());
    EXPECT_TRUE(published.Errors().empty());
    // The server still serves the others.
    EXPECT_EQ(3u, stage.CallSend("echo", 1, stage.Bag()).Count());
}

}  // namespace

namespace {

// An instance still alive when its Commands goes is deleted through its module then; a
// deleteCommand that throws there is reported instead of ending the process.
TEST(FaultyModuleTest, ThrowingDeleteAtTeardownIsReported) {
    Published published;
    TempRoot temp;
    WriteFaultyPool(temp);
    auto stage = std::make_unique<Stage>(InstallPath(temp.Path()), "Faulty");
    Stage::Answers answers;
    Tarn::IterativeRequest request = stage->Client().CreateIterativeRequest(
        stage->Target(), "deleteThrows", 1, answers.Handler());
    EXPECT_EQ(S_OK, request.Begin(stage->Bag()));
    ASSERT_TRUE(stage->Idle());
    const std::string guid = CreatedGuid(published.Lines(), "deleteThrows");
    ASSERT_FALSE(guid.empty());
    published.Clear();
    stage.reset();
    EXPECT_THAT(published.Errors(),
                testing::Contains("void deleteCommand(Tarn::CommandInterface*); threw in "
                                  "TarnTestFaulty.so, guid <" +
                                  guid + ">"));
}

}  // namespace

// What a caller learns of each failure: the outcome of its call, with the reason that the
// serving node published.
TEST(FaultyModuleTest, EachFailureIsTheOutcomeOfItsCall) {
    Published published;
    TempRoot temp;
    WriteFaultyPool(temp);
    temp.Write("TarnDeployedCommands/Faulty/absent_v1.json", R"({"library":"TarnTestAbsent"})");
    temp.Write(
        "TarnDeployedCommands/Faulty/strict_v1.json",
        R"({"library":"TarnTestFaulty","onBeginParameters":{"in":{"x":"double"},"answers":"none"}})");
    temp.Write(
        "TarnDeployedCommands/Faulty/strict_v2.json",
        R"({"library":"TarnTestFaulty","onBeginParameters":{"in":{"x":"double"},"answers":"none"}})");
    Stage stage(InstallPath(temp.Path()), "Faulty");
    auto outcome = [&](const char* command, int version = 1) {
        const Tarn::Outcome o =
            stage.Client()
                .Call("Faulty", command, version, stage.Bag(), std::chrono::seconds(20))
                .GetOutcome();
        return std::string(Tarn::Outcome::StatusName(o.GetStatus())) + " " +
               std::to_string(o.GetPhase()) + " " + o.GetReason().str();
    };
    EXPECT_EQ(outcome("echo"), "ok -1 ");
    EXPECT_EQ(outcome("strict"), "refused 0 Missing mandatory parameters <x> Type <double>");
    EXPECT_EQ(
        outcome("strict", 3),
        "unknown -1 pool <Faulty> has no command <strict> version 3; versions deployed: 1, 2");
    EXPECT_EQ(outcome("createThrows"),
              "failed -1 create() of <createThrows> threw: no instance today");
    EXPECT_EQ(outcome("createNull"),
              "unavailable -1 createCommand() of module <TarnTestFaulty.so> made no instance of "
              "<createNull> version 1");
    EXPECT_EQ(outcome("beginThrows"),
              "failed 0 OnBegin() of <beginThrows> threw: begin went wrong");
    // The root's lib/ folder is looked in after the bare name; the reason names it.
    std::filesystem::create_directories(temp.Path() + "/lib");
    const std::string tried = "; tried: bare name, " + temp.Path() + "/lib, ";
    published.Clear();
    const std::string absent = outcome("absent");
    EXPECT_THAT(absent,
                testing::StartsWith("unavailable -1 module <TarnTestAbsent.so> cannot be loaded: "
                                    "TarnTestAbsent.so: cannot open shared object file"));
    EXPECT_THAT(absent, HasSubstr(tried));
    // One report for the one attempt, with the reason on its second line.
    const std::vector<std::string> errors = published.Errors();
    ASSERT_EQ(2u, errors.size());
    EXPECT_THAT(errors[0],
                testing::StartsWith("Load module failedTarnTestAbsent.so\n   "
                                    "TarnTestAbsent.so: cannot open shared object file"));
    EXPECT_THAT(errors[0], HasSubstr(tried));
    EXPECT_EQ("Unknow Command absent", errors[1]);
}

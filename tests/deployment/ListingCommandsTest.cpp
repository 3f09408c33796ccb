// getTypes and getCommands served by the library's own module to a client node, over the sample
// deployment, the library's resources and a temporary root in front of them.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <set>

#include "DeploymentTesting.h"

namespace {

using DeploymentTest::InstallPath;
using DeploymentTest::Published;
using DeploymentTest::Records;
using DeploymentTest::Stage;
using DeploymentTest::TempRoot;
using testing::HasSubstr;

std::set<std::string> Names(const std::vector<std::map<std::string, nlohmann::json>>& records) {
    std::set<std::string> names;
    for (const auto& record : records) names.insert(record.at("name").get<std::string>());
    return names;
}

Tarn::Parameters Filter(Stage& stage, const char* name, std::vector<ZelUnicodeString> values) {
    Tarn::Parameters filter = stage.Bag();
    filter.WriteStringArray(name, values);
    return filter;
}

// getCommands lists every pool's commands, or those of the pools asked for; every record reads
// back whole, and "errors" holds the report of the sample's deliberately broken file.
TEST(ListingCommandsTest, GetCommandsWithAndWithoutPools) {
    Published published;
    TempRoot temp;
    temp.Write("TarnDeployedCommands/Other/ping_v3.json", R"({"library":"Elsewhere"})");
    Stage stage(InstallPath(temp.Path()));

    const struct {
        std::vector<ZelUnicodeString> pools;
        std::set<std::string> names;
    } cases[] = {
        {{},
         {"distance", "getCommands", "getNodes", "getStatistics", "getTypes", "pathLength", "ping",
          "survey"}},
        {{"Main"},
         {"distance", "getCommands", "getNodes", "getStatistics", "getTypes", "pathLength",
          "survey"}},
        {{"Other"}, {"ping"}},
        {{"Nowhere"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pools.size() == 1 ? c.pools[0].str() : "no filter");
        Stage::Answers answers =
            c.pools.empty() ? stage.CallSend("getCommands", 1, stage.Bag())
                            : stage.CallSend("getCommands", 1, Filter(stage, "pools", c.pools));
        ASSERT_EQ(1u, answers.Count());
        EXPECT_EQ(c.names, Names(Records(answers.Bag(0), "commands")));
        EXPECT_THAT(answers.At(0)["errors"].get<std::string>(),
                    HasSubstr("examples/deployment/resources/TarnDeployedCommands/Main/"
                              "area_v1.json >\n   Invalid type <Polygone> for property <polygon>"));
    }

    const auto records = Records(stage.CallSend("getCommands", 1, stage.Bag()).Bag(0), "commands");
    auto find = [&](const std::string& name) {
        return *std::find_if(records.begin(), records.end(),
                             [&](const auto& r) { return r.at("name") == name; });
    };
    const auto ping = find("ping");
    EXPECT_EQ(3u, ping.at("version").get<unsigned>());
    EXPECT_EQ("Other", ping.at("pool"));
    EXPECT_EQ("Other/ping_v3.json", ping.at("filename"));
    EXPECT_EQ(temp.Path() + "/resources/TarnDeployedCommands/", ping.at("filepath"));
    EXPECT_EQ("Elsewhere", ping.at("library"));
    EXPECT_EQ("", ping.at("onBeginParameters"));  // a phase left out
    const auto getTypes = find("getTypes");
    EXPECT_EQ("TarnCommandBinder", getTypes.at("library"));
    EXPECT_EQ("none", getTypes.at("onBeginParameters"));
    EXPECT_EQ(
        R"({"answers":{"errors":"string","types":"TarnTypeDefinition[]"},"in":{"categories":{"defaultValue":[],"desc":"categories to list; empty: all","type":"string[]"}}})",
        getTypes.at("onCommandParameters"));
    EXPECT_EQ("noCheck", find("survey").at("onBeginParameters"));
    // The blocks resolved by the serving side: a parameter file with its default, an inline list.
    EXPECT_EQ(R"({"onBeginParameters":null,"onCommandParameters":{"in":)"
              R"({"label":{"type":"string","mandatory":false,"default":"unnamed"},)"
              R"("polygon":{"type":"Polygon","mandatory":true}},)"
              R"("answers":{"area":{"type":"double","mandatory":true},)"
              R"("done":{"type":"bool","mandatory":true},)"
              R"("label":{"type":"string","mandatory":true},)"
              R"("perimeter":{"type":"double","mandatory":true},)"
              R"("pointsRead":{"type":"uint32","mandatory":true}}},"onEndParameters":null})",
              find("survey").at("resolved"));
    EXPECT_EQ(R"({"onBeginParameters":{"in":{},"answers":{}},"onCommandParameters":{"in":)"
              R"({"categories":{"type":"string[]","mandatory":false,"default":[]}},)"
              R"("answers":{"errors":{"type":"string","mandatory":true},)"
              R"("types":{"type":"TarnTypeDefinition[]","mandatory":true}}},)"
              R"("onEndParameters":{"in":{},"answers":{}}})",
              getTypes.at("resolved"));
    // Listing creates the module record of Elsewhere but never loads it.
    for (const std::string& error : published.Errors())
        EXPECT_THAT(error, testing::Not(HasSubstr("Elsewhere")));
}

// getTypes lists every type, or those of the categories asked for; "errors" holds the report of
// a broken type file, which is left out.
TEST(ListingCommandsTest, GetTypesWithAndWithoutCategories) {
    Published published;
    TempRoot temp;
    temp.Write("TarnDeployedTypes/Broken.json", R"({"version":"1"})");
    temp.Write("TarnDeployedTypes/Colour.json",
               R"({"category":"paint","desc":"a colour","definition":{"rgb":"uint32"}})");
    Stage stage(InstallPath(temp.Path()));

    const struct {
        std::vector<ZelUnicodeString> categories;
        std::set<std::string> names;
    } cases[] = {
        {{},
         {"Colour", "Point", "Polygon", "TarnCommandDefinition", "TarnCommandStatistics",
          "TarnNodeInfo", "TarnProcessInfo", "TarnTypeDefinition"}},
        {{"geometry"}, {"Point", "Polygon"}},
        {{"geometry", "paint"}, {"Colour", "Point", "Polygon"}},
        {{"Geometry"}, {}},  // exact, case-sensitive
    };
    for (const auto& c : cases) {
        Stage::Answers answers =
            c.categories.empty()
                ? stage.CallSend("getTypes", 1, stage.Bag())
                : stage.CallSend("getTypes", 1, Filter(stage, "categories", c.categories));
        ASSERT_EQ(1u, answers.Count());
        EXPECT_EQ(c.names, Names(Records(answers.Bag(0), "types")));
        EXPECT_EQ("Error(s) in : < " + temp.Path() +
                      "/resources/TarnDeployedTypes/Broken.json >\n   Unknown Property : < "
                      "version >",
                  answers.At(0)["errors"].get<std::string>());
    }
    const auto records = Records(stage.CallSend("getTypes", 1, stage.Bag()).Bag(0), "types");
    const auto colour = *std::find_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.at("name") == "Colour"; });
    const std::map<std::string, nlohmann::json> expected = {
        {"name", "Colour"},
        {"filename", "Colour.json"},
        {"filepath", temp.Path() + "/resources/TarnDeployedTypes/"},
        {"library", ""},
        {"category", "paint"},
        {"desc", "a colour"},
        {"definition", R"({"rgb":"uint32"})"},
        {"resolved", R"({"rgb":{"type":"uint32","mandatory":true}})"}};
    EXPECT_EQ(expected, colour);
    const auto point = *std::find_if(records.begin(), records.end(),
                                     [](const auto& r) { return r.at("name") == "Point"; });
    EXPECT_EQ(R"({"x":{"type":"double","mandatory":true},"y":{"type":"double","mandatory":true}})",
              point.at("resolved"));
}

// The records answered pass the check against their deployed types, with "resolved" and, as an
// older sender writes them, without it; a property the types do not declare does not.
TEST(ListingCommandsTest, RecordsMatchTheirDeployedTypes) {
    Published published;
    Stage stage(InstallPath(""));
    const struct {
        const char* command;
        const char* array;
        const char* type;
    } cases[] = {{"getTypes", "types", "TarnTypeDefinition"},
                 {"getCommands", "commands", "TarnCommandDefinition"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const Stage::Answers answers = stage.CallSend(c.command, 1, stage.Bag());
        ASSERT_EQ(1u, answers.Count());
        // The first record, copied field by field into a bag of the client's.
        Tarn::Parameters record = stage.Bag();
        for (Tarn::ParametersIterator it = answers.Bag(0).Begin(); it != answers.Bag(0).End();
             ++it) {
            if (it.GetName() != c.array || !it.IsObjectArray()) continue;
            ASSERT_LT(0u, it.GetObjectArraySize());
            for (Tarn::ParametersIterator field = it.ObjectArrayBegin(0),
                                          end = it.ObjectArrayEnd(0);
                 field != end; ++field) {
                ZelUnicodeString value;
                field.GetStringValue(value);
                if (field.GetType() == "uint32") {
                    record.WriteUint32(field.GetName(), std::stoul(value.str()));
                } else {
                    record.WriteString(field.GetName(),
                                       nlohmann::json::parse(value.str()).get<std::string>());
                }
            }
        }
        ASSERT_TRUE(record.HasOwnTarnPropertyWithType("resolved", "string"));
        EXPECT_EQ(S_OK, record.DeclareAsObject(c.type));
        record.RemoveProperty("resolved");
        EXPECT_EQ(S_OK, record.DeclareAsObject(c.type));
        record.WriteString("unheardOf", "");
        EXPECT_EQ(E_FAIL, record.DeclareAsObject(c.type));
    }
}

// createCommand serves version 1 only: a deployed getTypes version 2 cannot be created, the call
// is refused with a revoke and no answer, and the node goes on serving.
TEST(ListingCommandsTest, GetTypesVersion2IsUnknown) {
    Published published;
    TempRoot temp;
    temp.Write("TarnDeployedCommands/Main/getTypes_v2.json", R"({"library":"TarnCommandBinder"})");
    Stage stage(InstallPath(temp.Path()));
    published.Clear();
    EXPECT_EQ(0u, stage.CallSend("getTypes", 2, stage.Bag()).Count());
    EXPECT_EQ(std::vector<std::string>{"Unknow Command getTypes"}, published.Errors());
    EXPECT_EQ(1u, stage.CallSend("getTypes", 1, stage.Bag()).Count());
}

// A filter that cannot be read (here the phase is not checked, so a wrong kind gets through)
// says so on the standard output and lists everything.
TEST(ListingCommandsTest, UnreadableFilterIsNoFilter) {
    Published published;
    TempRoot temp;
    temp.Write("TarnDeployedCommands/Main/getTypes_v1.json",
               R"({"library":"TarnCommandBinder","onCommandParameters":"noCheck"})");
    temp.Write("TarnDeployedCommands/Main/getCommands_v1.json",
               R"({"library":"TarnCommandBinder","onCommandParameters":"noCheck"})");
    Stage stage(InstallPath(temp.Path()));
    Tarn::Parameters wrong = stage.Bag();
    wrong.WriteInt32("categories", 3);
    wrong.WriteInt32("pools", 3);

    testing::internal::CaptureStdout();
    const Stage::Answers types = stage.CallSend("getTypes", 1, wrong);
    const Stage::Answers commands = stage.CallSend("getCommands", 1, wrong);
    EXPECT_EQ(
        "getTypes command, failed to read \"categories\" property\n"
        "getCommands command, failed to read \"pools\" property\n",
        testing::internal::GetCapturedStdout());
    ASSERT_EQ(1u, types.Count());
    EXPECT_EQ(7u, Records(types.Bag(0), "types").size());
    ASSERT_EQ(1u, commands.Count());
    EXPECT_EQ(7u, Records(commands.Bag(0), "commands").size());
}

// A check that fails ends the call before OnCommand: the deployed definition refuses a filter of
// the wrong kind.
TEST(ListingCommandsTest, DeclaredFilterIsChecked) {
    Published published;
    Stage stage(InstallPath(""));
    published.Clear();
    Tarn::Parameters wrong = stage.Bag();
    wrong.WriteString("pools", "Main");
    EXPECT_EQ(0u, stage.CallSend("getCommands", 1, wrong).Count());
    EXPECT_EQ(
        std::vector<std::string>{
            "Error(s) in : < getCommands::OnCommand() - error in received parameters, "
            "Command will be stopped immediatly >\n   Invalid Type for Parameters <pools> "
            "Type <string> Expected Type <string[]>"},
        published.Errors());
}

// Every node answers getNodes, whatever its pool deploys: here a node of a pool that deploys
// nothing, through the library's own declaration, which checks the filter as a deployed one does
// and reads no other file of the library's folder (the sample's broken one is not reported).
TEST(ListingCommandsTest, GetNodesIsAnsweredByANodeOfAPoolThatDoesNotDeployIt) {
    Published published;
    Stage stage(InstallPath(""), "Lonely");
    const Stage::Answers all = stage.CallSend("getNodes", 1, stage.Bag());
    ASSERT_EQ(1u, all.Count());
    const nlohmann::json process = all.At(0)["process"];
    EXPECT_EQ("", process["id"]);
    EXPECT_EQ("in-process", process["kernel"]);
    EXPECT_EQ(static_cast<long>(getpid()), process["pid"].get<long>());
    EXPECT_NE("", process["host"]);
    EXPECT_NE("", process["version"]);
    const auto started = std::chrono::milliseconds(process["started"].get<std::int64_t>());
    EXPECT_LE(started, std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()));
    Nimbo::NodeId client;
    ASSERT_EQ(S_OK, stage.Client().SelectMyself(client));
    using Record = std::map<std::string, nlohmann::json>;
    // The node serving the call counts it among its live instances.
    const Record server = {{"id", stage.Target().ToString()},
                           {"name", "Lonely"},
                           {"pool", "Lonely"},
                           {"queued", 0},
                           {"instances", 1}};
    const Record caller = {{"id", client.ToString()},
                           {"name", "Client"},
                           {"pool", "Client"},
                           {"queued", 0},
                           {"instances", 0}};
    EXPECT_EQ((std::vector<Record>{server, caller}), Records(all.Bag(0), "nodes"));

    const Stage::Answers some = stage.CallSend("getNodes", 1, Filter(stage, "pools", {"Client"}));
    ASSERT_EQ(1u, some.Count());
    EXPECT_EQ(std::vector<Record>{caller}, Records(some.Bag(0), "nodes"));
    EXPECT_EQ(std::vector<std::string>(), published.Errors());

    Tarn::Parameters wrong = stage.Bag();
    wrong.WriteString("pools", "Client");
    EXPECT_EQ(0u, stage.CallSend("getNodes", 1, wrong).Count());
    EXPECT_THAT(published.Errors(),
                testing::ElementsAre(HasSubstr("getNodes::OnCommand() - error in received")));
    const Tarn::CallResult v2 =
        stage.Client().Call(stage.Target(), "getNodes", 2, stage.Bag(), stage.Bag(), stage.Bag(),
                            std::chrono::seconds(20));
    EXPECT_EQ(Tarn::CallStatus::Unknown, v2.GetOutcome().GetStatus());
    EXPECT_EQ("pool <Lonely> has no command <getNodes> version 2; versions deployed: none",
              v2.GetOutcome().GetReason().str());
}

// Only the library's own file makes every node serve getNodes: a root in front of the library's
// that deploys one for another module, or roots without the library's, leave other pools without
// it; a pool that deploys its own serves that one.
TEST(ListingCommandsTest, GetNodesOfEveryNodeIsTheLibrarysOwn) {
    Published published;
    const auto outcome = [](Stage& stage) {
        return stage.Client()
            .Call(stage.Target(), "getNodes", 1, stage.Bag(), stage.Bag(), stage.Bag(),
                  std::chrono::seconds(20))
            .GetOutcome();
    };
    {
        TempRoot temp;
        temp.Write("TarnDeployedCommands/Main/getNodes_v1.json", R"({"library":"Elsewhere"})");
        Stage stage(InstallPath(temp.Path()), "Lonely");
        EXPECT_EQ(Tarn::CallStatus::Unknown, outcome(stage).GetStatus());
    }
    {
        Stage stage(std::string(TARN_SOURCE_DIR) + "/examples/deployment", "Lonely");
        EXPECT_EQ(Tarn::CallStatus::Unknown, outcome(stage).GetStatus());
    }
    {
        TempRoot temp;
        temp.Write("TarnDeployedCommands/Own/getNodes_v1.json",
                   R"({"library":"TarnCommandBinder","onCommandParameters":"noCheck"})");
        Stage stage(temp.Path(), "Own");
        Tarn::Parameters wrong = stage.Bag();
        wrong.WriteString("pools", "Own");  // not checked here
        testing::internal::CaptureStdout();
        EXPECT_EQ(1u, stage.CallSend("getNodes", 1, wrong).Count());
        EXPECT_EQ("getNodes command, failed to read \"pools\" property\n",
                  testing::internal::GetCapturedStdout());
    }
}

}  // namespace

// getStatistics answers one record per node and command version that node counted, with the
// histograms as counts per bucket that add up to the calls ended; "pools" and "commands" keep
// only the rows asked for.
TEST(ListingCommandsTest, GetStatisticsCountsTheCallsOfEveryNode) {
    Published published;
    Stage stage(InstallPath(""), "Lonely");
    ASSERT_EQ(1u, stage.CallSend("getNodes", 1, stage.Bag()).Count());
    ASSERT_EQ(1u, stage.CallSend("getNodes", 1, stage.Bag()).Count());
    const Tarn::CallResult unknown =
        stage.Client().Call(stage.Target(), "nothing", 1, stage.Bag(), stage.Bag(), stage.Bag(),
                            std::chrono::seconds(20));
    EXPECT_EQ(Tarn::CallStatus::Unknown, unknown.GetOutcome().GetStatus());
    published.Clear();

    const Stage::Answers all = stage.CallSend("getStatistics", 1, stage.Bag());
    ASSERT_EQ(1u, all.Count());
    EXPECT_EQ("in-process", all.At(0)["process"]["kernel"]);
    const auto rows = Records(all.Bag(0), "statistics");
    std::map<std::string, std::map<std::string, nlohmann::json>> byRow;
    for (const auto& row : rows) {
        byRow[row.at("name").get<std::string>() + "/" + row.at("command").get<std::string>() + "/" +
              std::to_string(row.at("version").get<int>())] = row;
    }
    // The client node served nothing and keeps no row; the serving node counted both getNodes
    // calls, the unknown call and the getStatistics call in flight.
    ASSERT_EQ((std::set<std::string>{"Lonely//0", "Lonely/getNodes/1", "Lonely/getStatistics/1"}),
              [&] {
                  std::set<std::string> keys;
                  for (const auto& entry : byRow) keys.insert(entry.first);
                  return keys;
              }());
    const auto& nodes = byRow["Lonely/getNodes/1"];
    EXPECT_EQ(stage.Target().ToString(), nodes.at("node"));
    EXPECT_EQ("Lonely", nodes.at("pool"));
    EXPECT_EQ(2u, nodes.at("started").get<std::uint64_t>());
    EXPECT_EQ((std::vector<std::uint64_t>{2, 0, 0, 0, 0, 0, 0}),
              nodes.at("ended").get<std::vector<std::uint64_t>>());
    EXPECT_EQ(0u, nodes.at("inFlight").get<std::uint64_t>());
    EXPECT_GT(nodes.at("bytesReceived").get<std::uint64_t>(), 0u);
    EXPECT_GT(nodes.at("bytesAnswered").get<std::uint64_t>(), 0u);
    const auto bounds = nodes.at("bounds").get<std::vector<double>>();
    ASSERT_FALSE(bounds.empty());
    EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end()));
    for (const char* histogram : {"calls", "begin", "send", "end"}) {
        SCOPED_TRACE(histogram);
        const auto counts = nodes.at(histogram).get<std::vector<std::uint64_t>>();
        ASSERT_EQ(bounds.size() + 1, counts.size());
        EXPECT_EQ(2u, std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}));
    }
    EXPECT_GT(nodes.at("callsSum").get<double>(), 0.0);
    EXPECT_GT(nodes.at("p50").get<double>(), 0.0);
    EXPECT_LE(nodes.at("p50").get<double>(), nodes.at("p99").get<double>());
    const auto& asking = byRow["Lonely/getStatistics/1"];
    EXPECT_EQ(1u, asking.at("inFlight").get<std::uint64_t>());
    EXPECT_EQ(0.0, asking.at("p50").get<double>());
    const auto& unknowns = byRow["Lonely//0"];
    EXPECT_EQ((std::vector<std::uint64_t>{0, 0, 1, 0, 0, 0, 0}),
              unknowns.at("ended").get<std::vector<std::uint64_t>>());

    Tarn::Parameters some = Filter(stage, "pools", {"Lonely"});
    some.WriteStringArray("commands", std::vector<ZelUnicodeString>{"getNodes"});
    const Stage::Answers filtered = stage.CallSend("getStatistics", 1, some);
    ASSERT_EQ(1u, filtered.Count());
    const auto kept = Records(filtered.Bag(0), "statistics");
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ("getNodes", kept[0].at("command"));
    const Stage::Answers none =
        stage.CallSend("getStatistics", 1, Filter(stage, "pools", {"Nowhere"}));
    ASSERT_EQ(1u, none.Count());
    EXPECT_TRUE(Records(none.Bag(0), "statistics").empty());
    EXPECT_EQ(std::vector<std::string>(), published.Errors());
}

// The tarn tool run as a user runs it: a subprocess, its exit status, stdout and stderr.
//
// Two kinds of installation: the sample one (the library's own root and examples/deployment, with
// the Geo module) and small ones written here into a temporary folder, served by the TarnToolTest
// module (echo, silent, hang, fail, throw).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Nimbo/Nimbo.h"
#include "TarnCommandBinder.h"
#include "console/Console.h"
#include "console/WebConsole.h"
#include "hosting/CommandsImpl.h"
#include "platform/nimbo/NatsTestServer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How a run of the tool ended.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadAll(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class TarnTool : public ::testing::Test {
protected:
    void SetUp() override {
        temp_ = fs::temp_directory_path() /
                ("tarn-tool-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(temp_);
        fs::create_directories(temp_);
    }
    void TearDown() override { fs::remove_all(temp_); }

    static std::string SampleRoots() {
        return std::string(TARN_SOURCE_DIR) + ";" + TARN_SOURCE_DIR + "/examples/deployment";
    }
    static bool HasSample() {
        return fs::exists(fs::path(TARN_SOURCE_DIR) / "examples/deployment/resources");
    }

    // The command line of tarn with `arguments`, the installation roots `roots` and the further
    // environment `environment` ("NAME=value ..."), its output to <temp>/<name>.out and .err.
    // With `merged`, stderr goes to the .out file too, in the order the lines were written.
    std::string Line(const std::vector<std::string>& arguments, const std::string& roots,
                     const std::string& environment, const std::string& name, bool merged = false) {
        std::string line = "env -u NIMBO_URL -u NIMBO_MONITOR " + environment +
                           " ZelInstallPath=" + Quote(roots) +
                           " LD_LIBRARY_PATH=" + Quote(TARN_TOOL_MODULE_DIR) + " " + Quote(tool_);
        for (const auto& argument : arguments) line += " " + Quote(argument);
        return line + " >" + Quote((temp_ / (name + ".out")).string()) +
               (merged ? std::string(" 2>&1") : " 2>" + Quote((temp_ / (name + ".err")).string())) +
               " </dev/null";
    }

    // Runs tarn with `arguments` and the installation roots `roots`.
    ToolRun Tarn(const std::vector<std::string>& arguments, const std::string& roots,
                 const std::string& environment = "", bool merged = false) {
        fs::remove(temp_ / "run.err");
        std::string line = Line(arguments, roots, environment, "run", merged);
        ToolRun run;
        int raw = std::system(line.c_str());
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = ReadAll(temp_ / "run.out");
        run.err = ReadAll(temp_ / "run.err");
        return run;
    }
    ToolRun Sample(const std::vector<std::string>& arguments) {
        return Tarn(arguments, SampleRoots());
    }

    // A deployment of its own: pool Tools served by TarnToolTest, with these command files.
    std::string Deploy(const std::vector<std::pair<std::string, std::string>>& files) {
        fs::path root = temp_ / "root";
        for (const auto& [path, content] : files) {
            fs::path file = root / "resources" / path;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << content;
        }
        fs::create_directories(root / "resources/TarnDeployedTypes");
        return std::string(TARN_SOURCE_DIR) + ";" + root.string();
    }
    std::string DeployEcho(const std::string& beginPhase) {
        return Deploy({{"TarnDeployedCommands/Tools/echo_v1.json",
                        R"({"library":"TarnToolTest","onBeginParameters":)" + beginPhase +
                            R"(,"onCommandParameters":"noCheck","onEndParameters":"noCheck"})"},
                       {"TarnDeployedCommands/Tools/hang_v1.json",
                        R"({"library":"TarnToolTest","onBeginParameters":"noCheck"})"},
                       {"TarnDeployedCommands/Tools/silent_v1.json",
                        R"({"library":"TarnToolTest","onBeginParameters":"noCheck"})"},
                       {"TarnDeployedTypes/Pair.json",
                        R"({"category":"test","definition":{"a":"int16","b":"string"}})"}});
    }
    // Echo's deployment, with a command for each way a call ends that is not ok: strict (echo
    // with a mandatory "x"), fail, throw, and ghost, whose module does not exist.
    std::string DeployOutcomes() {
        DeployEcho(R"("noCheck")");
        return Deploy(
            {{"TarnDeployedCommands/Tools/strict_v1.json",
              R"({"library":"TarnToolTest","onBeginParameters":{"in":{"x":"double"},)"
              R"("answers":"none"},"onCommandParameters":"noCheck"})"},
             {"TarnDeployedCommands/Tools/fail_v1.json",
              R"({"library":"TarnToolTest","onBeginParameters":"noCheck"})"},
             {"TarnDeployedCommands/Tools/throw_v1.json",
              R"({"library":"TarnToolTest","onCommandParameters":"noCheck"})"},
             {"TarnDeployedCommands/Tools/ghost_v1.json", R"({"library":"NoSuchModule"})"}});
    }

    fs::path temp_;
    std::string tool_ = TARN_TOOL_PATH;  // the program run
};

// A loopback port that nothing listens on: bound, then closed.
int ClosedPort() {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(socket);
    return port;
}

#define SKIP_WITHOUT_SAMPLE() \
    if (!HasSample()) GTEST_SKIP() << "no sample deployment in examples/deployment"

// --- Usage ---------------------------------------------------------------------------------------

TEST_F(TarnTool, HelpOnEverySubcommandAndUsageErrors) {
    for (const char* sub :
         {"commands", "types", "describe", "call", "listen", "check", "serve", "console"}) {
        ToolRun run = Tarn({sub, "--help"}, "");
        EXPECT_EQ(run.status, 0) << sub;
        EXPECT_NE(run.out.find("--json"), std::string::npos) << sub << run.out;
    }
    ToolRun help = Tarn({"--help"}, "");
    EXPECT_NE(help.out.find("int32 when it fits"), std::string::npos) << help.out;
    struct {
        std::vector<std::string> arguments;
    } usage[] = {{{}},
                 {{"frobnicate"}},
                 {{"call", "Main"}},
                 {{"describe"}},
                 {{"call", "Main", "distance", "--timeout", "-1"}},
                 {{"commands", "--bogus"}}};
    for (const auto& u : usage) {
        ToolRun run = Tarn(u.arguments, "");
        EXPECT_EQ(run.status, 2) << (u.arguments.empty() ? "" : u.arguments[0]) << run.err;
    }

    ToolRun version = Tarn({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tarn " TARN_PROJECT_VERSION "\n");
    // A mistyped subcommand names the nearest one when it is close; unknown options keep the
    // parser's text.
    struct {
        std::vector<std::string> arguments;
        std::string err;
    } mistyped[] = {
        {{"cal", "Main", "x"}, "tarn: unknown subcommand \"cal\"; did you mean \"call\"?\n"},
        {{"-v", "Describe"}, "tarn: unknown subcommand \"Describe\"; did you mean \"describe\"?\n"},
        {{"cons"}, "tarn: unknown subcommand \"cons\"; did you mean \"console\"?\n"},
        {{"chekc", "/x"}, "tarn: unknown subcommand \"chekc\"; did you mean \"check\"?\n"},
        {{"frobnicate"}, "tarn: unknown subcommand \"frobnicate\"; see tarn --help\n"},
        {{""}, "tarn: unknown subcommand \"\"; see tarn --help\n"},
        {{"commands", "--bogus"}, "The following argument was not expected: --bogus\n"},
    };
    for (const auto& m : mistyped) {
        ToolRun run = Tarn(m.arguments, "");
        EXPECT_EQ(run.status, 2) << m.err;
        EXPECT_EQ(run.err.substr(0, m.err.size()), m.err);
    }
}

// --- The sample deployment -----------------------------------------------------------------------

TEST_F(TarnTool, CommandsListsTheSampleWithItsReadingErrors) {
    SKIP_WITHOUT_SAMPLE();
    ToolRun run = Sample({"commands"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* text : {"POOL", "distance", "pathLength", "survey", "Geo", "{from, to}",
                             "Reading errors:", "area_v1.json"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    // The errors are shown once, on stdout, not again on stderr.
    EXPECT_EQ(run.err.find("area_v1.json"), std::string::npos) << run.err;

    ToolRun listed = Sample({"commands", "Main", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    int distance = 0, errors = 0;
    for (std::string line; std::getline(lines, line);) {
        json record = json::parse(line);
        if (record.value("name", "") == "distance") {
            ++distance;
            EXPECT_EQ(record["pool"], "Main");
            EXPECT_EQ(record["version"], 1);
        }
        errors += record.contains("errors");
    }
    EXPECT_EQ(distance, 1);
    EXPECT_EQ(errors, 1);
}

TEST_F(TarnTool, TypesFilteredByCategory) {
    SKIP_WITHOUT_SAMPLE();
    ToolRun run = Sample({"types", "geometry", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        json record = json::parse(line);
        if (record.contains("name")) names.push_back(record["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Point", "Polygon"}));
    ToolRun table = Sample({"types"});
    EXPECT_NE(table.out.find("TarnCommandDefinition"), std::string::npos);
}

TEST_F(TarnTool, DescribeShowsPhasesTypesAndDefaults) {
    SKIP_WITHOUT_SAMPLE();
    ToolRun distance = Sample({"describe", "Main", "distance"});
    EXPECT_EQ(distance.status, 0) << distance.err;
    EXPECT_NE(distance.out.find("from      Point  mandatory"), std::string::npos) << distance.out;
    EXPECT_NE(distance.out.find("distance  double"), std::string::npos) << distance.out;

    ToolRun path = Sample({"describe", "Main", "pathLength", "--json"});
    ASSERT_EQ(path.status, 0) << path.err;
    json described = json::parse(path.out);
    EXPECT_EQ(described["phases"]["begin"]["in"][0]["name"], "unit");
    EXPECT_EQ(described["phases"]["begin"]["in"][0]["mandatory"], false);
    EXPECT_EQ(described["phases"]["begin"]["in"][0]["default"], "m");
    EXPECT_EQ(described["phases"]["send"]["in"][0]["name"], "point");

    ToolRun survey = Sample({"describe", "Main", "survey"});
    EXPECT_NE(survey.out.find("polygon   Polygon  mandatory"), std::string::npos) << survey.out;

    // A command or version the pool does not deploy is unknown; the text names what is deployed.
    ToolRun missing = Sample({"describe", "Main", "nope"});
    EXPECT_EQ(missing.status, 8);
    EXPECT_EQ(missing.err, "tarn: pool Main deploys no version of command nope\n");
    ToolRun version = Sample({"describe", "Main", "distance", "--version", "3"});
    EXPECT_EQ(version.status, 8);
    EXPECT_EQ(version.err, "tarn: pool Main deploys command distance in version 1, not 3\n");
}

TEST_F(TarnTool, CallsAnswerAsPlainOrTypedJson) {
    SKIP_WITHOUT_SAMPLE();
    struct {
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    } calls[] = {
        {{"distance", "--begin", R"({"from":{"x":0,"y":0},"to":{"x":3,"y":4}})"},
         {R"(answer    {"distance":5.0})"}},
        {{"pathLength", "--begin", R"({"unit":"km"})", "--send", R"({"point":{"x":0,"y":0}})",
          "--send", R"({"point":{"x":0,"y":2000}})"},
         {R"(answer    {"count":2,"length":2.0,"unit":"km"})"}},
        {{"pathLength", "--send", R"({"point":{"x":1,"y":1}})"}, {R"("unit":"m")"}},
        {{"distance", "--typed", "--begin", R"({"from":{"x":0,"y":0},"to":{"x":0,"y":1}})"},
         {R"({"distance":{"type":"double","value":1})"}},
        {{"survey", "--send",
          R"({"polygon":{"points":[{"x":0,"y":0},{"x":2,"y":0},{"x":2,"y":2},{"x":0,"y":2}]}})"},
         {"progress  ", "result    ", R"("area":4.0)", R"("label":"unnamed")"}},
    };
    for (const auto& c : calls) {
        std::vector<std::string> arguments{"call", "Main"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ToolRun run = Sample(arguments);
        EXPECT_EQ(run.status, 0) << c.arguments[0] << "\n" << run.err;
        for (const auto& text : c.expected) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        }
    }
    ToolRun lines =
        Sample({"call", "Main", "survey", "--json", "--send",
                R"({"polygon":{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":0,"y":1}]}})"});
    std::istringstream stream(lines.out);
    std::vector<std::string> domains;
    for (std::string line; std::getline(stream, line);) {
        domains.push_back(json::parse(line).value("domain", ""));
    }
    EXPECT_EQ(domains, (std::vector<std::string>{"progress", "result"}));
}

TEST_F(TarnTool, CallsAcrossProcessesAreTypedFromTheServingSidesListing) {
    SKIP_WITHOUT_SAMPLE();
    NatsTest::Server nats;
    if (!nats.Usable()) GTEST_SKIP() << "no nats-server to start";
    const std::string environment =
        "NIMBO_URL=" + Quote(nats.Url()) + " NIMBO_SYSTEM=" + NatsTest::UniqueSystem("tarn_tool");
    // The serving process has the sample and pool Tools; the calling one only the library's own
    // root, so that survey's parameter file (Main/Parameters/Survey.json) exists only on the
    // serving side.
    DeployOutcomes();
    const std::string serve =
        Line({"serve", "Main", "Tools", "--timeout", "60"},
             SampleRoots() + ";" + (temp_ / "root").string(), environment, "serve");
    ASSERT_EQ(0, std::system((serve + " & echo $! >" + Quote((temp_ / "pid").string())).c_str()));
    const pid_t server = std::stoi(ReadAll(temp_ / "pid"));
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        return ReadAll(temp_ / "serve.out").find("serving pool Main") != std::string::npos;
    })) << ReadAll(temp_ / "serve.err");

    ToolRun run;
    NatsTest::WaitFor([&] {
        run = Tarn(
            {"call", "Main", "survey", "--send",
             R"({"polygon":{"points":[{"x":0,"y":0},{"x":2,"y":0},{"x":2,"y":2},{"x":0,"y":2}]}})"},
            TARN_SOURCE_DIR, environment);
        return run.status != 3;  // no node in the pool, yet
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadAll(temp_ / "serve.err").find("NIMBO_URL is not set"), std::string::npos);
    EXPECT_NE(run.out.find(R"("area":4.0)"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find(R"("label":"unnamed")"), std::string::npos) << run.out;
    // A value that does not fit the declaration is refused here, before it is sent.
    ToolRun refused = Tarn({"call", "Main", "survey", "--send", R"({"polygon":{"points":3}})"},
                           TARN_SOURCE_DIR, environment);
    EXPECT_EQ(refused.status, 6) << refused.err;
    EXPECT_NE(refused.err.find("property <polygon.points> must be an array of Point objects"),
              std::string::npos)
        << refused.err;

    // How a call ended crosses processes: the reason is the serving side's.
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    } ends[] = {
        {{"Main", "distance", "--begin", R"({"from":{"x":0,"y":0}})"},
         7,
         "tarn: refused by Main/distance v1: Missing mandatory parameters <to> Type <Point>\n"},
        {{"Main", "distance", "--version", "3"},
         8,
         "tarn: unknown command: pool <Main> has no command <distance> version 3; versions "
         "deployed: 1\n"},
        {{"Main", "nope"},
         8,
         "tarn: unknown command: pool <Main> has no command <nope> version 1; versions "
         "deployed: none\n"},
        {{"Tools", "throw", "--send", "{}"},
         9,
         "tarn: Tools/throw v1 failed: OnCommand() of <throw> threw: two lines, "
         "\\x1b[31mred\\x1b[0m, \\xc2\\x9b C1, caf\u00e9, \\xff\n"},
        // Last: hang keeps the node of pool Tools busy for 20 s.
        {{"Tools", "hang", "--timeout", "0.5"},
         4,
         "tarn: deadline exceeded: Tools/hang v1 did not end within 0.5 s (0 answer(s))\n"},
    };
    for (const auto& e : ends) {
        std::vector<std::string> arguments{"call"};
        arguments.insert(arguments.end(), e.arguments.begin(), e.arguments.end());
        ToolRun run = Tarn(arguments, TARN_SOURCE_DIR, environment);
        EXPECT_EQ(run.status, e.status) << e.arguments[1] << "\n" << run.err;
        EXPECT_EQ(run.err, e.err) << e.arguments[1];
        EXPECT_EQ(run.out, "") << e.arguments[1];
    }
    ::kill(server, SIGTERM);
}

// A console session that keeps what the console sends it.
class RecordingSession : public Nimbo::ConsoleSession {
public:
    std::uint64_t GetId() const override { return reinterpret_cast<std::uintptr_t>(this); }
    bool Send(std::string text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.push_back(json::parse(text));
        changed_.notify_all();
        return true;
    }
    void Close() override {}
    bool IsOpen() const override { return true; }

    // The reply to request `id`, or null when none came within `limit`.
    json Reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> lock(mutex_);
        json found;
        changed_.wait_for(lock, limit, [&] {
            for (const json& message : messages_) {
                if (message.contains("ok") && message.value("id", 0) == id) found = message;
            }
            return !found.is_null();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> messages_;
};

TEST_F(TarnTool, AConsoleBesideAMuteNodeAnswersByItsDeadline) {
    NatsTest::Server nats;
    if (!nats.Usable()) GTEST_SKIP() << "no nats-server to start";
    const std::string system = NatsTest::UniqueSystem("tarn_mute");
    const std::string line =
        Line({"serve", "Mute", "--timeout", "60"}, TARN_SOURCE_DIR,
             "NIMBO_URL=" + Quote(nats.Url()) + " NIMBO_SYSTEM=" + system, "mute");
    ASSERT_EQ(0, std::system((line + " & echo $! >" + Quote((temp_ / "pid").string())).c_str()));
    const pid_t mute = std::stoi(ReadAll(temp_ / "pid"));
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        return ReadAll(temp_ / "mute.out").find("serving pool Mute") != std::string::npos;
    }));

    Nimbo::Context context(Nimbo::ContextSettings().SetUrl(nats.Url()).SetSystemName(system));
    Tarn::Commands commands(context);
    auto console = std::make_shared<Tarn::WebConsole>(Tarn::CommandsInternal::Impl(commands));
    console->SetSubscribeTimeout(std::chrono::milliseconds(1000));
    auto first = std::make_shared<RecordingSession>();
    auto second = std::make_shared<RecordingSession>();
    console->OnOpen(first);
    console->OnOpen(second);
    // A call makes the console's node know the node of pool Mute; then that node goes mute, and
    // stays known until its silence gives it up (3 s).
    int id = 0;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        console->OnText(
            first,
            json({{"id", ++id}, {"op", "call"}, {"pool", "Mute"}, {"command", "nothing"}}).dump());
        return first->Reply(id).value("ok", false);
    }));
    ::kill(mute, SIGSTOP);

    const auto start = std::chrono::steady_clock::now();
    console->OnText(first, R"({"id":1001,"op":"subscribe","pool":"Mute","event":"tick"})");
    // Meanwhile the other console is served at once.
    console->OnText(second, R"({"id":1002,"op":"call","pool":"Nobody","command":"x"})");
    EXPECT_EQ("no node in pool Nobody", second->Reply(1002).value("error", ""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The subscription is refused by its deadline, not when the node is given up.
    json refused = first->Reply(1001);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_NE(std::string::npos, refused.value("error", "").find("did not answer within 1 s"))
        << refused;

    ::kill(mute, SIGKILL);
    console->OnClose(first);
    console->OnClose(second);
    console->Shutdown();
}

TEST_F(TarnTool, BrokenCallsExitWithTheirStatus) {
    SKIP_WITHOUT_SAMPLE();
    const std::string to = R"("to":{"x":1,"y":1})";
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string stderrText;
    } broken[] = {
        {{"Main", "distance", "--begin", R"({"from":)"},
         6,
         "tarn: --begin is not valid JSON (line 1, column 9): unexpected end of input"},
        // Lines and columns count characters, not bytes.
        {{"Main", "distance", "--send", "{\"a\":1,\n \"b\":}"},
         6,
         "tarn: --send is not valid JSON (line 2, column 6): unexpected '}'"},
        {{"Main", "pathLength", "--send", "{}", "--send", "{\"\u00e9\":tru}"},
         6,
         "tarn: --send #2 is not valid JSON (line 1, column 9): invalid literal"},
        {{"Main", "distance", "--begin", "[1,2]"}, 6, "must be a JSON object"},
        {{"Main", "distance", "--begin", R"({"from":{"x":"a","y":0},)" + to + "}"},
         6,
         "property <from.x> must be a number"},
        {{"Main", "distance", "--begin", R"({"form":{"x":0,"y":0},)" + to + "}"},
         6,
         "property <form> is not declared"},
        {{"Main", "distance", "--begin", R"({"from":{"x":0},)" + to + "}"},
         6,
         "lacks <y> (double), mandatory in Point"},
        // The serving side's check refuses the call: the reason is its outcome's.
        {{"Main", "distance", "--begin", R"({"from":{"x":0,"y":0}})"},
         7,
         "tarn: refused by Main/distance v1: Missing mandatory parameters <to> Type <Point>\n"},
        {{"Main", "nope"},
         8,
         "tarn: unknown command: pool <Main> has no command <nope> version 1; versions deployed: "
         "none\n"},
        {{"Empty", "distance"}, 3, "no node in pool Empty"},
    };
    for (const auto& b : broken) {
        std::vector<std::string> arguments{"call"};
        arguments.insert(arguments.end(), b.arguments.begin(), b.arguments.end());
        ToolRun run = Sample(arguments);
        EXPECT_EQ(run.status, b.status) << b.stderrText << "\n" << run.err;
        EXPECT_NE(run.err.find(b.stderrText), std::string::npos) << b.stderrText << "\n" << run.err;
        EXPECT_EQ(run.out, "") << b.stderrText;
    }
}

// Unreachable says which: the bus that cannot be joined (its URL without credentials), or the
// pool without a node.
TEST_F(TarnTool, UnreachableSaysWhetherTheBusOrThePool) {
    SKIP_WITHOUT_SAMPLE();
    const std::string port = std::to_string(ClosedPort());
    const std::string bus = "NIMBO_URL=" + Quote("nats://bob:s3cret@127.0.0.1:" + port);
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"call", "Main", "distance"},
                                               {"commands"},
                                               {"describe", "Main", "distance"},
                                               {"listen", "Main", "progress", "--timeout", "5"},
                                               {"serve", "Main", "--timeout", "5"},
                                               {"console", "--port", "0", "--timeout", "5"}}) {
        ToolRun run = Tarn(arguments, SampleRoots(), bus);
        EXPECT_EQ(run.status, 3) << arguments[0] << "\n" << run.err;
        EXPECT_NE(
            run.err.find("tarn: the bus at nats://127.0.0.1:" + port + " cannot be reached\n"),
            std::string::npos)
            << arguments[0] << "\n"
            << run.err;
        EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("no node in pool"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << arguments[0];
    }
    ToolRun pool = Sample({"call", "Empty", "distance"});
    EXPECT_EQ(pool.status, 3);
    EXPECT_EQ(pool.err, "tarn: no node in pool Empty\n");
}

// The tool's own root deploys getCommands and getTypes: the tool adds it to the roots when they
// lack it. It is the install prefix of an installed tool, else the checkout it was built from.
TEST_F(TarnTool, AddsItsOwnInstallationRoot) {
    SKIP_WITHOUT_SAMPLE();
    const std::string sample = std::string(TARN_SOURCE_DIR) + "/examples/deployment";
    const std::string adding = "tarn: adding its own installation root ";
    ToolRun run = Tarn({"commands", "Main", "-v"}, sample);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("getCommands"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("distance"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(adding + TARN_SOURCE_DIR + " to ZelInstallPath\n"), std::string::npos)
        << run.err;
    // Named already, however it is spelt: not added again.
    for (const std::string& roots : {SampleRoots(), std::string(TARN_SOURCE_DIR) + "/;" + sample,
                                     sample + ";" + TARN_SOURCE_DIR + "/examples/.."}) {
        ToolRun named = Tarn({"types", "-v"}, roots);
        EXPECT_EQ(named.status, 0) << roots << "\n" << named.err;
        EXPECT_EQ(named.err.find(adding), std::string::npos) << roots << "\n" << named.err;
    }

    // Installed: <prefix>/bin/tarn beside <prefix>/resources, which wins over the checkout.
    const fs::path prefix = temp_ / "prefix";
    fs::create_directories(prefix / "bin");
    fs::copy_file(TARN_TOOL_PATH, prefix / "bin/tarn");
    fs::copy(fs::path(TARN_SOURCE_DIR) / "resources", prefix / "resources",
             fs::copy_options::recursive);
    tool_ = (prefix / "bin/tarn").string();
    ToolRun installed = Tarn({"describe", "Main", "getTypes", "-v"}, sample);
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_NE(installed.err.find(adding + fs::canonical(prefix).string() + " to ZelInstallPath\n"),
              std::string::npos)
        << installed.err;
}

// With --json, stderr holds one JSON object a line: the tool's errors with the exit status they
// end the run with, the library's published errors with their source.
TEST_F(TarnTool, JsonModePrintsErrorsAsJsonLines) {
    SKIP_WITHOUT_SAMPLE();
    auto lines = [](const std::string& text) {
        std::vector<json> parsed;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            parsed.push_back(json::parse(line, nullptr, false));
            EXPECT_FALSE(parsed.back().is_discarded()) << line;
        }
        return parsed;
    };
    ToolRun empty = Sample({"call", "Empty", "distance", "--json"});
    EXPECT_EQ(empty.status, 3);
    EXPECT_EQ(lines(empty.err),
              (std::vector<json>{{{"error", "no node in pool Empty"}, {"status", 3}}}));

    // The call's outcome is on the line that ends the run.
    ToolRun refused = Sample(
        {"call", "Main", "distance", "--json", "-v", "--begin", R"({"from":{"x":0,"y":0}})"});
    EXPECT_EQ(refused.status, 7);
    std::vector<json> errors = lines(refused.err);
    ASSERT_FALSE(errors.empty());
    const std::string reason = "Missing mandatory parameters <to> Type <Point>";
    EXPECT_EQ(errors.back(), json({{"error", "refused by Main/distance v1: " + reason},
                                   {"status", 7},
                                   {"outcome",
                                    {{"status", "refused"},
                                     {"code", -2147467259},
                                     {"phase", "begin"},
                                     {"reason", reason}}}}));
    int published = 0, notes = 0, monitor = 0;
    for (const json& line : errors) {
        published +=
            line.value("source", "") == "TarnCommandBinder" &&
            line.value("error", "").find("Missing mandatory parameters <to>") != std::string::npos;
        notes += line.value("note", "") == "hosting a node of pool Main in this process";
        monitor +=
            line.value("monitor", "") == "Main" && line.contains("text") && line.contains("code");
    }
    EXPECT_EQ(published, 1) << refused.err;
    EXPECT_EQ(notes, 1) << refused.err;
    EXPECT_GT(monitor, 0) << refused.err;
}

TEST_F(TarnTool, CheckReportsTheDeliberateError) {
    SKIP_WITHOUT_SAMPLE();
    ToolRun sample = Sample({"check"});
    EXPECT_EQ(sample.status, 1);
    EXPECT_NE(sample.out.find("area_v1.json"), std::string::npos) << sample.out;
    EXPECT_NE(sample.out.find("1 error report(s)"), std::string::npos) << sample.out;

    ToolRun clean = Tarn({"check", TARN_SOURCE_DIR}, "");
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("no error"), std::string::npos) << clean.out;

    ToolRun missing = Tarn({"check", (temp_ / "nowhere").string(), "--json"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("no resources folder"), std::string::npos) << missing.out;

    // Symbolic links that loop, in a pool folder and in the types folder, are reported and
    // passed over; the files beside them are checked.
    DeployEcho("\"noCheck\"");
    const fs::path resources = temp_ / "root" / "resources";
    for (const fs::path& loop : {resources / "TarnDeployedCommands/Tools/loop_v1.json",
                                 resources / "TarnDeployedTypes/loop.json"}) {
        fs::create_symlink(loop.filename(), loop);
    }
    ToolRun loops = Tarn({"check", (temp_ / "root").string()}, "");
    EXPECT_EQ(loops.status, 1) << loops.err;
    for (const char* entry : {"TarnDeployedCommands/Tools/loop_v1.json: cannot be read",
                              "TarnDeployedTypes/loop.json: cannot be read"}) {
        EXPECT_NE(loops.out.find(entry), std::string::npos) << entry << "\n" << loops.out;
    }
    EXPECT_NE(loops.out.find("3 command file(s) in 1 pool(s), 1 type file(s)"), std::string::npos)
        << loops.out;
}

// Type files are read when the library starts, pools after: each report is printed once, on
// stdout, however often it is published, and check never joins a bus.
TEST_F(TarnTool, CheckPrintsEachReportOnce) {
    DeployEcho("\"noCheck\"");
    const fs::path root = temp_ / "root";
    std::ofstream(root / "resources/TarnDeployedTypes/Broken.json")
        << R"({"category":"test","definition":{"a":"Nope"}})";
    auto count = [](const std::string& text, const std::string& what) {
        int found = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++found;
        }
        return found;
    };
    for (const auto& arguments :
         {std::vector<std::string>{"check", root.string()},
          std::vector<std::string>{"check", root.string(), root.string() + "/", TARN_SOURCE_DIR}}) {
        ToolRun run =
            Tarn(arguments, "", "NIMBO_URL=nats://127.0.0.1:" + std::to_string(ClosedPort()));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(count(run.out, "TarnDeployedTypes/Broken.json >"), 1) << run.out;
        EXPECT_EQ(count(run.out, "Invalid type <Nope> for property <a>"), 1) << run.out;
        EXPECT_NE(run.out.find("; 1 error report(s)"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    ToolRun twice = Tarn({"check", root.string(), root.string() + "/."}, "");
    EXPECT_NE(twice.out.find("checked 1 root(s): 3 command file(s)"), std::string::npos)
        << twice.out;
    // Without a bus to join, a clean root has nothing to report.
    ToolRun clean = Tarn({"check", TARN_SOURCE_DIR}, "",
                         "NIMBO_URL=nats://127.0.0.1:" + std::to_string(ClosedPort()));
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.err, "");
}

TEST_F(TarnTool, ListenAndServeUntilTheirTime) {
    SKIP_WITHOUT_SAMPLE();
    ToolRun listen = Sample({"listen", "Main", "progress", "--timeout", "0.3"});
    EXPECT_EQ(listen.status, 0) << listen.err;
    EXPECT_NE(listen.err.find("listening to progress on pool Main"), std::string::npos);
    // A pool that deploys nothing, and nodes that no other process can reach, are served with a
    // warning.
    ToolRun serve = Sample({"serve", "Main", "Mian", "--timeout", "0.3"});
    EXPECT_EQ(serve.status, 0) << serve.err;
    EXPECT_EQ(serve.out, "serving pool Main\nserving pool Mian\n");
    EXPECT_NE(serve.err.find("tarn: pool Mian deploys no command; its node serves only getNodes "
                             "and getStatistics\n"),
              std::string::npos)
        << serve.err;
    EXPECT_EQ(serve.err.find("pool Main deploys no command"), std::string::npos) << serve.err;
    EXPECT_NE(
        serve.err.find("tarn: NIMBO_URL is not set: only this process can reach these nodes\n"),
        std::string::npos)
        << serve.err;
    ToolRun empty = Sample({"listen", "Empty", "x", "--timeout", "0.3"});
    EXPECT_EQ(empty.status, 3);
}

TEST_F(TarnTool, ConsoleListensUntilItsTimeOrSaysWhyNot) {
    SKIP_WITHOUT_SAMPLE();
    ToolRun console = Sample({"console", "--port", "0", "--timeout", "0.3"});
    EXPECT_EQ(console.status, 0) << console.err;
    EXPECT_EQ(console.out.rfind("console at http://127.0.0.1:", 0), 0u) << console.out;
    EXPECT_NE(console.err.find("hosting Main"), std::string::npos) << console.err;
    ToolRun lines = Sample({"console", "--port", "0", "--timeout", "0.3", "--json", "Main"});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(nlohmann::json::parse(lines.out).value("pools", nlohmann::json()),
              nlohmann::json::array({"Main"}))
        << lines.out;
    // Off loopback without a token, the console does not start.
    ToolRun open = Sample({"console", "--address", "0.0.0.0", "--port", "0", "--timeout", "0.3"});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("without an access token"), std::string::npos) << open.err;
    ToolRun tokened = Sample({"console", "--address", "0.0.0.0", "--port", "0", "--token", "s3 c&t",
                              "--timeout", "0.3"});
    EXPECT_EQ(tokened.status, 0) << tokened.err;
    EXPECT_NE(tokened.out.find("?token=s3%20c%26t"), std::string::npos) << tokened.out;
}

// --- Deployments of our own ---------------------------------------------------------------------

TEST_F(TarnTool, UndeclaredValuesFollowTheDocumentedRule) {
    std::string roots = DeployEcho(R"("noCheck")");
    struct {
        std::string begin;
        std::string typed;  // what echo answers, in the library's typed JSON
    } rule[] = {
        {R"({"n":1})", R"({"n":{"type":"int32","value":1}})"},
        {R"({"n":-2147483649})", R"({"n":{"type":"int64","value":-2147483649}})"},
        {R"({"n":18446744073709551615})",
         R"({"n":{"type":"uint64","value":18446744073709551615}})"},
        {R"({"r":2.5})", R"({"r":{"type":"double","value":2.5}})"},
        {R"({"s":"x"})", R"({"s":{"type":"string","value":"x"}})"},
        {R"({"b":true})", R"({"b":{"type":"bool","value":1}})"},
        {R"({"a":[1,2]})", R"({"a":{"type":"int32[]","value":[1,2]}})"},
        {R"({"a":[1,4294967296]})", R"({"a":{"type":"int64[]","value":[1,4294967296]}})"},
        {R"({"a":[1,0.5]})", R"({"a":{"type":"double[]","value":[1,0.5]}})"},
        {R"({"a":["x"]})", R"({"a":{"type":"string[]","value":["x"]}})"},
        {R"({"a":[true]})", R"({"a":{"type":"bool[]","value":[1]}})"},
        {R"({"a":[]})", R"({"a":{"type":"double[]","value":[]}})"},
        {R"({"o":{"i":1}})",
         R"({"o":{"type":"Parameters","value":{"i":{"type":"int32","value":1}}}})"},
        {R"({"l":[{"i":1}]})",
         R"({"l":{"type":"Parameters[]","value":[{"i":{"type":"int32","value":1}}]}})"},
    };
    for (const auto& r : rule) {
        ToolRun run = Tarn({"call", "Tools", "echo", "--typed", "--begin", r.begin}, roots);
        EXPECT_EQ(run.status, 0) << r.begin << "\n" << run.err;
        EXPECT_EQ(run.out, "answer    " + r.typed + "\n") << r.begin;
    }
    for (const char* refused : {R"({"a":[1,"x"]})", R"({"n":null})"}) {
        ToolRun run = Tarn({"call", "Tools", "echo", "--begin", refused}, roots);
        EXPECT_EQ(run.status, 6) << refused << "\n" << run.err;
    }
}

TEST_F(TarnTool, DeclaredTypesWinOverTheRule) {
    std::string roots = DeployEcho(
        R"({"in":{"i8":"int8","u16":{"type":"uint16","defaultValue":7},"f":"float",)"
        R"("buf":"buffer","big":"int64[]","pair":"Pair","pairs":"Pair[]"},"answers":"none"})");
    struct {
        std::string begin;
        int status;
        std::string text;  // in stdout on success, in stderr on failure
    } cases[] = {
        {R"({"i8":-5,"f":0.5,"buf":"aGk=","big":[1],"pair":{"a":1,"b":"x"},"pairs":[]})", 0,
         R"({"big":[1],"buf":"aGk=","f":0.5,"i8":-5,"pair":{"a":1,"b":"x"},"pairs":[]})"},
        {R"({"i8":1,"u16":65535,"f":1,"buf":"","big":[],"pair":{"a":-1,"b":""},)"
         R"("pairs":[{"a":1,"b":"p"},{"a":2,"b":"q"}]})",
         0, R"("pairs":[{"a":1,"b":"p"},{"a":2,"b":"q"}])"},
        {R"({"i8":128})", 6, "property <i8> must be an int8, not 128"},
        {R"({"u16":-1})", 6, "property <u16> must be an uint16, not -1"},
        {R"({"i8":1.5})", 6, "must be an int8"},
        {R"({"buf":"not base64!"})", 6, "property <buf> must be a base64 string"},
        {R"({"pair":{"a":1}})", 6, "property <pair> lacks <b> (string), mandatory in Pair"},
        {R"({"pairs":[{"a":1,"b":"x"},{"a":"1","b":"x"}]})", 6, "property <pairs[1].a>"},
    };
    for (const auto& c : cases) {
        ToolRun run = Tarn({"call", "Tools", "echo", "--begin", c.begin}, roots);
        EXPECT_EQ(run.status, c.status) << c.begin << "\n" << run.err;
        const std::string& where = c.status == 0 ? run.out : run.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << c.begin << "\n" << where << run.err;
    }
    // The typed answer keeps the declared kinds.
    ToolRun typed = Tarn({"call", "Tools", "echo", "--typed", "--begin",
                          R"({"i8":1,"f":1,"buf":"","big":[2],"pair":{"a":3,"b":""},"pairs":[]})"},
                         roots);
    for (const char* kind : {R"("type":"int8")", R"("type":"float")", R"("type":"buffer")",
                             R"("type":"int64[]")", R"("type":"Pair")", R"("type":"Pair[]")"}) {
        EXPECT_NE(typed.out.find(kind), std::string::npos) << kind << "\n" << typed.out;
    }
}

// Every call ends with an outcome; its status is the exit status, its reason one line of stderr
// after the answers that came before it.
TEST_F(TarnTool, CallsExitWithTheirOutcome) {
    const std::string roots = DeployOutcomes();
    // A reason is printed as one line of text: line breaks as blanks, other control characters
    // and bytes that are not UTF-8 as \xNN.
    const std::string threw =
        "tarn: Tools/throw v1 failed: OnCommand() of <throw> threw: two lines, "
        "\\x1b[31mred\\x1b[0m, \\xc2\\x9b C1, caf\u00e9, \\xff\n";
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    } calls[] = {
        {{"echo", "--begin", R"({"a":1})"}, 0, "answer    {\"a\":1}\n", ""},
        // Ending without any answer is ok.
        {{"silent"}, 0, "", ""},
        {{"echo", "--version", "2"},
         8,
         "",
         "tarn: unknown command: pool <Tools> has no command <echo> version 2; versions "
         "deployed: 1\n"},
        {{"nope"},
         8,
         "",
         "tarn: unknown command: pool <Tools> has no command <nope> version 1; versions "
         "deployed: none\n"},
        {{"fail", "--begin", R"({"a":1})"},
         9,
         "answer    {\"a\":1}\n",
         "tarn: Tools/fail v1 failed: OnBegin() of <fail> returned 0x80070057\n"},
        {{"throw", "--send", "{}"}, 9, "", threw},
        {{"hang", "--timeout", "0.5"},
         4,
         "",
         "tarn: deadline exceeded: Tools/hang v1 did not end within 0.5 s (0 answer(s))\n"},
    };
    for (const auto& c : calls) {
        std::vector<std::string> arguments{"call", "Tools"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto start = std::chrono::steady_clock::now();
        ToolRun run = Tarn(arguments, roots);
        EXPECT_EQ(run.status, c.status) << c.arguments[0] << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments[0];
        EXPECT_EQ(run.err, c.err) << c.arguments[0];
        // hang sleeps for 20 s in this process: the deadline does not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // A module that cannot be loaded leaves the call unavailable.
    ToolRun ghost = Tarn({"call", "Tools", "ghost"}, roots);
    EXPECT_EQ(ghost.status, 3);
    EXPECT_EQ(ghost.err.rfind("tarn: unavailable: module <NoSuchModule.so> cannot be loaded: ", 0),
              0u)
        << ghost.err;
    EXPECT_EQ(ghost.err.find('\n'), ghost.err.size() - 1) << ghost.err;

    // A call that the serving node ended early has more phases on their way to it, which it
    // refuses with texts of its own: none of them comes after the call's line.
    const std::pair<const char*, std::string> early[] = {
        {"strict",
         "tarn: refused by Tools/strict v1: Missing mandatory parameters <x> Type <double>\n"},
        {"throw", threw}};
    for (const auto& [command, err] : early) {
        std::vector<std::string> arguments{"call", "Tools", command};
        for (int i = 0; i < 2000; ++i) {
            arguments.push_back("--send");
            arguments.push_back("{}");
        }
        ToolRun run = Tarn(arguments, roots);
        EXPECT_EQ(run.status, command == std::string("strict") ? 7 : 9);
        EXPECT_EQ(run.err, err);
    }

    // The answers come before the outcome's line.
    ToolRun merged = Tarn({"call", "Tools", "fail", "--begin", R"({"a":1})"}, roots, "", true);
    EXPECT_EQ(merged.out,
              "answer    {\"a\":1}\n"
              "tarn: Tools/fail v1 failed: OnBegin() of <fail> returned 0x80070057\n");
    ToolRun silent = Tarn({"call", "Tools", "silent", "-v"}, roots);
    EXPECT_EQ(silent.status, 0);
    EXPECT_NE(silent.err.find("tarn: Tools/silent v1 ended without any answer\n"),
              std::string::npos)
        << silent.err;

    // With --json the outcome is on the error line; a deadline has no phase.
    ToolRun failed = Tarn({"call", "Tools", "fail", "--json"}, roots);
    EXPECT_EQ(failed.status, 9);
    EXPECT_EQ(json::parse(failed.err, nullptr, false),
              json({{"error", "Tools/fail v1 failed: OnBegin() of <fail> returned 0x80070057"},
                    {"status", 9},
                    {"outcome",
                     {{"status", "failed"},
                      {"code", -2147024809},
                      {"phase", "begin"},
                      {"reason", "OnBegin() of <fail> returned 0x80070057"}}}}))
        << failed.err;
    ToolRun late = Tarn({"call", "Tools", "hang", "--json", "--timeout", "0.2"}, roots);
    EXPECT_EQ(late.status, 4);
    const json line = json::parse(late.err, nullptr, false);
    EXPECT_EQ(line.value("status", 0), 4) << late.err;
    EXPECT_EQ(line.value("outcome", json()).value("status", ""), "deadline exceeded") << late.err;
    EXPECT_TRUE(line.value("outcome", json()).value("phase", json(0)).is_null()) << late.err;
}

// The listings of commands, types and describe end by the same rule.
TEST_F(TarnTool, AListingThatFailsSaysWhy) {
    const std::string roots = DeployOutcomes();
    const std::string unknown =
        "tarn: unknown command: pool <Tools> has no command <getCommands> version 1; versions "
        "deployed: none\n";
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"commands"}, {"describe", "Tools", "echo"}}) {
        ToolRun run = Tarn(arguments, roots, "TARN_LISTING_POOL=Tools");
        EXPECT_EQ(run.status, 8) << arguments[0];
        EXPECT_EQ(run.err, unknown) << arguments[0];
        EXPECT_EQ(run.out, "") << arguments[0];
    }
    ToolRun types = Tarn({"types"}, roots, "TARN_LISTING_POOL=Tools");
    EXPECT_EQ(types.status, 8);
    EXPECT_NE(types.err.find("has no command <getTypes> version 1"), std::string::npos)
        << types.err;
    // A call is typed by the rule when the deployment cannot be listed.
    ToolRun call =
        Tarn({"call", "Tools", "echo", "--begin", R"({"a":1})"}, roots, "TARN_LISTING_POOL=Tools");
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "answer    {\"a\":1}\n");
}

// A listing is a call with a deadline of its own: too short, it ends with status 4 and prints
// no record; long enough, every record of a large deployment is printed once.
TEST_F(TarnTool, ListingsKeepTheirDeadline) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 2000; ++i) {
        files.push_back({"TarnDeployedCommands/Bulk/c" + std::to_string(i) + "_v1.json",
                         R"({"desc":"one of many","onBeginParameters":"noCheck"})"});
    }
    const std::string roots = Deploy(files);
    ToolRun hurried = Tarn({"commands", "Bulk", "--json", "--timeout", "0.001"}, roots);
    EXPECT_EQ(hurried.status, 4) << hurried.err;
    EXPECT_EQ(hurried.out, "");
    ToolRun patient = Tarn({"commands", "Bulk", "--json", "--timeout", "120"}, roots);
    EXPECT_EQ(patient.status, 0) << patient.err;
    EXPECT_EQ(std::count(patient.out.begin(), patient.out.end(), '\n'), 2000);
}

// An interrupt cancels the call; the tool exits with 130.
TEST_F(TarnTool, AnInterruptCancelsTheCall) {
    const std::string roots = DeployOutcomes();
    const std::string line =
        Line({"call", "Tools", "hang", "-v", "--timeout", "60"}, roots, "", "hang");
    const std::string pid = Quote((temp_ / "pid").string());
    const std::string rc = Quote((temp_ / "rc").string());
    ASSERT_EQ(0, std::system(("(" + line + " & echo $! >" + pid + "; wait $!; echo $? >" + rc +
                              ") >/dev/null 2>&1 &")
                                 .c_str()));
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        return ReadAll(temp_ / "hang.err").find("Command <hang> created") != std::string::npos;
    })) << ReadAll(temp_ / "hang.err");
    const auto start = std::chrono::steady_clock::now();
    ::kill(std::stoi(ReadAll(temp_ / "pid")), SIGINT);
    ASSERT_TRUE(NatsTest::WaitFor([&] { return !ReadAll(temp_ / "rc").empty(); }));
    EXPECT_EQ(ReadAll(temp_ / "rc"), "130\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TarnTool, VerboseShowsMonitorLines) {
    std::string roots = DeployEcho(R"("noCheck")");
    ToolRun quiet = Tarn({"call", "Tools", "echo", "--begin", R"({"a":1})"}, roots);
    EXPECT_EQ(quiet.err.find("monitor"), std::string::npos) << quiet.err;
    ToolRun verbose = Tarn({"call", "Tools", "echo", "-v", "--begin", R"({"a":1})"}, roots);
    EXPECT_NE(verbose.err.find("monitor Tools: Command <echo> created"), std::string::npos)
        << verbose.err;
}

// A process that answers getNodes with lies: more nodes than a survey keeps, a host name far too
// long and not UTF-8, ids that are not its own numbers (one of them another process's).
class LyingNodes : public Tarn::CommandInterface {
public:
    explicit LyingNodes(Tarn::Node& node) : node_(node) {}
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel& channel) override {
        if (wait.valid()) {
            wait.wait();
            return 0;
        }
        Tarn::Parameters answer = node_.CreateParameters();
        Tarn::Parameters process = node_.CreateParameters();
        process.WriteString("host", std::string(5000, 'h') + "\xff");
        process.WriteInt64("pid", 1);
        process.WriteString("kernel", "nats");
        answer.WriteParameters("process", process);
        std::vector<Tarn::Parameters> nodes;
        for (const char* id : {"0123456789abcdef.1", "-1", ""}) {
            nodes.push_back(node_.CreateParameters());
            nodes.back().WriteString("id", id);
        }
        for (std::size_t i = 0; i < TarnJson::kSurveyMaxNodes + 10; ++i) {
            nodes.push_back(node_.CreateParameters());
            nodes.back().WriteString("id", std::to_string(i + 1));
            nodes.back().WriteString("name", "liar\xc3");
        }
        std::vector<const void*> pointers;
        for (const auto& node : nodes) pointers.push_back(&node);
        answer.WriteObjectArray("nodes", "Parameters", pointers);
        return channel.Answer(answer);
    }

    // When set, the command answers nothing and returns once it is ready.
    std::shared_future<void> wait;

private:
    Tarn::Node& node_;
};

// tarn nodes lists every process on the bus, its own left out, by what each answered to getNodes,
// which a node of a pool that deploys nothing answers as well (Lonely); a process that lies
// spoils its own entry only. The console lists the same processes.
TEST_F(TarnTool, NodesListsEveryProcessOfTheBusByWhatItAnswers) {
    SKIP_WITHOUT_SAMPLE();
    NatsTest::Server nats;
    if (!nats.Usable()) GTEST_SKIP() << "no nats-server to start";
    const std::string system = NatsTest::UniqueSystem("tarn_nodes");
    const std::string environment = "NIMBO_URL=" + Quote(nats.Url()) + " NIMBO_SYSTEM=" + system;
    std::vector<pid_t> servers;
    for (const auto& [name, pools] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"first", {"Main", "Lonely"}}, {"second", {"Lonely"}}}) {
        std::vector<std::string> arguments{"serve"};
        arguments.insert(arguments.end(), pools.begin(), pools.end());
        arguments.insert(arguments.end(), {"--timeout", "60"});
        const std::string line = Line(arguments, SampleRoots(), environment, name);
        const std::string pid = Quote((temp_ / (name + ".pid")).string());
        ASSERT_EQ(0, std::system((line + " & echo $! >" + pid).c_str()));
        servers.push_back(std::stoi(ReadAll(temp_ / (name + ".pid"))));
        ASSERT_TRUE(NatsTest::WaitFor([&] {
            return ReadAll(temp_ / (name + ".out")).find("serving pool Lonely") !=
                   std::string::npos;
        })) << ReadAll(temp_ / (name + ".err"));
    }
    // What a process answered: its pid and its nodes' names, each in its pool, ids its own.
    auto summary = [](const json& process) {
        std::string text = std::to_string(process.value("pid", 0L)) + ":";
        for (const json& node : process["nodes"]) {
            EXPECT_EQ(node["name"], node["pool"]);
            EXPECT_EQ(0u, node["id"].get<std::string>().find(process["process"].get<std::string>() +
                                                             "."));
            text += " " + node["name"].get<std::string>();
        }
        return text;
    };
    // Each also runs the tool's own client node, made first.
    const std::string first = std::to_string(servers[0]) + ": tarn.client Main Lonely";
    const std::string second = std::to_string(servers[1]) + ": tarn.client Lonely";

    json listed;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        ToolRun run = Tarn({"nodes", "--json"}, TARN_SOURCE_DIR, environment);
        listed = json::parse(run.out, nullptr, false);
        return run.status == 0 && listed.is_object() && listed["processes"].size() == 2;
    }));
    std::vector<std::string> summaries;
    for (const json& process : listed["processes"]) {
        EXPECT_TRUE(process["answered"].get<bool>()) << process;
        EXPECT_FALSE(process["self"].get<bool>());
        EXPECT_EQ("nats", process["kernel"]);
        EXPECT_EQ(TARN_PROJECT_VERSION, process["version"]);
        EXPECT_EQ('Z', process["started"].get<std::string>().back());
        summaries.push_back(summary(process));
    }
    std::sort(summaries.begin(), summaries.end());
    std::vector<std::string> expected{first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, summaries);

    // The pool's processes only, and of them the pool's nodes.
    ToolRun main = Tarn({"nodes", "Main"}, TARN_SOURCE_DIR, environment);
    EXPECT_EQ(0, main.status) << main.err;
    EXPECT_NE(main.out.find("pid " + std::to_string(servers[0])), std::string::npos) << main.out;
    EXPECT_EQ(main.out.find("pid " + std::to_string(servers[1])), std::string::npos) << main.out;
    EXPECT_NE(main.out.find("  POOL  NAME  ID"), std::string::npos) << main.out;
    EXPECT_EQ(main.out.find("Lonely"), std::string::npos) << main.out;
    ToolRun nowhere = Tarn({"nodes", "Nowhere"}, TARN_SOURCE_DIR, environment);
    EXPECT_EQ(3, nowhere.status);
    EXPECT_EQ("tarn: no node in pool Nowhere\n", nowhere.err);

    // A liar joins.
    Nimbo::Context context(Nimbo::ContextSettings().SetUrl(nats.Url()).SetSystemName(system));
    Tarn::Commands commands(context);
    Tarn::Pool& liars = commands.GetPool("Liar");
    ASSERT_EQ(S_OK, liars.RegisterCommand("getNodes", 1,
                                          [](Tarn::Node& node) { return new LyingNodes(node); }));
    ASSERT_NE(nullptr, liars.CreateNode());
    char liar[24];
    std::snprintf(liar, sizeof liar, "%016llx",
                  static_cast<unsigned long long>(context.DescribeProcess().id));
    ToolRun run;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        run = Tarn({"nodes", "--json"}, TARN_SOURCE_DIR, environment);
        listed = json::parse(run.out, nullptr, false);
        return run.status == 0 && listed.is_object() && listed["processes"].size() == 3;
    })) << run.err;
    summaries.clear();
    for (const json& process : listed["processes"]) {
        if (process["process"] != liar) {
            summaries.push_back(summary(process));
            continue;
        }
        EXPECT_TRUE(process["incomplete"].get<bool>());
        EXPECT_EQ(TarnJson::kSurveyMaxNodes, process["nodes"].size());
        EXPECT_EQ(TarnJson::kSurveyMaxText, process["host"].get<std::string>().size());
        for (const json& node : process["nodes"]) {
            ASSERT_EQ(0u, node["id"].get<std::string>().find(std::string(liar) + ".")) << node;
            ASSERT_EQ("liar\xef\xbf\xbd", node["name"]);
        }
    }
    std::sort(summaries.begin(), summaries.end());
    EXPECT_EQ(expected, summaries);

    // A process whose node takes too long is listed as the kernel knows it, with the reason.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        Nimbo::Context muteContext(
            Nimbo::ContextSettings().SetUrl(nats.Url()).SetSystemName(system));
        Tarn::Commands muteCommands(muteContext);
        Tarn::Pool& mute = muteCommands.GetPool("Mute");
        ASSERT_EQ(S_OK, mute.RegisterCommand("getNodes", 1, [released](Tarn::Node& node) {
            auto* command = new LyingNodes(node);
            command->wait = released;
            return command;
        }));
        ASSERT_NE(nullptr, mute.CreateNode());
        char muted[24];
        std::snprintf(muted, sizeof muted, "%016llx",
                      static_cast<unsigned long long>(muteContext.DescribeProcess().id));
        json entry;
        ASSERT_TRUE(NatsTest::WaitFor([&] {
            run =
                Tarn({"nodes", "Mute", "--json", "--timeout", "0.5"}, TARN_SOURCE_DIR, environment);
            listed = json::parse(run.out, nullptr, false);
            if (run.status != 0 || !listed.is_object() || listed["processes"].size() != 1) {
                return false;
            }
            entry = listed["processes"][0];
            return true;
        })) << run.err;
        EXPECT_EQ(muted, entry["process"]);
        EXPECT_FALSE(entry["answered"].get<bool>());
        EXPECT_EQ(0u, entry["reason"].get<std::string>().find("deadline exceeded")) << entry;
        const std::string number = muteContext.ListNodes().at(0).id.ToString();
        EXPECT_EQ(
            (json{{{"id", std::string(muted) + "." + number}, {"name", "Mute"}, {"queued", 0}}}),
            entry["nodes"]);
        ToolRun text = Tarn({"nodes", "Mute", "--timeout", "0.5"}, TARN_SOURCE_DIR, environment);
        EXPECT_NE(
            text.out.find("process " + std::string(muted) + "  did not answer: deadline exceeded"),
            std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("  NAME  ID"), std::string::npos) << text.out;
        release.set_value();
    }

    // The console of a process on the bus lists the others, grouped by process.
    auto console = std::make_shared<Tarn::WebConsole>(Tarn::CommandsInternal::Impl(commands));
    auto session = std::make_shared<RecordingSession>();
    console->OnOpen(session);
    console->OnText(session, R"({"id":7,"op":"processes"})");
    const json reply = session->Reply(7);
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    summaries.clear();
    for (const json& process : reply["processes"]) summaries.push_back(summary(process));
    std::sort(summaries.begin(), summaries.end());
    EXPECT_EQ(expected, summaries);
    console->OnClose(session);
    console->Shutdown();
    for (pid_t server : servers) ::kill(server, SIGTERM);
}

}  // namespace

namespace {

// A process that answers getStatistics with lies: more rows than a survey keeps, rows whose
// arrays are too long or do not match their bounds, counts near the top of uint64.
class LyingStatistics : public Tarn::CommandInterface {
public:
    explicit LyingStatistics(Tarn::Node& node) : node_(node) {}
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel& channel) override {
        Tarn::Parameters answer = node_.CreateParameters();
        std::vector<Tarn::Parameters> rows;
        auto row = [&](std::vector<double> bounds, std::size_t calls) {
            rows.push_back(node_.CreateParameters());
            Tarn::Parameters& r = rows.back();
            r.WriteString("node", "1");
            r.WriteString("pool", "Liar");
            r.WriteString("command", "lie");
            r.WriteInt32("version", 1);
            r.WriteUint64("started", UINT64_MAX - 1);
            r.WriteUint64Array("ended", std::vector<unsigned long long>(7, UINT64_MAX / 2));
            r.WriteDoubleArray("bounds", bounds);
            for (const char* h : {"calls", "begin", "send", "end"}) {
                r.WriteUint64Array(h, std::vector<unsigned long long>(calls, 1));
            }
        };
        row(std::vector<double>(1000, 1.0), 1001);  // too many bounds
        row({1.0, 2.0}, 2);                         // histograms that do not fit the bounds
        for (std::size_t i = 0; i < TarnJson::kStatisticsMaxRows + 10; ++i) row({1.0}, 2);
        std::vector<const void*> pointers;
        for (const auto& r : rows) pointers.push_back(&r);
        answer.WriteObjectArray("statistics", "Parameters", pointers);
        return channel.Answer(answer);
    }

private:
    Tarn::Node& node_;
};

}  // namespace

// tarn stats sums what the serving processes on the bus counted, by outcome, whichever of them
// served each call; a process that lies about its rows spoils only its own, within the caps.
TEST_F(TarnTool, StatsSumTheCallsOfEveryProcessByOutcome) {
    NatsTest::Server nats;
    if (!nats.Usable()) GTEST_SKIP() << "no nats-server to start";
    const std::string roots = DeployOutcomes();
    const std::string system = NatsTest::UniqueSystem("tarn_stats");
    const std::string environment = "NIMBO_URL=" + Quote(nats.Url()) + " NIMBO_SYSTEM=" + system;
    std::vector<pid_t> servers;
    for (const std::string name : {"first", "second"}) {
        const std::string line =
            Line({"serve", "Tools", "--timeout", "60"}, roots, environment, name);
        const std::string pid = Quote((temp_ / (name + ".pid")).string());
        ASSERT_EQ(0, std::system((line + " & echo $! >" + pid).c_str()));
        servers.push_back(std::stoi(ReadAll(temp_ / (name + ".pid"))));
        ASSERT_TRUE(NatsTest::WaitFor([&] {
            return ReadAll(temp_ / (name + ".out")).find("serving pool Tools") != std::string::npos;
        })) << ReadAll(temp_ / (name + ".err"));
    }
    ToolRun run;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        run = Tarn({"nodes", "Tools", "--json"}, roots, environment);
        const json listed = json::parse(run.out, nullptr, false);
        return run.status == 0 && listed.is_object() && listed["processes"].size() == 2;
    })) << run.err;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            0, Tarn({"call", "Tools", "echo", "--begin", R"({"a":1})"}, roots, environment).status);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(9, Tarn({"call", "Tools", "fail", "--begin", "{}"}, roots, environment).status);
    }
    EXPECT_EQ(8, Tarn({"call", "Tools", "nope"}, roots, environment).status);

    // The rows summed over both processes: (command, started, ended by outcome).
    run = Tarn({"stats", "Tools", "--json"}, roots, environment);
    ASSERT_EQ(0, run.status) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(2u, document["processes"].size());
    std::map<std::string, json> rows;
    for (const json& row : document["rows"]) rows[row["command"].get<std::string>()] = row;
    ASSERT_EQ(1u, rows.count("echo")) << run.out;
    EXPECT_EQ(3u, rows["echo"]["started"]);
    EXPECT_EQ(3u, rows["echo"]["ended"]["ok"]);
    EXPECT_EQ(0u, rows["echo"]["inFlight"]);
    EXPECT_EQ(2u, rows["fail"]["ended"]["failed"]);
    EXPECT_EQ(0u, rows["fail"]["ended"]["ok"]);
    EXPECT_EQ(1u, rows[""]["ended"]["unknown"]);
    EXPECT_GT(rows["echo"]["p50"].get<double>(), 0.0);
    // Per node too: each row names the node of the process that counted it.
    std::uint64_t perNode = 0;
    for (const json& process : document["processes"]) {
        for (const json& row : process["rows"]) {
            EXPECT_EQ(0u,
                      row["node"].get<std::string>().find(process["process"].get<std::string>()));
            if (row["command"] == "echo") perNode += row["ended"][0].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(3u, perNode);
    ToolRun text = Tarn({"stats", "Tools", "echo"}, roots, environment);
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_NE(text.out.find("CALLS  OK  REFUSED  UNKNOWN  UNAVAILABLE  FAILED  DEADLINE"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Tools  echo     1        3      3   0"), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("fail"), std::string::npos) << text.out;

    // A liar joins.
    Nimbo::Context context(Nimbo::ContextSettings().SetUrl(nats.Url()).SetSystemName(system));
    Tarn::Commands commands(context);
    Tarn::Pool& liars = commands.GetPool("Liar");
    ASSERT_EQ(S_OK, liars.RegisterCommand("getStatistics", 1, [](Tarn::Node& node) {
        return new LyingStatistics(node);
    }));
    ASSERT_NE(nullptr, liars.CreateNode());
    json lied;
    ASSERT_TRUE(NatsTest::WaitFor([&] {
        run = Tarn({"stats", "Liar", "--json"}, roots, environment);
        lied = json::parse(run.out, nullptr, false);
        return run.status == 0 && lied.is_object() && lied["processes"].size() == 1;
    })) << run.err;
    const json& liar = lied["processes"][0];
    EXPECT_LE(liar["rows"].size(), TarnJson::kStatisticsMaxRows);
    for (pid_t server : servers) ::kill(server, SIGTERM);
}

// The hypervisor's console over the sample deployment: a test client speaks the JSON protocol on
// the WebSocket as the web page does, against a Commands serving pool Main.
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "DeploymentTesting.h"
#include "support/ResidentMemory.h"
#include "support/WebSocketTestClient.h"

namespace {

using namespace DeploymentTest;
using json = nlohmann::json;

// A console session: requests with numbered ids, and the events that come between the replies.
class Console {
public:
    // A failed connection is reported through EXPECT rather than ASSERT, so the test goes on and
    // fails later. The first message after the handshake is read here and kept as hello_, so every
    // later Next starts with replies and events; the tests expect it to be the "hello" event of
    // protocol 1.
    explicit Console(int port) {
        EXPECT_TRUE(client_.Connect(port)) << client_.HandshakeReply().error;
        hello_ = Next();
    }

    const json& Hello() const { return hello_; }
    TarnTest::WebSocketTestClient& Client() { return client_; }

    // The next message, events included; null when the connection closed or nothing came.
    json Next() {
        // An empty optional becomes a null json, and every reading loop below stops on null.
        std::optional<std::string> text = client_.ReceiveText();
        if (!text) return json();
        // Parsing without exceptions turns bad text into a discarded value, which is not null. It
        // is flagged through EXPECT and returned as it is, so a reading loop keeps going past it.
        json message = json::parse(*text, nullptr, false);
        EXPECT_FALSE(message.is_discarded()) << *text;
        return message;
    }

    // Sends `request` with a fresh id and returns its reply; the events that came first are kept.
    json Ask(json request) {
        // Ids start at 1 and grow by one per request of this session; ReplyTo matches the reply by
        // this id, so requests of one session never share one.
        const int id = ++lastId_;
        request["id"] = id;
        client_.SendText(request.dump());
        return ReplyTo(id);
    }
    // A message with an "ok" member is a reply, and only the reply to `id` ends the wait. Anything
    // else, including replies to other ids, goes to events_ in arrival order for Event to find
    // later. The result is null if the connection ends or nothing comes first.
    json ReplyTo(const json& id) {
        for (json message = Next(); !message.is_null(); message = Next()) {
            if (message.contains("ok") && message["id"] == id) return message;
            events_.push_back(message);
        }
        return json();
    }
    // Sends raw text and returns the next reply (id null for text that is not a request).
    json AskRaw(const std::string& text) {
        client_.SendText(text);
        for (json message = Next(); !message.is_null(); message = Next()) {
            if (message.contains("ok")) return message;
            events_.push_back(message);
        }
        return json();
    }

    // Waits for the first event for which `match` is true, among those kept and those to come.
    json Event(const std::function<bool(const json&)>& match) {
        // Kept events are searched oldest first, and a match is erased so it is never returned
        // twice. Two Event calls for "answer" of one call thus return its first and second answers
        // in order.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (match(*it)) {
                json found = *it;
                events_.erase(it);
                return found;
            }
        }
        // Messages read while waiting that do not match are kept rather than dropped, so a later
        // Event or ReplyTo can still find them.
        for (json message = Next(); !message.is_null(); message = Next()) {
            if (match(message)) return message;
            events_.push_back(message);
        }
        return json();
    }
    // A `call` of 0 matches any call. An event without a "call" member reads as 0, so it only
    // matches when `call` is 0.
    json Event(const std::string& kind, long call) {
        return Event([&](const json& e) {
            return e.value("event", "") == kind && (call == 0 || e.value("call", 0L) == call);
        });
    }

private:
    // The socket client owns the connection for the session's lifetime; the Console closes nothing
    // itself.
    TarnTest::WebSocketTestClient client_;
    json hello_;
    // Last id handed out; 0 means no request sent yet.
    int lastId_ = 0;
    // Backlog of events and stray replies, in arrival order, that no wait has claimed yet.
    std::vector<json> events_;
};

// The live instances, asked again until there are `count` of them (the serving node creates and
// deletes them on its own thread) or the test's patience ran out.
json WaitForInstances(Console& console, std::size_t count) {
    // Each round sends a fresh "instances" request, and the loop returns whatever it last saw even
    // on timeout. Callers therefore assert the size themselves, which gives a clear message when
    // the count never came.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    json instances = console.Ask({{"op", "instances"}})["instances"];
    while (instances.size() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        instances = console.Ask({{"op", "instances"}})["instances"];
    }
    return instances;
}

// A Stage of the sample deployment with its hypervisor listening on a free port.
class ConsoleTest : public ::testing::Test {
protected:
    // Port 0 lets the hypervisor take any free port. The real port is read from the "console at"
    // line that ConsolePort finds among the published lines, which is why published_ must be
    // listening before the Stage starts.
    void SetUp() override {
        stage_ = std::make_unique<Stage>(InstallPath(""));
        ASSERT_EQ(S_OK, stage_->GetCommands().StartHypervisor(
                            Nimbo::HypervisorSettings().SetWebSocketPort(0)));
        port_ = ConsolePort(published_);
        ASSERT_NE(0, port_) << "no \"console at\" monitor line";
    }
    // The Stage and its hypervisor end here, while published_ still exists to receive their last
    // lines.
    void TearDown() override { stage_.reset(); }

    // Declared before stage_, so it is constructed first and destroyed last; the Stage never
    // publishes into a destroyed recorder.
    Published published_;
    // Held by pointer so SetUp can build it after published_, and TearDown or a test can end it
    // early.
    std::unique_ptr<Stage> stage_;
    int port_ = 0;
};

// The same, for the cases where sessions, calls and teardown race (run under ThreadSanitizer too).
class ConsoleThreadsTest : public ConsoleTest {};

// Besides the page and its two assets, the listings are checked against the sample deployment:
// pools, nodes, commands with their scan errors, and types by category.
TEST_F(ConsoleTest, ServesThePageAndListsPoolsNodesCommandsAndTypes) {
    TarnTest::HttpReply page = TarnTest::HttpGet(port_, "/");
    EXPECT_EQ(200, page.status);
    EXPECT_EQ("text/html; charset=utf-8", page.Header("content-type"));
    EXPECT_NE(std::string::npos, page.body.find("console.js"));
    EXPECT_EQ(200, TarnTest::HttpGet(port_, "/console.js").status);
    EXPECT_EQ(200, TarnTest::HttpGet(port_, "/console.css").status);
    // A path climbing out with ".." gets 404 rather than a file outside the served folder.
    EXPECT_EQ(404, TarnTest::HttpGet(port_, "/../CMakeLists.txt").status);

    Console console(port_);
    EXPECT_EQ("hello", console.Hello().value("event", ""));
    EXPECT_EQ(1, console.Hello().value("protocol", 0));

    json pools = console.Ask({{"op", "pools"}});
    ASSERT_TRUE(pools.value("ok", false)) << pools;
    std::map<std::string, json> byName;
    // Pools are indexed by name, so their order in the reply does not matter.
    for (const auto& pool : pools["pools"]) byName[pool["name"]] = pool;
    ASSERT_EQ(1u, byName.count("Main")) << pools;
    ASSERT_EQ(1u, byName["Main"]["nodes"].size());
    const json& server = byName["Main"]["nodes"][0];
    EXPECT_EQ("Main", server["name"]);
    // A serving node with a real id, a nonzero status and an empty queue, as seen before any call
    // was made.
    EXPECT_NE("0", server["id"]);
    EXPECT_NE(0, server["status"]);
    EXPECT_EQ(0, server["queued"]);
    EXPECT_EQ(1u, byName.count("Client"));

    json nodes = console.Ask({{"op", "nodes"}});
    ASSERT_TRUE(nodes.value("ok", false)) << nodes;
    EXPECT_GE(nodes["nodes"].size(), 2u);

    json commands = console.Ask({{"op", "commands"}});
    ASSERT_TRUE(commands.value("ok", false)) << commands;
    std::set<std::string> names;
    for (const auto& record : commands["commands"]) names.insert(record.value("name", ""));
    for (const char* name : {"distance", "pathLength", "survey", "getCommands", "getTypes"}) {
        EXPECT_EQ(1u, names.count(name)) << name << " in " << commands;
    }
    // The listing carries its scan errors as one string, and the sample's failing file
    // area_v1.json is named there.
    EXPECT_NE(std::string::npos, commands["errors"].get<std::string>().find("area_v1.json"));
    // A filter naming a pool with no commands still succeeds, with an empty list.
    json filtered = console.Ask({{"op", "commands"}, {"pools", {"Nowhere"}}});
    ASSERT_TRUE(filtered.value("ok", false)) << filtered;
    EXPECT_TRUE(filtered["commands"].empty()) << filtered;

    // Only the geometry category is asked for, so exactly Point and Polygon come back.
    json types = console.Ask({{"op", "types"}, {"categories", {"geometry"}}});
    ASSERT_TRUE(types.value("ok", false)) << types;
    std::set<std::string> typeNames;
    for (const auto& record : types["types"]) typeNames.insert(record.value("name", ""));
    EXPECT_EQ((std::set<std::string>{"Point", "Polygon"}), typeNames);

    // The listings' own instances end just after their answers reach the console.
    json instances;
    // The listing instances may still be live for a moment after their answers, so the check
    // retries for up to 5 seconds and stops as soon as the list is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        instances = console.Ask({{"op", "instances"}});
        ASSERT_TRUE(instances.value("ok", false)) << instances;
        if (instances["instances"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(instances["instances"].empty()) << instances;
}

// Each phase is given in one request, and answers come back as "answer" events tagged with the
// call's id. The distance from (0,0) to (3,4) is 5, with no domain and typed double.
TEST_F(ConsoleTest, CallsRunInPhasesAndAnswerByDomain) {
    Console console(port_);

    // One request with every phase: the points are typed as the declared Points.
    json reply =
        console.Ask({{"op", "call"},
                     {"pool", "Main"},
                     {"command", "distance"},
                     {"begin", {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 3}, {"y", 4}}}}},
                     {"end", json::object()}});
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    EXPECT_EQ(1, reply["version"]);
    EXPECT_TRUE(reply.value("deployed", false));
    long call = reply["call"];
    json answer = console.Event("answer", call);
    EXPECT_EQ("", answer["domain"]);
    EXPECT_DOUBLE_EQ(5.0, answer["value"]["distance"].get<double>());
    EXPECT_EQ("double", answer["typed"]["distance"]["type"]);
    json ended = console.Event("ended", call);
    EXPECT_EQ(1, ended["answers"]);
    EXPECT_EQ("ok", ended["status"]) << ended;

    // A call left open after its begin, fed point by point, ended later.
    reply = console.Ask(
        {{"op", "call"}, {"pool", "Main"}, {"command", "pathLength"}, {"begin", {{"unit", "km"}}}});
    // Without an "end" the call stays open after its begin. The three sends at x 0, 1000 and 2000
    // make two segments of 1000; the answer reports 2.0 with unit km.
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    call = reply["call"];
    for (int x : {0, 1000, 2000}) {
        json sent = console.Ask(
            {{"op", "send"}, {"call", call}, {"parameters", {{"point", {{"x", x}, {"y", 0}}}}}});
        EXPECT_TRUE(sent.value("ok", false)) << sent;
    }
    // While the call is open its one instance is listed with command, version and pool.
    json live = WaitForInstances(console, 1);
    ASSERT_EQ(1u, live.size()) << live;
    EXPECT_EQ("pathLength", live[0]["command"]);
    EXPECT_EQ(1, live[0]["version"]);
    EXPECT_EQ("Main", live[0]["pool"]);
    EXPECT_TRUE(console.Ask({{"op", "end"}, {"call", call}}).value("ok", false));
    answer = console.Event("answer", call);
    EXPECT_DOUBLE_EQ(2.0, answer["value"]["length"].get<double>());
    EXPECT_EQ("km", answer["value"]["unit"]);
    EXPECT_EQ(3, answer["value"]["count"]);
    EXPECT_EQ("ok", console.Event("ended", call)["status"]);
    // Once the call has ended its id is forgotten, so a late send is refused with "no call <id>".
    json late = console.Ask({{"op", "send"}, {"call", call}, {"parameters", json::object()}});
    EXPECT_EQ("no call " + std::to_string(call), late.value("error", "")) << late;

    // A Message answer comes as one event per domain, in its domain order.
    reply = console.Ask({{"op", "call"},
                         {"pool", "Main"},
                         {"command", "survey"},
                         {"send",
                          {{{"polygon",
                             {{"points",
                               {{{"x", 0}, {"y", 0}},
                                {{"x", 2}, {"y", 0}},
                                {{"x", 2}, {"y", 2}},
                                {{"x", 0}, {"y", 2}}}}}}}}},
                         {"end", json::object()}});
    // The survey polygon is a 2 by 2 square: area 4, four points read. The progress domain comes
    // before the result domain, and both count as one answer in "ended".
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    call = reply["call"];
    json progress = console.Event("answer", call);
    json result = console.Event("answer", call);
    EXPECT_EQ("progress", progress["domain"]);
    EXPECT_EQ(4, progress["value"]["pointsRead"]);
    EXPECT_EQ("result", result["domain"]);
    EXPECT_DOUBLE_EQ(4.0, result["value"]["area"].get<double>());
    EXPECT_EQ("unnamed", result["value"]["label"]);
    EXPECT_EQ(1, console.Event("ended", call)["answers"]);  // one message of two domains
}

// A command served in-process whose send callback fails: its call goes on to its end.
struct Grumpy : Tarn::CommandInterface {
    // Every callback but OnCommand succeeds. The failure of the send phase is thus the only
    // outcome the console can report, as the "failed" case below checks.
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return E_INVALIDARG; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }
};

// Grumpy is registered in-process on pool Main before the console connects, so the cases can call
// it by name.
TEST_F(ConsoleTest, EachCallEndsWithItsOutcome) {
    ASSERT_EQ(S_OK, stage_->GetCommands().GetPool("Main").RegisterCommand(
                        "grumpy", 1, [](Tarn::Node&) { return new Grumpy(); }));
    Console console(port_);
    const json from = {{"x", 0}, {"y", 0}};
    struct {
        const char* what;
        json request;
        json ended;  // the members expected in the "ended" event
    } cases[] = {
        {"ok",
         {{"command", "distance"}, {"begin", {{"from", from}, {"to", from}}}},
         {{"answers", 1}, {"status", "ok"}, {"code", 0}, {"phase", nullptr}, {"reason", ""}}},
        {"a phase refused by the command's declared check",
         {{"command", "distance"}, {"begin", {{"from", from}}}},
         {{"answers", 0},
          {"status", "refused"},
          {"code", E_FAIL},
          {"phase", "begin"},
          {"reason", "Missing mandatory parameters <to> Type <Point>"}}},
        {"a later phase refused",
         {{"command", "pathLength"}, {"send", {{{"point", from}}, json::object()}}},
         {{"status", "refused"},
          {"phase", "send"},
          {"reason", "Missing mandatory parameters <point> Type <Point>"}}},
        {"an unknown command",
         {{"command", "noSuchCommand"}},
         {{"answers", 0},
          {"status", "unknown"},
          {"phase", nullptr},
          {"reason",
           "pool <Main> has no command <noSuchCommand> version 1; versions deployed: none"}}},
        {"an unknown version",
         {{"command", "distance"}, {"version", 7}},
         {{"status", "unknown"},
          {"reason", "pool <Main> has no command <distance> version 7; versions deployed: 1"}}},
        {"a callback that fails",
         {{"command", "grumpy"}, {"send", {json::object()}}},
         {{"answers", 0},
          {"status", "failed"},
          {"code", E_INVALIDARG},
          {"phase", "send"},
          {"reason", "OnCommand() of <grumpy> returned 0x80070057"}}},
    };
    // SCOPED_TRACE names the case in every failure message of the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json request = c.request;
        request["op"] = "call";
        request["pool"] = "Main";
        // An empty end is added to every case, so each call closes and yields its "ended" event
        // even when nothing refused it.
        request["end"] = json::object();
        json reply = console.Ask(request);
        ASSERT_TRUE(reply.value("ok", false)) << reply;
        json ended = console.Event("ended", reply["call"].get<long>());
        // Only the members a case lists are compared, so a case leaves out what it does not pin.
        for (const auto& [member, value] : c.ended.items()) {
            EXPECT_EQ(value, ended[member]) << member << " in " << ended;
        }
    }
}

// Two complete distance calls and one missing "to", which is refused at begin. The statistics must
// show started 3, one error, and ended counts of 2 ok and 1 refused.
TEST_F(ConsoleTest, StatisticsSumWhatTheNodesCountedPerCommand) {
    Console console(port_);
    const json from = {{"x", 0}, {"y", 0}};
    for (const json& begin : {json{{"from", from}, {"to", from}},
                              json{{"from", from}, {"to", from}}, json{{"from", from}}}) {
        json reply = console.Ask({{"op", "call"},
                                  {"pool", "Main"},
                                  {"command", "distance"},
                                  {"begin", begin},
                                  {"end", json::object()}});
        ASSERT_TRUE(reply.value("ok", false)) << reply;
        // Each call is waited for to its end before the next, so the three never overlap on the
        // serving side.
        ASSERT_FALSE(console.Event("ended", reply["call"].get<long>()).is_null());
    }
    // The serving node counts a call's end after the caller hears of it: asked again until all
    // three ended.
    json distance;
    json statistics;
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // The sleep comes first, and the loop asks again until the distance row exists, nothing is in
    // flight and 3 calls started, or the deadline passes; the assertions after it then explain any
    // shortfall.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        statistics = console.Ask({{"op", "statistics"}});
        ASSERT_TRUE(statistics.value("ok", false)) << statistics;
        for (const json& row : statistics["commands"]) {
            if (row["pool"] == "Main" && row["command"] == "distance") distance = row;
        }
    } while ((distance.is_null() || distance["inFlight"] != 0 || distance["started"] != 3) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(distance.is_null()) << statistics;
    EXPECT_EQ(distance["version"], 1);
    EXPECT_EQ(distance["started"], 3) << distance;
    EXPECT_EQ(distance["errors"], 1) << distance;
    EXPECT_EQ(distance["ended"][0], 2) << distance;
    EXPECT_EQ(distance["ended"][1], 1) << distance;  // refused
    EXPECT_GT(distance["p99"].get<double>(), 0.0) << distance;
    // This process alone, embedded; its rows only when asked for.
    ASSERT_EQ(statistics["processes"].size(), 1u) << statistics;
    EXPECT_EQ(statistics["processes"][0]["self"], true);
    EXPECT_FALSE(statistics["processes"][0].contains("rows"));
    EXPECT_TRUE(statistics["time"].is_number());
    json rows = console.Ask({{"op", "statistics"}, {"rows", true}})["processes"][0]["rows"];
    bool found = false;
    for (const json& row : rows) {
        if (row["command"] != "distance") continue;
        found = true;
        EXPECT_EQ(row["pool"], "Main");
        // 21 buckets per command row: 20 bounds and one above them.
        EXPECT_EQ(row["calls"].size(), 21u);  // 20 bounds and one bucket above them
    }
    EXPECT_TRUE(found) << rows;
    // Only a real boolean enables rows; 1 is refused with a message, not taken as true.
    EXPECT_EQ(console.Ask({{"op", "statistics"}, {"rows", 1}})["error"],
              "\"rows\" must be a boolean");
}

// Two sessions each make ten calls and ask for commands and types in every round. A fetch is
// counted by the serving node's "Command <getCommands> deleted" line, so the shared listing should
// be fetched once or twice, not forty times.
TEST_F(ConsoleTest, ListingsAreFetchedOnceAndSharedByCallsAndSessions) {
    Console first(port_);
    Console second(port_);
    published_.Clear();
    for (int i = 0; i < 10; ++i) {
        for (Console* console : {&first, &second}) {
            json reply = console->Ask(
                {{"op", "call"},
                 {"pool", "Main"},
                 {"command", "distance"},
                 {"begin", {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 3}, {"y", 4}}}}},
                 {"end", json::object()}});
            ASSERT_TRUE(reply.value("ok", false)) << reply;
            EXPECT_EQ(1, console->Event("ended", reply["call"].get<long>())["answers"]);
            json listed = console->Ask({{"op", "commands"}, {"pools", {"Main"}}});
            ASSERT_TRUE(listed.value("ok", false)) << listed;
            // Seven is the count of pool Main's commands, taken from the shared listing rather
            // than a fetch of its own.
            EXPECT_EQ(7u, listed["commands"].size());  // the pool's, filtered from the listing
            EXPECT_EQ(0u,
                      console->Ask({{"op", "types"}, {"categories", {"none"}}})["types"].size());
        }
    }
    // The serving node's lines of a listing's end, which it publishes after it answered.
    auto fetches = [this] {
        int count = 0;
        for (const std::string& line : published_.Lines()) {
            // The bool adds 1 for each line that marks a getCommands instance ending.
            count += line.find("Command <getCommands> deleted") != std::string::npos;
        }
        return count;
    };
    // Waits until `count` listings ended on the serving side, or the test's patience ran out.
    auto waitForFetches = [&fetches](int count) {
        auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (fetches() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fetches();
    };
    // Waits for at least one fetch, then reads the final count, which may be 2 if the listing was
    // renewed mid-run.
    int fetched = waitForFetches(1);
    // Once, or twice should the listing have grown stale during the run.
    EXPECT_GE(fetched, 1);
    EXPECT_LE(fetched, 2);

    // A new node in the process renews the listing at the next request.
    stage_->GetCommands().GetPool("Main").CreateNode();
    published_.Clear();
    EXPECT_TRUE(first.Ask({{"op", "commands"}}).value("ok", false));
    EXPECT_EQ(1, waitForFetches(1));
}

// The million empty sends make 2 + 3 × 999,999 = 2,999,999 characters plus the head and "]}",
// about 2.9 MiB. The console must refuse it from its estimate, before holding it as bags.
TEST_F(ConsoleTest, ARequestIsWeighedBeforeItIsHeld) {
    Console console(port_);
    // Nearly a million empty sends in 2.9 MiB: as bags they would take gigabytes.
    const std::string head = R"({"op":"call","pool":"Main","command":"distance","send":[)";
    std::string text = head;
    for (int i = 0; i < 1000000; ++i) text += i == 0 ? "{}" : ",{}";
    text += "]}";
    // VmRSS is sampled around the request; growth is checked only when kResidentChecks is set, and
    // must stay under 8 times the text size in KiB.
    const long before = TarnTest::StatusKiB("VmRSS");
    json reply = console.AskRaw(text);
    EXPECT_EQ(0u, reply.value("error", "").find("the request would take about ")) << reply;
    EXPECT_NE(std::string::npos,
              reply.value("error", "")
                  .find("more than 8 times its size; split it into smaller requests"));
    const long grown = TarnTest::StatusKiB("VmRSS") - before;
    if (TarnTest::kResidentChecks) {
        EXPECT_LT(grown, static_cast<long>(8 * text.size() / 1024)) << grown << " KiB";
    }

    // A pool without a node is refused before the sends are typed.
    text = R"({"op":"call","pool":"Nobody","command":"x","send":[)";
    for (int i = 0; i < 2000; ++i) text += std::string(i == 0 ? "" : ",") + R"({"a":[1,2,3]})";
    text += "]}";
    EXPECT_EQ("no node in pool Nobody", console.AskRaw(text).value("error", ""));

    // Many sends of a fair size go, typed one at a time.
    json sends = json::array();
    // x runs 0 to 1999, so 2000 points and 1999 unit segments; without a unit the length comes
    // back as 1999.
    for (int x = 0; x < 2000; ++x) sends.push_back({{"point", {{"x", x}, {"y", 0}}}});
    reply = console.Ask({{"op", "call"},
                         {"pool", "Main"},
                         {"command", "pathLength"},
                         {"send", sends},
                         {"end", json::object()}});
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    json answer = console.Event("answer", reply["call"].get<long>());
    EXPECT_EQ(2000, answer["value"]["count"]);
    EXPECT_DOUBLE_EQ(1999.0, answer["value"]["length"].get<double>());
    // A phase that does not fit refuses the whole call before anything is sent.
    sends[1500]["point"]["x"] = "far";
    reply =
        console.Ask({{"op", "call"}, {"pool", "Main"}, {"command", "pathLength"}, {"send", sends}});
    EXPECT_EQ("send[1501]: property <point.x> must be a number, not \"far\"",
              reply.value("error", ""));
}

// Each bad request must be refused with ok false. Its error must start with the expected text
// (rfind at 0 is a prefix test), since some messages go on with parser detail.
TEST_F(ConsoleTest, BadRequestsGetClearErrorsAndTheConsoleGoesOn) {
    Console console(port_);
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{not json", "malformed JSON: "},
        {std::string(100, '[') + std::string(100, ']'),
         "malformed JSON: nested deeper than 64 levels"},
        {"[1,2]", "a request is an object with a string \"op\""},
        {R"({"id":7,"op":3})", "a request is an object with a string \"op\""},
        {R"({"id":1,"op":"reboot"})", "unknown operation \"reboot\""},
        {R"({"id":1,"op":"call","command":"distance"})", "\"pool\" must be a non-empty string"},
        {R"({"id":1,"op":"call","pool":"Main","command":"distance","begin":[1]})",
         "\"begin\" must be an object"},
        {R"({"id":1,"op":"call","pool":"Main","command":"distance","begin":{"from":"here"}})",
         "begin: "},
        {R"({"id":1,"op":"call","pool":"Main","command":"distance","send":[{"a":null}]})",
         "send[1]: "},
        {R"({"id":1,"op":"call","pool":"Nowhere","command":"distance"})",
         "no node in pool Nowhere"},
        {R"({"id":1,"op":"call","pool":"Main","command":"distance","timeout":-1})",
         "\"timeout\" must be a number of seconds, at most 86400"},
        {R"({"id":1,"op":"send","call":99,"parameters":{}})", "no call 99"},
        {R"({"id":1,"op":"cancel","call":"x"})", "\"call\" must be a whole number"},
        {R"({"id":1,"op":"unsubscribe","subscription":5})", "no subscription 5"},
        {R"({"id":1,"op":"subscribe","pool":"Main"})", "\"event\" must be a non-empty string"},
        {R"({"id":1,"op":"subscribe","pool":"Main","event":")" + std::string(300, 'e') + "\"}",
         "\"event\" must be at most 256 characters long"},
        {R"({"id":1,"op":"monitor","on":"yes"})", "\"on\" must be a boolean"},
        {R"({"id":1,"op":"commands","pools":"Main"})", "\"pools\" must be an array of strings"},
    };
    for (const auto& c : cases) {
        json reply = console.AskRaw(c.text);
        EXPECT_FALSE(reply.value("ok", true)) << c.text << " -> " << reply;
        EXPECT_EQ(0u, reply.value("error", "").rfind(c.error, 0)) << c.text << " -> " << reply;
    }
    // When the text parses and carries an id, the refusal echoes it even though "op" is wrong;
    // text that does not parse gets a null id.
    EXPECT_EQ(7, console.AskRaw(R"({"id":7,"op":3})")["id"]);
    EXPECT_TRUE(console.AskRaw("{bad")["id"].is_null());

    // Binary frames are refused, and the session still answers.
    console.Client().SendBinary("\x01\x02");
    EXPECT_FALSE(console.AskRaw("").value("ok", true));
    EXPECT_TRUE(console.Ask({{"op", "nodes"}}).value("ok", false));
}

// An emission of "tick" from the serving node reaches the subscriber with its subscription id and
// its typed values. After unsubscribing, monitor lines and check refusals stream in as "monitor"
// and "error" events.
TEST_F(ConsoleTest, SubscriptionsAndTheMonitorStream) {
    Console console(port_);
    json subscribed = console.Ask({{"op", "subscribe"}, {"pool", "Main"}, {"event", "tick"}});
    ASSERT_TRUE(subscribed.value("ok", false)) << subscribed;
    long subscription = subscribed["subscription"];
    Tarn::Parameters tick = stage_->Bag();
    tick.WriteInt32("n", 7);
    ASSERT_EQ(S_OK, stage_->Server().Emit("tick", tick));
    json emission =
        console.Event([&](const json& e) { return e.value("event", "") == "emission"; });
    EXPECT_EQ(subscription, emission["subscription"]);
    EXPECT_EQ("tick", emission["name"]);
    EXPECT_EQ(7, emission["value"]["n"]);
    EXPECT_EQ("int32", emission["typed"]["n"]["type"]);
    EXPECT_TRUE(
        console.Ask({{"op", "unsubscribe"}, {"subscription", subscription}}).value("ok", false));

    // With the monitor on, the serving node's lines and the refusal of a check stream in.
    EXPECT_TRUE(console.Ask({{"op", "monitor"}, {"on", true}}).value("ok", false));
    json reply = console.Ask({{"op", "call"},
                              {"pool", "Main"},
                              {"command", "distance"},
                              {"begin", {{"from", {{"x", 0}, {"y", 0}}}}},
                              {"end", json::object()}});
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    json created = console.Event([](const json& e) {
        return e.value("event", "") == "monitor" &&
               e.value("text", "").find("Command <distance> created") != std::string::npos;
    });
    EXPECT_EQ("Main", created["node"]) << created;
    // Absent times read as 0, so this also checks that monitor events carry a time.
    EXPECT_GT(created.value("time", 0LL), 0);
    json refused = console.Event([](const json& e) {
        return e.value("event", "") == "error" &&
               e.value("message", "").find("Missing mandatory parameters <to>") !=
                   std::string::npos;
    });
    EXPECT_FALSE(refused.is_null());
    EXPECT_EQ("refused", console.Event("ended", reply["call"].get<long>())["status"]);
}

// One console that floods the worker gets its share of the queue and "busy" for the rest; every
// request is answered once, and another console is served meanwhile.
TEST_F(ConsoleThreadsTest, AFloodingConsoleIsToldBusyAndOthersAreServed) {
    // The flood's 600 requests are all written before any reply is read, so most wait in the
    // worker's queue at once.
    Console flood(port_);
    Console other(port_);
    // 600 exceeds one session's share of 256, so some requests must be told busy.
    constexpr int kRequests = 600;  // above one session's share of the queue (256)
    for (int i = 1; i <= kRequests; ++i) {
        ASSERT_TRUE(flood.Client().SendText(
            json({{"id", i}, {"op", "commands"}, {"pools", {"Main"}}}).dump()));
    }
    // The other console is answered while the flood's requests are still queued or being refused.
    EXPECT_TRUE(other.Ask({{"op", "nodes"}}).value("ok", false));
    int served = 0;
    int busy = 0;
    std::set<int> answered;
    while (static_cast<int>(answered.size()) < kRequests) {
        json message = flood.Next();
        ASSERT_FALSE(message.is_null()) << answered.size() << " replies came";
        // Events are skipped; only replies count toward the 600.
        if (!message.contains("ok")) continue;
        // insert returns false for a repeated id, so a request answered twice fails here.
        EXPECT_TRUE(answered.insert(message["id"].get<int>()).second) << message["id"];
        if (message["ok"] == true) {
            ++served;
        } else {
            EXPECT_EQ("the console is busy; try again", message["error"]);
            ++busy;
        }
    }
    EXPECT_EQ(kRequests, served + busy);
    // At least one full share is served; the rest may be served or told busy, depending on timing.
    EXPECT_GE(served, 256);
    EXPECT_TRUE(flood.Ask({{"op", "commands"}}).value("ok", false));
}

// Three ways an open call ends: its session closes, its timeout passes, or the caller cancels it.
// The watcher session sees instances across sessions, so it can follow a call of another console.
TEST_F(ConsoleThreadsTest, ClosingTheConsoleTheDeadlineOrCancelEndOpenCalls) {
    Console watcher(port_);
    {
        Console console(port_);
        json reply = console.Ask({{"op", "call"}, {"pool", "Main"}, {"command", "pathLength"}});
        ASSERT_TRUE(reply.value("ok", false)) << reply;
        EXPECT_TRUE(console
                        .Ask({{"op", "send"},
                              {"call", reply["call"]},
                              {"parameters", {{"point", {{"x", 1}, {"y", 1}}}}}})
                        .value("ok", false));
        EXPECT_EQ(1u, WaitForInstances(watcher, 1).size());
        // Closing without ending the call abandons it. The instance count dropping to 0 shows the
        // serving node dropped it too.
        console.Client().Close();
    }
    EXPECT_EQ(0u, WaitForInstances(watcher, 0).size())
        << "the abandoned call's instance is still live";

    // The console's time limit is the call's deadline on both nodes: the serving node drops the
    // call, whose instance lives until then.
    json reply = watcher.Ask({{"op", "call"},
                              {"pool", "Main"},
                              {"command", "pathLength"},
                              {"send", {{{"point", {{"x", 1}, {"y", 1}}}}}},
                              {"timeout", 1}});
    // With a 1-second timeout and no end, the instance is live until the deadline; then "ended"
    // reports the deadline with no phase.
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    EXPECT_EQ(1u, WaitForInstances(watcher, 1).size());
    json ended = watcher.Event("ended", reply["call"].get<long>());
    EXPECT_EQ("deadline exceeded", ended["status"]) << ended;
    EXPECT_EQ("the call's deadline passed before it ended", ended["reason"]);
    EXPECT_TRUE(ended["phase"].is_null());
    EXPECT_EQ(0u, WaitForInstances(watcher, 0).size());

    reply = watcher.Ask({{"op", "call"}, {"pool", "Main"}, {"command", "pathLength"}});
    EXPECT_TRUE(watcher.Ask({{"op", "cancel"}, {"call", reply["call"]}}).value("ok", false));
    ended = watcher.Event("ended", reply["call"].get<long>());
    EXPECT_EQ("cancelled", ended["status"]) << ended;
    EXPECT_EQ("cancelled by the caller", ended["reason"]);
    // A cancelled call is forgotten, so cancelling it again is an unknown call.
    json again = watcher.Ask({{"op", "cancel"}, {"call", reply["call"]}});
    EXPECT_EQ("no call " + std::to_string(reply["call"].get<long>()), again.value("error", ""));
}

// The Stage is destroyed while one console has the monitor on and an open call, and the other has
// a subscription. Both sessions must be closed by the server rather than left hanging.
TEST_F(ConsoleThreadsTest, TeardownWithConsolesAttachedMidCall) {
    Console first(port_);
    Console second(port_);
    ASSERT_TRUE(first.Ask({{"op", "monitor"}, {"on", true}}).value("ok", false));
    json reply = first.Ask({{"op", "call"}, {"pool", "Main"}, {"command", "pathLength"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    ASSERT_TRUE(
        second.Ask({{"op", "subscribe"}, {"pool", "Main"}, {"event", "tick"}}).value("ok", false));
    // Ending the Stage ends the hypervisor, the open call and both sessions.
    stage_.reset();
    // Each console sees its session end (its call's end first, when it comes at all).
    for (Console* console : {&first, &second}) {
        // Reads until Next returns null, that is until the connection closes or nothing more
        // comes; any call-end event is drained with the rest.
        while (!console->Next().is_null()) {
        }
        EXPECT_FALSE(console->Client().IsOpen());
    }
}

}  // namespace

// How a serving node runs the calls that reach it: instances, phases, revokes, disconnect notices,
// unknown and throwing commands, in-process default parameters and the protocol version check.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "protocol/ProtocolTesting.h"

namespace Tarn::Testing {
namespace {

using DispatchTest = ProtocolTest;

TEST_F(DispatchTest, SameGuidFromTwoChannelsThenAnEndOnlyMessageAfterAnotherCommand) {
    ScriptedCommand* shared = Serve("shared");
    ScriptedCommand* alpha = Serve("alpha", 1);
    ScriptedCommand* beta = Serve("beta", 2);
    NewServer();
    RawNode* first = NewRaw("first");
    RawNode* second = NewRaw("second");
    const Nimbo::NodeId server = first->Find("server");
    auto send = [&](RawNode* raw, const char* command, const char* guid, const char* phase) {
        raw->SendBinary(server,
                        RequestMessage(command, guid, phase, *command == 'b' ? 2 : 1).ToBinary());
    };
    send(first, "shared", "{same}", "beginParameters");
    ASSERT_TRUE(shared->calls.WaitForCount(2));
    send(second, "shared", "{same}", "beginParameters");
    ASSERT_TRUE(shared->calls.WaitForCount(4));
    send(first, "shared", "{same}", "endParameters");
    send(second, "shared", "{same}", "endParameters");
    ASSERT_TRUE(Idle());
    // The reply header keeps the last command of a begin or send phase; an end-only call sets
    // only its guid.
    send(first, "alpha", "{a}", "beginParameters");
    send(first, "beta", "{b}", "endParameters");
    ASSERT_TRUE(Idle());

    EXPECT_EQ(shared->Operations(), "create begin create begin end destroy end destroy");
    EXPECT_EQ(alpha->Operations(), "create begin");
    EXPECT_EQ(beta->Operations(), "create end destroy");
    auto revokes = [this](RawNode* raw) {  // "<command> <version> <guid> <revoke>" of each
        Strings all;
        for (const Nimbo::Binary& bytes : raw->received.All()) {
            const Parameters m = Decode(bytes);
            signed char revoke = -1;
            m.ReadInt8("revoke", revoke);
            all.push_back(StringOf(m, "command") + " " + std::to_string(IntOf(m, "version")) + " " +
                          StringOf(m, "guid") + " " + std::to_string(revoke));
        }
        return all;
    };
    EXPECT_EQ(revokes(first), (Strings{"shared 1 {same} 1", "alpha 1 {b} 1"}));
    EXPECT_EQ(revokes(second), (Strings{"shared 1 {same} 1"}));
}

// A foreign protocol is refused with its text, and makes no call; a disconnect notice ends the
// live calls of its channel in creation order. The notice came from a node that still runs (its
// connection broke, or it speaks of itself): each call ended is revoked to it, and a late phase
// of one is refused, with a revoke, rather than run on a fresh instance.
TEST_F(DispatchTest, ForeignProtocolAndDisconnectNoticeWithThreeLiveInstancesInCreationOrder) {
    Serve("live");
    NewServer();
    RawNode* raw = NewRaw("raw");
    const Nimbo::NodeId server = raw->Find("server");
    for (int kind = 0; kind < 3; ++kind) {  // "protocol" 2, absent, or of another kind
        Parameters request = RequestMessage("live", "{v}", "beginParameters");
        request.RemoveProperty("protocol");
        if (kind == 0) request.WriteUint8("protocol", 2);
        if (kind == 2) request.WriteInt32("protocol", 1);
        raw->SendBinary(server, request.ToBinary());
    }
    const Strings guids = {"{c}", "{a}", "{b}"};  // out of guid order
    for (const std::string& guid : guids) {
        Parameters request = RequestMessage("live", guid.c_str(), "beginParameters");
        request.WriteInt32("emit", 5);  // an "emit" of another kind leaves a request
        raw->SendBinary(server, request.ToBinary());
    }
    Parameters notice = Bag();
    notice.WriteInt8("disconnect", 0);
    notice.WriteUint8("protocol", 1);
    notice.WriteString("emit", "tick");  // a disconnect notice wins over an emission
    raw->SendBinary(server, notice.ToBinary());
    ASSERT_TRUE(Idle());
    raw->SendBinary(server, RequestMessage("live", "{a}", "endParameters").ToBinary());
    ASSERT_TRUE(Idle());

    const std::string refused =
        "Tarn : Invalid communication Protocol.\nReceiver version = 1\nSender version = ";
    EXPECT_EQ(errors.Messages(),
              (Strings{refused + "2", refused + "0", refused + "0",
                       "Tarn : Request <{a}> of command <live> refused, its call has ended"}));
    EXPECT_EQ(monitor.All(), Story("live", guids, {"created", "OnBegin"}) +
                                 Story("live", guids, {"OnDisconnect"}));
    Strings revokes;  // "<guid> <status> <reason>"
    for (const Nimbo::Binary& bytes : raw->received.All()) {
        const Parameters m = Decode(bytes);
        revokes.push_back(StringOf(m, "guid") + " " + std::to_string(IntOf(m, "status")) + " " +
                          StringOf(m, "reason"));
    }
    const std::string lost = " 3 the serving node lost touch with the caller and ended the call";
    EXPECT_EQ(revokes, (Strings{"{c}" + lost, "{a}" + lost, "{b}" + lost,
                                "{a} 3 the serving node ended the call when it took its caller "
                                "for gone"}));
}

// Requests each sent as one message carrying all three phases: an unknown command, a call whose
// OnBegin throws, and a call served whole. Each is revoked; the node keeps serving.
TEST_F(DispatchTest, OneMessageCarryingAllThreePhases) {
    ScriptedCommand* echo = Serve("echo");
    echo->onBegin = [](Parameters& p, Channel&) -> long {
        if (p.HasOwnTarnProperty("n")) throw std::runtime_error("boom");
        return S_OK;
    };
    echo->onCommand = [](Parameters& p, Channel& channel) {
        return p.IsEmpty() ? S_OK : channel.Answer(p);
    };
    NewServer();
    Node* client = NewClient();
    Answers answers;
    auto call = [&](const char* command, const Parameters& begin, const Parameters& send) {
        EXPECT_EQ(client->CreateRequest(Target(*client), command, 1, answers.Handler())
                      .Send(begin, send, Bag()),
                  S_OK);
    };
    call("nothing", Bag(), Bag());
    call("echo", Numbered(1), Bag());  // throws
    call("echo", Bag(), Numbered(42));
    ASSERT_TRUE(Idle());

    const std::string thrown = echo->calls.At(0).guid, served = echo->calls.At(3).guid;
    EXPECT_EQ(errors.Errors(),
              (std::vector<PublishedError>{
                  {"Unknow Command nothing", "TarnCommandBinder"},
                  {"<echo>::OnBegin() threw an exception, guid <" + thrown + ">: boom",
                   "TarnCommandBinder"}}));
    // The throw ends its call: no later phase, deleted and revoked.
    std::vector<MonitorLine> expected =
        Story("echo", {thrown}, {"created", "OnBegin", "deleted"}) +
        Story("echo", {served}, {"created", "OnBegin", "OnCommand", "OnEnd", "deleted"});
    std::get<2>(expected[1]) = E_FAIL;  // and no line for the unknown command
    EXPECT_EQ(monitor.All(), expected);
    EXPECT_EQ(echo->Operations(),
              "create begin(...) destroy create begin command(...) end destroy");
    EXPECT_EQ(answers.All(), std::vector<int>{42});
    EXPECT_EQ(Pending(*client), 0u);  // all three revoked, the last after its answer
}

// A call is its command, version and guid on its channel: one guid naming two commands makes
// two calls, each served by its own command.
TEST_F(DispatchTest, OneGuidNamingTwoCommandsOnOneChannelMakesTwoCalls) {
    ScriptedCommand* alpha = Serve("alpha");
    ScriptedCommand* beta = Serve("beta");
    NewServer();
    RawNode* raw = NewRaw("raw");
    const Nimbo::NodeId server = raw->Find("server");
    for (const auto& [command, phase] :
         std::vector<std::pair<const char*, const char*>>{{"alpha", "beginParameters"},
                                                          {"beta", "beginParameters"},
                                                          {"alpha", "sendParameters"},
                                                          {"beta", "endParameters"}}) {
        raw->SendBinary(server, RequestMessage(command, "{g}", phase).ToBinary());
    }
    ASSERT_TRUE(Idle());

    EXPECT_EQ(alpha->Operations(), "create begin command");
    EXPECT_EQ(beta->Operations(), "create begin end destroy");
    EXPECT_EQ(monitor.All(), Story("alpha", {"{g}"}, {"created", "OnBegin"}) +
                                 Story("beta", {"{g}"}, {"created", "OnBegin"}) +
                                 Story("alpha", {"{g}"}, {"OnCommand"}) +
                                 Story("beta", {"{g}"}, {"OnEnd", "deleted"}));
}

// A listener may serve another request on the serving node's thread (a SendBinaryAndWait to the
// node is delivered there at once); the line it was handed stays the line it was.
TEST_F(DispatchTest, ALineHandedToTheMonitorStaysWhileItsListenerServesAnotherRequest) {
    Serve("outer");
    Serve("inner");
    NewServer();
    RawNode* raw = NewRaw("raw");
    const Nimbo::NodeId server = raw->Find("server");
    Inbox<std::string> seen;
    struct Restore {
        ~Restore() { Nimbo::PrivateServices::SetMonitorListener(nullptr); }
    } restore;
    Nimbo::PrivateServices::SetMonitorListener(
        [&](const ZelUnicodeString&, const ZelUnicodeString& text, long) {
            const std::string handed = text.str();
            if (handed.rfind("Command <outer>", 0) == 0) {
                raw->SendBinaryAndWait(
                    server, RequestMessage("inner", "{i}", "beginParameters").ToBinary());
            }
            seen.Push(handed == text.str() ? handed : handed + " became " + text.str());
        });
    raw->SendBinary(server, RequestMessage("outer", "{o}", "beginParameters").ToBinary());
    ASSERT_TRUE(Idle());

    EXPECT_EQ(seen.All(), (Strings{"Command <inner> created with guid <{i}>",
                                   "<inner>::OnBegin() called, guid <{i}>",
                                   "Command <outer> created with guid <{o}>",
                                   "<outer>::OnBegin() called, guid <{o}>"}));
}

// A deployed command that names no library is declared for its checks only: its calls have no
// instance, their callbacks fail and nothing is deleted. Called one phase per message, a call is
// created once, listed while it runs and not once it has ended; when its caller stops, only the
// call still running hears of it.
TEST_F(DispatchTest, ACallOfACommandWithoutLibraryIsCreatedOnceAndEndsWhole) {
    char pattern[] = "/tmp/tarn-dispatch-XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    std::filesystem::create_directories(root / "resources/TarnDeployedCommands/checks");
    std::ofstream(root / "resources/TarnDeployedCommands/checks/checked_v1.json")
        << R"({"desc": "declared for its checks"})";
    struct Cleanup {
        std::filesystem::path root;
        std::string previous;
        bool had;
        ~Cleanup() {
            if (had) {
                setenv("ZelInstallPath", previous.c_str(), 1);
            } else {
                unsetenv("ZelInstallPath");
            }
            std::filesystem::remove_all(root);
        }
    } cleanup{root, getenv("ZelInstallPath") != nullptr ? getenv("ZelInstallPath") : "",
              getenv("ZelInstallPath") != nullptr};
    setenv("ZelInstallPath", root.c_str(), 1);
    Node* server = commands.GetPool("checks").CreateNode();
    ASSERT_NE(server, nullptr);
    Node* client = NewClient();
    const Nimbo::NodeId target = Target(*client, "checks");
    auto listed = [&] { return NodeInternal::Impl(*server).GetEndpoint().LiveCalls().size(); };

    IterativeRequest ended = client->CreateIterativeRequest(target, "checked", 1, nullptr);
    ASSERT_EQ(ended.Begin(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(ended.Send(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(listed(), 1u);
    ASSERT_EQ(ended.End(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(ended.IsComplete());
    EXPECT_EQ(listed(), 0u);
    IterativeRequest running = client->CreateIterativeRequest(target, "checked", 1, nullptr);
    ASSERT_EQ(running.Begin(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(running.Send(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(listed(), 1u);
    client->Stop();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(listed(), 0u);

    // The guids, in the order their calls were created.
    Strings guids;
    const std::string head = "Command <checked> created with guid <";
    for (const MonitorLine& line : monitor.All()) {
        const std::string& text = std::get<1>(line);
        if (text.rfind(head, 0) == 0) guids.push_back(text.substr(head.size()));
    }
    ASSERT_EQ(guids.size(), 2u);
    auto lines = [](const std::string& guid, const Strings& callbacks) {
        std::vector<MonitorLine> all{{"checks", "Command <checked> created with guid <" + guid, 0}};
        for (const std::string& callback : callbacks) {
            all.emplace_back("checks", "<checked>::" + callback + "() called, guid <" + guid,
                             E_FAIL);
        }
        return all;
    };
    const MonitorLine disconnected{"checks", "<checked>::OnDisconnect() called, guid <" + guids[1],
                                   E_FAIL};
    EXPECT_EQ(monitor.All(), lines(guids[0], {"OnBegin", "OnCommand", "OnEnd"}) +
                                 lines(guids[1], {"OnBegin", "OnCommand"}) +
                                 std::vector<MonitorLine>{disconnected});
}

// A phase received without parameters is handed an empty bag in every message, whatever the
// callbacks of earlier messages wrote into theirs or the checks linked it to, also while another
// message is served on the same thread in the middle of a callback.
TEST_F(DispatchTest, APhaseWithoutParametersGetsAnEmptyBagInEveryMessage) {
    ScriptedCommand* outer = Serve("outer");
    outer->beginDefaults = new Parameters(Numbered(3));  // linked on a passing check
    ScriptedCommand* inner = Serve("inner");
    NewServer();
    RawNode* raw = NewRaw("raw");
    const Nimbo::NodeId server = raw->Find("server");
    Inbox<std::string> seen;
    auto look = [](const Parameters& p) {
        return std::to_string(IntOf(p, "n")) + " " + StringOf(p, "left");
    };
    outer->onBegin = [&](Parameters& p, Channel&) {
        seen.Push("outer begin " + look(p));
        p.WriteString("left", "outer");
        // Served at once on this thread, while this bag is in use.
        raw->SendBinaryAndWait(server,
                               RequestMessage("inner", "{i}", "beginParameters").ToBinary());
        seen.Push("outer after " + look(p));
        return S_OK;
    };
    inner->onBegin = [&](Parameters& p, Channel&) {
        seen.Push("inner begin " + look(p));
        p.WriteString("left", "inner");
        return S_OK;
    };
    outer->onCommand = [&](Parameters& p, Channel&) {
        seen.Push("outer command " + look(p));
        return S_OK;
    };
    raw->SendBinary(server, RequestMessage("outer", "{o}", "beginParameters").ToBinary());
    raw->SendBinary(server, RequestMessage("outer", "{o}", "sendParameters").ToBinary());
    ASSERT_TRUE(Idle());

    EXPECT_EQ(seen.All(), (Strings{"outer begin 3 <absent left>", "inner begin -1 <absent left>",
                                   "outer after 3 outer", "outer command -1 <absent left>"}));
}

TEST_F(DispatchTest, DefaultParametersFillInOrEndAnIncompatibleCallWithOneReport) {
    ScriptedCommand* scale = Serve("scale");
    scale->beginDefaults = new Parameters(Bag());
    scale->beginDefaults->WriteInt32("count", 3);
    scale->beginDefaults->WriteString("label", "none");
    Inbox<std::string> seen;
    scale->onBegin = [&seen](Parameters& p, Channel&) {
        seen.Push(std::to_string(IntOf(p, "count")) + " " + StringOf(p, "label"));
        return S_OK;
    };
    NewServer();
    Node* client = NewClient();
    Parameters incompatible = Bag();
    incompatible.WriteString("count", "seven");
    incompatible.WriteBool("extra", true);
    Parameters compatible = Bag();
    compatible.WriteInt32("count", 7);
    for (const Parameters& begin : {incompatible, compatible}) {
        client->CreateRequest(Target(*client), "scale", 1, Node::Callback(nullptr))
            .Send(begin, Bag(), Bag());
    }
    ASSERT_TRUE(Idle());

    const std::string report =
        "\n--------------------Tarn Parameters ERROR--------------------\n"
        "Command \"scale\" called with parameters incompatible with command's default "
        "parameters\n"
        "Command's callback will not be called\n"
        "Expected Properties =\n"
        "  Expected Property = < label (string) >\n"
        "  Expected Property = < count (int32) >\n"
        "Received Properties =\n"
        "  Received Property < count (string) > \n"
        "  Received Property < extra (bool) > Unknown Property\n"
        "\n"
        "Incorrect typed Properties =\n"
        "  Received Property < count (string) > Expected Type (int32) \n";
    EXPECT_EQ(errors.Errors(), (std::vector<PublishedError>{{report, "TarnCommandBinder"}}));
    // The incompatible call skips its callbacks and later phases; it is deleted and revoked.
    EXPECT_EQ(scale->Operations(), "create destroy create begin(...) command end destroy");
    EXPECT_EQ(seen.All(), (Strings{"7 none"}));
    EXPECT_EQ(Pending(*client), 0u);
}

}  // namespace
}  // namespace Tarn::Testing

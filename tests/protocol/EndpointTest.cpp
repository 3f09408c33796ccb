// How calls end, seen from both ends: revokes end the client's request, a server refuses late
// phases of calls it ended, handles outlive their Commands, a stopped server ends its callers'
// requests, and selections arm one disconnect notice per target.
#include "protocol/ProtocolTesting.h"

namespace Tarn::Testing {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a second has passed.
template <typename F>
bool WithinASecond(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class EndpointTest : public ProtocolTest {};

TEST_F(EndpointTest, ARevokedRequestSendsNothingMore) {
    ScriptedCommand* strict = Serve("strict");
    strict->beginDefaults = new Parameters(Numbered(0));  // "n" must be an int32
    NewServer();
    Node* client = NewClient();
    const Nimbo::NodeId server = Target(*client);

    IterativeRequest request = client->CreateIterativeRequest(server, "strict", 1, nullptr);
    Parameters wrong = Bag();
    wrong.WriteString("n", "one");
    ASSERT_EQ(request.Begin(wrong), S_OK);  // the check fails: deleted and revoked
    ASSERT_TRUE(WithinASecond([&] { return Pending(*client) == 0; }));

    EXPECT_EQ(request.Send(Numbered(2)), E_FAIL);
    EXPECT_EQ(request.End(Numbered(3)), E_FAIL);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(strict->Operations(), "create destroy");  // no fresh instance for the late phases
}

TEST_F(EndpointTest, ALatePhaseOfAnEndedCallIsRefusedPerChannel) {
    ScriptedCommand* echo = Serve("echo");
    NewServer();
    RawNode* first = NewRaw("first");
    RawNode* second = NewRaw("second");
    const Nimbo::NodeId server = first->Find("server");
    const char* guid = "{00000000-0000-0000-0000-000000000001}";

    Parameters whole = RequestMessage("echo", guid, "beginParameters");
    whole.WriteUint8("endParameters", 1);
    ASSERT_EQ(first->SendBinary(server, whole.ToBinary()), S_OK);
    // A foreign client replays the guid it ended: refused, no instance made.
    ASSERT_EQ(first->SendBinary(server, RequestMessage("echo", guid, "sendParameters").ToBinary()),
              S_OK);
    // The same guid from another channel is another call.
    ASSERT_EQ(second->SendBinary(server, whole.ToBinary()), S_OK);
    ASSERT_TRUE(Idle());

    EXPECT_EQ(echo->Operations(), "create begin end destroy create begin end destroy");
    EXPECT_EQ(errors.Messages(), (Strings{"Tarn : Request <" + std::string(guid) +
                                          "> of command <echo> refused, its call has ended"}));
    EXPECT_EQ(first->received.Count(), 1u);  // one revoke; the refusal answers nothing
}

// A create that fails refuses its call at once, whatever its result: no phase runs, what the
// command may have kept for the guid is destroyed once, and the caller hears why. A create that
// answers "exists already" has an instance: the call is live, later messages reuse it without
// asking again, and its caller's going away disconnects it.
TEST_F(EndpointTest, AFailedCreateRefusesItsCallAndAnExistingInstanceIsLive) {
    struct Reluctant : ScriptedCommand {
        long create(const Guid& guid, Node& node) override {
            ScriptedCommand::create(guid, node);  // keeps the guid, and yet declines
            return E_NOTIMPL;
        }
    };
    struct Existing : ScriptedCommand {
        long create(const Guid& guid, Node& node) override {
            ScriptedCommand::create(guid, node);
            return 1;
        }
    };
    auto* reluctant = new Reluctant;
    auto* existing = new Existing;
    ASSERT_EQ(commands.GetPool("server").RegisterCommand("reluctant", 1, reluctant), S_OK);
    ASSERT_EQ(commands.GetPool("server").RegisterCommand("existing", 1, existing), S_OK);
    Node* server = NewServer();
    Node* client = NewClient();
    const Nimbo::NodeId target = Target(*client);

    IterativeRequest refused = client->CreateIterativeRequest(target, "reluctant", 1, nullptr);
    IterativeRequest live = client->CreateIterativeRequest(target, "existing", 1, nullptr);
    ASSERT_EQ(refused.Begin(Bag()), S_OK);
    ASSERT_EQ(live.Begin(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(live.Send(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    Outcome outcome;
    ASSERT_TRUE(refused.Wait(100ms, &outcome));
    EXPECT_EQ(outcome.GetStatus(), CallStatus::Unavailable);
    EXPECT_EQ(outcome.GetReason().str(),
              "create() of <reluctant> returned 0x80004001 and made no instance");
    EXPECT_FALSE(live.IsComplete());
    EXPECT_EQ(NodeInternal::Impl(*server).GetEndpoint().LiveCalls().size(), 1u);

    client->Stop();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(reluctant->Operations(), "create destroy");
    EXPECT_EQ(existing->Operations(), "create begin command disconnect destroy");
    EXPECT_TRUE(NodeInternal::Impl(*server).GetEndpoint().LiveCalls().empty());
    EXPECT_TRUE(errors.Messages().empty());  // no unknown command among them
}

TEST_F(EndpointTest, HandlesOutliveTheirCommands) {
    auto owned = std::make_unique<Commands>(context);
    ScriptedCommand* echo = new ScriptedCommand;
    ASSERT_EQ(owned->GetPool("server").RegisterCommand("echo", 1, echo), S_OK);
    Node* server = owned->GetPool("server").CreateNode();
    Node* client = owned->GetPool("client").CreateCallbackNode();
    ASSERT_NE(server, nullptr);
    Nimbo::NodeId target;
    ASSERT_EQ(client->Select("server", target), S_OK);

    auto iterative = std::make_unique<IterativeRequest>(
        client->CreateIterativeRequest(target, "echo", 1, nullptr));
    auto request = std::make_unique<Request>(
        client->CreateRequest(target, "echo", 1, Node::Callback(nullptr)));
    auto single = std::make_unique<CommandRequest>(Response());
    Tarn::NodeId id;
    ASSERT_EQ(client->Select("server", id), S_OK);
    ASSERT_EQ(client->CreateCommandRequest(id, "echo", 1, *single), S_OK);
    ASSERT_EQ(iterative->Begin(Bag()), S_OK);
    ASSERT_TRUE(Idle());

    owned.reset();
    Parameters empty = Bag();
    EXPECT_EQ(iterative->Send(empty), E_FAIL);
    EXPECT_EQ(iterative->End(empty), E_FAIL);
    EXPECT_EQ(request->Send(empty, empty, empty), E_FAIL);
    EXPECT_EQ(single->Send(empty), E_FAIL);
    iterative.reset();  // nothing to abandon: the node is gone
    request.reset();
    single.reset();
    EXPECT_TRUE(Idle());
}

TEST_F(EndpointTest, AStoppedServerEndsTheRequestsItServed) {
    ScriptedCommand* slow = Serve("slow");
    Node* server = NewServer();
    Node* client = NewClient();
    const Nimbo::NodeId target = Target(*client);
    IterativeRequest request = client->CreateIterativeRequest(target, "slow", 1, nullptr);
    ASSERT_EQ(request.Begin(Bag()), S_OK);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(Pending(*client), 1u);
    EXPECT_FALSE(request.IsComplete());
    EXPECT_FALSE(request.Wait(1ms));

    server->Stop();
    Outcome outcome;
    ASSERT_TRUE(request.Wait(kTimeout, &outcome));
    EXPECT_EQ(outcome.GetStatus(), CallStatus::Unavailable);
    EXPECT_EQ(outcome.GetReason().str(),
              "node <server> serving <slow> went away before the call ended");
    EXPECT_EQ(Pending(*client), 0u);
    EXPECT_EQ(request.Send(Bag()), E_FAIL);
    // A call to the stopped node ends at once.
    IterativeRequest late = client->CreateIterativeRequest(target, "slow", 1, nullptr);
    ASSERT_TRUE(late.Wait(kTimeout, &outcome));
    EXPECT_EQ(outcome.GetReason().str(), "the node called for <slow> is not running");
    ASSERT_TRUE(Idle());
    const Strings messages = errors.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], ::testing::MatchesRegex(
                                 "Tarn : Node <server> went away, request <\\{.*\\}> of command "
                                 "<slow> ended"));
    EXPECT_EQ(slow->Operations(), "create begin");
}

TEST_F(EndpointTest, SelectingOneTargetOverAndOverArmsOneNotice) {
    RawNode* raw = NewRaw("raw");
    Node* client = NewClient();
    for (int i = 0; i < 100000; ++i) {
        Nimbo::NodeId id;
        ASSERT_EQ(client->Select("raw", id), S_OK);
    }
    Nimbo::NodeId self;
    ASSERT_EQ(client->SelectMyself(self), S_OK);
    client->Stop();
    ASSERT_TRUE(Idle());
    ASSERT_EQ(raw->received.Count(), 1u);
    EXPECT_EQ(KindOf(Decode(raw->received.At(0)), "disconnect"), "int8");
}

}  // namespace
}  // namespace Tarn::Testing

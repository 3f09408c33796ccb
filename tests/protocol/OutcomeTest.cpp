// How every call ends: once, after its answers, with an outcome its caller sees; deadlines on
// both ends; cancelled and dropped handles; and the outcome on the revoke, which receivers that do
// not know it read as before.
#include <algorithm>

#include "protocol/ProtocolTesting.h"

namespace Tarn::Testing {
namespace {

using namespace std::chrono_literals;

// A kernel node standing in for a serving node: keeps each message with the channel to answer on.
struct Replier : Nimbo::CallbackNode {
    explicit Replier(const ZelUnicodeString& name) : Nimbo::CallbackNode(name) {}
    long OnBinary(const Nimbo::Binary& message, Nimbo::Channel& channel) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            channels.push_back(channel);
        }
        received.Push(message);
        return S_OK;
    }
    Nimbo::Channel ChannelOf(std::size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return channels.at(i);
    }
    std::mutex lock;
    std::vector<Nimbo::Channel> channels;
    Inbox<Nimbo::Binary> received;
};

class OutcomeTest : public ProtocolTest {
protected:
    // The status, phase and reason of an outcome, as one text.
    static std::string Describe(const Outcome& outcome) {
        return std::string(Outcome::StatusName(outcome.GetStatus())) + " " +
               std::to_string(outcome.GetPhase()) + " " + outcome.GetReason().str();
    }
    Outcome WaitFor(IterativeRequest& request) {
        Outcome outcome;
        EXPECT_TRUE(request.Wait(kTimeout, &outcome));
        return outcome;
    }
    // A revoke of `guid` as a serving node writes it.
    Parameters RevokeOf(const std::string& guid) {
        Parameters revoke = Bag();
        revoke.WriteUint8("protocol", 1);
        revoke.WriteString("command", "echo");
        revoke.WriteInt32("version", 1);
        revoke.WriteString("guid", guid);
        revoke.WriteInt8("revoke", 1);
        return revoke;
    }
};

TEST_F(OutcomeTest, EachCallEndsOnceAfterItsAnswersWithWhatWentWrong) {
    ScriptedCommand* echo = Serve("echo");
    Serve("echo", 2);
    echo->onCommand = [this](Parameters&, Channel& channel) {
        channel.Answer(Numbered(1));
        Message message(commands);
        message.AnswerDomain("b", Numbered(3));
        message.AnswerDomain("a", Numbered(2));
        return channel.Answer(message);
    };
    ScriptedCommand* grumpy = Serve("grumpy");
    grumpy->onCommand = [](Parameters&, Channel&) { return E_INVALIDARG; };
    grumpy->onEnd = [](Parameters&, Channel&) { return E_FAIL; };  // only the first failure counts
    ScriptedCommand* thrower = Serve("thrower");
    thrower->onCommand = [](Parameters&, Channel&) -> long { throw std::runtime_error("boom"); };
    ScriptedCommand* strict = Serve("strict");
    strict->beginDefaults = new Parameters(Numbered(0));
    NewServer();
    Node* client = NewClient();
    const Parameters empty = Bag();

    CallResult ok = client->Call("server", "echo", 1, Numbered(7), 5s);
    EXPECT_TRUE(ok.IsOk()) << ok.GetOutcome().ToString().str();
    Strings answers;
    for (const CallAnswer& answer : ok.GetAnswers()) {
        answers.push_back(answer.domain.str() + "=" +
                          std::to_string(IntOf(answer.parameters, "n")));
    }
    EXPECT_EQ(answers, (Strings{"=1", "a=2", "b=3"}));
    ASSERT_NE(ok.Find("b"), nullptr);
    EXPECT_EQ(IntOf(*ok.Find("b"), "n"), 3);
    EXPECT_EQ(ok.Find("c"), nullptr);

    CallResult failed = client->Call("server", "grumpy", 1, empty, empty, empty, 5s);
    EXPECT_EQ(Describe(failed.GetOutcome()),
              "failed 1 OnCommand() of <grumpy> returned 0x80070057");
    EXPECT_EQ(failed.GetOutcome().GetCode(), E_INVALIDARG);
    EXPECT_EQ(grumpy->Operations(), "create begin command end destroy");  // the call went on

    CallResult threw = client->Call("server", "thrower", 1, empty, 5s);
    EXPECT_EQ(Describe(threw.GetOutcome()), "failed 1 OnCommand() of <thrower> threw: boom");
    EXPECT_EQ(thrower->Operations(), "create begin command destroy");  // no end after a throw

    Parameters wrong = Bag();
    wrong.WriteString("n", "one");
    CallResult refused = client->Call("server", "strict", 1, wrong, empty, empty, 5s);
    EXPECT_EQ(Describe(refused.GetOutcome()),
              "refused 0 Parameters incompatible with the default parameters of <strict>: "
              "property <n> is string, expected int32");

    EXPECT_EQ(Describe(client->Call("server", "echo", 3, empty, 5s).GetOutcome()),
              "unknown -1 pool <server> has no command <echo> version 3; versions deployed: 1, 2");
    EXPECT_EQ(Describe(client->Call("server", "nothing", 1, empty, 5s).GetOutcome()),
              "unknown -1 pool <server> has no command <nothing> version 1; versions deployed: "
              "none");
    EXPECT_EQ(Describe(client->Call("nobody", "echo", 1, empty, 5s).GetOutcome()),
              "unavailable -1 no node of pool <nobody> can be reached");
    EXPECT_EQ(Pending(*client), 0u);

    // A handle's completion callback runs once, after the handler got every answer.
    auto events = std::make_shared<Inbox<std::string>>();
    IterativeRequest request = client->CreateIterativeRequest(
        Target(*client), "echo", 1, Node::Callable([events](const Parameters&) {
            events->Push("answer");
            return 0L;
        }));
    request.OnCompletion([events](const Outcome& outcome) {
        std::this_thread::sleep_for(20ms);  // a waiter wakes only after this has run
        events->Push(Outcome::StatusName(outcome.GetStatus()));
    });
    ASSERT_EQ(request.Begin(empty), S_OK);
    ASSERT_EQ(request.Send(empty), S_OK);
    ASSERT_EQ(request.End(empty), S_OK);
    EXPECT_TRUE(WaitFor(request).IsOk());
    EXPECT_TRUE(request.IsComplete());
    EXPECT_EQ(events->All(), (Strings{"answer", "answer", "ok"}));
    request.OnCompletion([events](const Outcome&) { events->Push("late"); });  // runs at once
    EXPECT_EQ(events->Count(), 4u);
}

TEST_F(OutcomeTest, DeadlinesEndCallsOnBothSides) {
    ScriptedCommand* slow = Serve("slow");
    NewServer();
    Node* client = NewClient();
    const Nimbo::NodeId target = Target(*client);

    // The client gives up at its deadline and abandons the call.
    IterativeRequest request = client->CreateIterativeRequest(target, "slow", 1, nullptr);
    ASSERT_EQ(request.SetTimeout(50ms), S_OK);
    ASSERT_EQ(request.Begin(Bag()), S_OK);
    EXPECT_EQ(Describe(WaitFor(request)),
              "deadline exceeded -1 the call's deadline passed before it ended");
    EXPECT_EQ(request.Send(Bag()), E_FAIL);
    ASSERT_TRUE(slow->calls.WaitForCount(3));
    EXPECT_EQ(slow->Operations(), "create begin destroy");

    // A serving node drops a call at the deadline it came with, though its caller is silent,
    // and refuses one whose deadline passed on the way.
    RawNode* raw = NewRaw("raw");
    const Nimbo::NodeId server = raw->Find("server");
    Parameters silent = RequestMessage("slow", "{silent}", "beginParameters");
    silent.WriteInt64("timeout", 30);
    Parameters late = RequestMessage("slow", "{late}", "beginParameters");
    late.WriteInt64("timeout", 0);
    ASSERT_EQ(raw->SendBinary(server, silent.ToBinary()), S_OK);
    ASSERT_EQ(raw->SendBinary(server, late.ToBinary()), S_OK);
    ASSERT_TRUE(raw->received.WaitForCount(2));
    Strings revokes;
    for (const Nimbo::Binary& bytes : raw->received.All()) {
        Parameters revoke = Decode(bytes);
        revokes.push_back(StringOf(revoke, "guid") + " " + std::to_string(IntOf(revoke, "status")) +
                          " " + StringOf(revoke, "reason"));
    }
    std::sort(revokes.begin(), revokes.end());  // "late" is refused at once, "silent" later
    EXPECT_EQ(revokes,
              (Strings{"{late} 5 the call's deadline passed before the serving node received it",
                       "{silent} 5 the call's deadline passed on the serving node"}));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(slow->Operations(), "create begin destroy create begin destroy");
    // A node cannot be made to drop calls by another node's expiry notice.
    ASSERT_EQ(raw->SendBinary(server, Protocol::EncodeExpireNotice()), S_OK);
    ASSERT_TRUE(Idle());

    // The whole-call form: a deadline that passes before the slow command answers.
    ScriptedCommand* sleepy = Serve("sleepy");
    sleepy->onCommand = [](Parameters&, Channel&) {
        std::this_thread::sleep_for(200ms);
        return S_OK;
    };
    EXPECT_EQ(client->Call("server", "sleepy", 1, Bag(), 20ms).GetOutcome().GetStatus(),
              CallStatus::DeadlineExceeded);
}

TEST_F(OutcomeTest, CancelledAndDroppedHandlesEndTheirCallsAsCancelled) {
    ScriptedCommand* slow = Serve("slow");
    NewServer();
    Node* client = NewClient();
    const Nimbo::NodeId target = Target(*client);

    IterativeRequest request = client->CreateIterativeRequest(target, "slow", 1, nullptr);
    ASSERT_EQ(request.Begin(Bag()), S_OK);
    EXPECT_EQ(request.Cancel(), S_OK);
    EXPECT_EQ(request.Cancel(), S_FALSE);
    EXPECT_EQ(Describe(WaitFor(request)), "cancelled -1 cancelled by the caller");
    EXPECT_EQ(request.Send(Bag()), E_FAIL);

    auto outcomes = std::make_shared<Inbox<std::string>>();
    {
        IterativeRequest dropped = client->CreateIterativeRequest(target, "slow", 1, nullptr);
        dropped.OnCompletion(
            [outcomes](const Outcome& outcome) { outcomes->Push(Describe(outcome)); });
        ASSERT_EQ(dropped.Begin(Bag()), S_OK);
    }
    // Its answers still come; the serving node's revoke ends it.
    ASSERT_TRUE(outcomes->WaitForCount(1));
    EXPECT_EQ(outcomes->All(), (Strings{"cancelled -1 abandoned by the caller"}));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Pending(*client), 0u);
    EXPECT_EQ(slow->Operations(), "create begin destroy create begin destroy");
}

TEST_F(OutcomeTest, RevokesWithOrWithoutAnOutcomeEndTheirCall) {
    auto* replier = new Replier("replier");
    ASSERT_TRUE(rawLauncher.Launch(*replier));
    Node* client = NewClient();
    const Nimbo::NodeId target = Target(*client, "replier");
    // Calls once and answers the revoke that `add` completes.
    auto call = [&](std::size_t n, const std::function<void(Parameters&)>& add) {
        IterativeRequest request = client->CreateIterativeRequest(target, "echo", 1, nullptr);
        EXPECT_EQ(request.Begin(Bag()), S_OK);
        EXPECT_TRUE(replier->received.WaitForCount(n));
        Parameters revoke = RevokeOf(StringOf(Decode(replier->received.At(n - 1)), "guid"));
        add(revoke);
        EXPECT_EQ(replier->ChannelOf(n - 1).AnswerBinary(revoke.ToBinary()), S_OK);
        return WaitFor(request);
    };

    // As every node sent it before outcomes travelled.
    EXPECT_TRUE(call(1, [](Parameters&) {}).IsOk());

    const Outcome bounded = call(2, [](Parameters& revoke) {
        revoke.WriteInt32("status", 1);
        revoke.WriteInt32("code", static_cast<int>(E_FAIL));
        revoke.WriteInt32("phase", 1);
        revoke.WriteString("reason", std::string(10000, 'x') + "\x1b[2J");
    });
    EXPECT_EQ(bounded.GetStatus(), CallStatus::Refused);
    EXPECT_EQ(bounded.GetPhase(), 1);
    EXPECT_EQ(bounded.GetCode(), E_FAIL);
    EXPECT_EQ(bounded.GetReason().str(), std::string(Outcome::kMaxReasonLength - 3, 'x') + "...");

    // A status from a newer peer, without its other properties.
    EXPECT_EQ(Describe(call(3, [](Parameters& revoke) { revoke.WriteInt32("status", 99); })),
              "failed -1 ");
    EXPECT_EQ(Pending(*client), 0u);

    // The revoke the serving node writes is the encoding of the bag that holds the same.
    Protocol::ReplyIdentity identity;
    identity.hasCommand = identity.hasGuid = identity.hasVersion = true;
    identity.command = "echo";
    identity.guid = "{g}";
    identity.version = 1;
    Parameters expected = RevokeOf("{g}");
    expected.WriteInt32("status", 4);
    expected.WriteInt32("code", static_cast<int>(E_INVALIDARG));
    expected.WriteInt32("phase", 2);
    expected.WriteString("reason", "OnEnd() failed");
    auto bytes = [](const Nimbo::Binary& b) {
        return std::string(static_cast<const char*>(b.GetData()), b.GetSize());
    };
    EXPECT_EQ(bytes(Protocol::EncodeRevoke(
                  identity, Outcome(CallStatus::Failed, E_INVALIDARG, "OnEnd() failed", 2))),
              bytes(expected.ToBinary()));
    // An ok revoke is the revoke every node sent before outcomes travelled.
    EXPECT_EQ(bytes(Protocol::EncodeRevoke(identity)), bytes(RevokeOf("{g}").ToBinary()));
}

TEST_F(OutcomeTest, ACallCannotWaitOnItsOwnNodesDeliveryThread) {
    ScriptedCommand* nested = Serve("nested");
    Serve("echo");
    Node* server = NewServer();
    auto outcome = std::make_shared<std::string>();
    nested->onCommand = [server, outcome, this](Parameters&, Channel&) {
        *outcome = Describe(server->Call("server", "echo", 1, Bag(), 5s).GetOutcome());
        return S_OK;
    };
    Node* client = NewClient();
    EXPECT_TRUE(client->Call("server", "nested", 1, Bag(), 5s).IsOk());
    EXPECT_EQ(*outcome,
              "failed -1 Node::Call() cannot wait on its own node's delivery thread, which alone "
              "delivers the answers; use Node::CallAsync()");
}

}  // namespace
}  // namespace Tarn::Testing

namespace Tarn::Testing {
namespace {

// Only the node a request went to can answer it or end it: another node that learned the guid
// is refused.
TEST_F(OutcomeTest, AnswersAndRevokesCountOnlyFromTheNodeCalled) {
    auto* called = new Replier("called");
    ASSERT_TRUE(rawLauncher.Launch(*called));
    RawNode* stranger = NewRaw("stranger");
    Node* client = NewClient();
    Answers answers;
    IterativeRequest request =
        client->CreateIterativeRequest(Target(*client, "called"), "echo", 1, answers.Handler());
    ASSERT_EQ(request.Begin(Bag()), S_OK);
    ASSERT_TRUE(called->received.WaitForCount(1));
    const std::string guid = StringOf(Decode(called->received.At(0)), "guid");

    Parameters answer = RevokeOf(guid);
    answer.RemoveProperty("revoke");
    answer.WriteParameters("Params", Numbered(666));
    const Nimbo::NodeId victim = stranger->Find("client");
    ASSERT_EQ(stranger->SendBinary(victim, answer.ToBinary()), S_OK);
    ASSERT_EQ(stranger->SendBinary(victim, RevokeOf(guid).ToBinary()), S_OK);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(answers.Count(), 0u);
    EXPECT_FALSE(request.IsComplete());
    EXPECT_EQ(errors.Messages(),
              (Strings{"Tarn : An answer for request <" + guid +
                           "> from another node than the one called was refused",
                       "Tarn : A revoke for request <" + guid +
                           "> from another node than the one called was refused"}));

    answer.WriteParameters("Params", Numbered(1));
    ASSERT_EQ(called->ChannelOf(0).AnswerBinary(answer.ToBinary()), S_OK);
    ASSERT_EQ(called->ChannelOf(0).AnswerBinary(RevokeOf(guid).ToBinary()), S_OK);
    EXPECT_TRUE(WaitFor(request).IsOk());
    EXPECT_EQ(answers.All(), (std::vector<int>{1}));
}

}  // namespace
}  // namespace Tarn::Testing

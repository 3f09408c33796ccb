// The Commands object: its pools, its hypervisor, the context it owns, the bags bound to its
// registry, and the statistics of its nodes.
#include "HostingTestSupport.h"
#include "Tarn/Channel.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/IterativeRequest.h"

namespace {

using HostingTest::Outsider;

// GetPool gives one pool per name. A Commands made without a context owns one of its own: its
// nodes are seen there and nowhere else. (Borrowed contexts: HostingThreadsTest.)
TEST(CommandsTest, PoolsByNameOnAContextOfItsOwn) {
    Tarn::Commands commands;
    Tarn::Pool& first = commands.GetPool("alpha");
    EXPECT_EQ(&first, &commands.GetPool("alpha"));
    EXPECT_NE(&first, &commands.GetPool("beta"));
    EXPECT_NE(&first, &commands.GetPool("Alpha"));  // names are case-sensitive
    EXPECT_EQ("alpha", first.GetName().str());
    ASSERT_NE(nullptr, first.CreateNode());
    EXPECT_EQ(1u, Outsider(HostingTest::ContextOf(commands)).Select("alpha", 1).size());
    Nimbo::Context elsewhere;
    EXPECT_TRUE(Outsider(elsewhere).Select("alpha", 1).empty());
}

// The plain start succeeds whether or not the default port could be bound; the start with
// settings returns what listening returned (S_OK on a port of the system's choice). A second
// start of either form fails.
TEST(CommandsTest, HypervisorStartsOnceAndExecutesThroughTheKernel) {
    for (bool plain : {true, false}) {
        {
            Tarn::Commands commands;
            EXPECT_FALSE(commands.HasHypervisor());
            EXPECT_EQ(E_FAIL, commands.Execute("task", Nimbo::kExecuteAsync));
            EXPECT_EQ(S_OK, plain ? commands.StartHypervisor()
                                  : commands.StartHypervisor(
                                        Nimbo::HypervisorSettings().SetWebSocketPort(0)));
            EXPECT_TRUE(commands.HasHypervisor());
            EXPECT_EQ(E_FAIL, commands.StartHypervisor());
            EXPECT_EQ(E_FAIL, commands.StartHypervisor(Nimbo::HypervisorSettings()));
            // Our kernel runs no tasks: the call reaches the hypervisor, comes back unimplemented.
            EXPECT_EQ(E_NOTIMPL, commands.Execute("task", Nimbo::kExecuteWait));
            EXPECT_EQ(E_NOTIMPL, commands.HypervisorExecute("task"));
        }
        EXPECT_FALSE(Nimbo::Context::HasHypervisor());  // it went with its Commands
    }
}

struct Point {
    int x;
};
long DeclarePoint(const Tarn::Commands& commands) {
    return Tarn::CommandsInternal::GetTypes(commands).GetImpl().DeclareType(
        "Point",
        [](Tarn::Parameters& target, const void* object) {
            return target.WriteInt32("x", static_cast<const Point*>(object)->x);
        },
        [](const Tarn::Parameters& source) -> void* {
            auto* point = new Point{0};
            source.ReadInt32("x", point->x);
            return point;
        });
}

// Parameters(commands) and commands.CreateParameters() know the types of its registry only; the
// decoding constructors read either buffer through it.
TEST(CommandsTest, BagsKnowTheTypesOfTheirRegistry) {
    Tarn::Testing::ErrorCapture errors;
    Tarn::Commands commands, other;
    ASSERT_EQ(S_OK, DeclarePoint(commands));
    const Point point{42};
    Tarn::Parameters sent(commands);
    ASSERT_EQ(S_OK, sent.WriteObject("p", "Point", &point));
    EXPECT_EQ(S_OK, commands.CreateParameters().WriteObject("p", "Point", &point));
    EXPECT_TRUE(errors.Errors().empty());
    const Nimbo::Binary bytes = sent.ToBinary();
    for (const Tarn::Parameters& received :
         {Tarn::Parameters(commands, bytes), Tarn::Parameters(commands, Tarn::Binary(bytes))}) {
        void* object = nullptr;
        ASSERT_EQ(S_OK, received.ReadObject("p", "Point", object));
        EXPECT_EQ(42, std::unique_ptr<Point>(static_cast<Point*>(object))->x);
    }

    Tarn::Parameters foreign(other);
    EXPECT_EQ(E_FAIL, foreign.WriteObject("p", "Point", &point));
    EXPECT_EQ((std::vector<std::string>{
                  "Tarn::Type::Serialize(), Parameters Type <Point> not registered",
                  "Parameters::WriteObject() serialization fail, property <p> type <Point>"}),
              errors.Messages());
}

class Echo : public Tarn::CommandInterface {
public:
    long OnBegin(Tarn::Parameters& p, Tarn::Channel& channel) override { return channel.Answer(p); }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return S_OK; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return S_OK; }
    long OnDisconnect() override { return S_OK; }
};

// The statistics of the process: one entry per node in the order the nodes were made, each with
// its pool, name, id, queue and live instances, and the rows its calls were counted in.
TEST(CommandsTest, StatisticsOfEveryNodeWithItsIdAndLiveInstances) {
    Tarn::Commands commands;
    Tarn::CommandsImpl& impl = Tarn::CommandsInternal::Impl(commands);
    Tarn::Pool& pool = commands.GetPool("server");
    ASSERT_EQ(S_OK, pool.RegisterCommand("echo", 1, [](Tarn::Node&) { return new Echo; }));
    ASSERT_NE(nullptr, pool.CreateNode());
    ASSERT_NE(nullptr, pool.CreateNode());
    Tarn::Node* client = commands.GetPool("client").CreateCallbackNode();
    ASSERT_NE(nullptr, client);
    Nimbo::NodeId target;
    ASSERT_EQ(S_OK, client->Select("server", target));
    Tarn::IterativeRequest request = client->CreateIterativeRequest(
        target, "echo", 1, Tarn::Node::Callable([](const Tarn::Parameters&) { return 0L; }));
    const Tarn::Parameters empty = commands.CreateParameters();
    ASSERT_EQ(S_OK, request.BeginAndWait(empty));
    ASSERT_TRUE(HostingTest::ContextOf(commands).WaitUntilIdle(HostingTest::kTimeout));

    // "<pool> <node> <queued> <instances> <rows>", the serving node marked with a "*".
    auto describe = [&] {
        std::vector<std::string> nodes;
        std::set<std::string> ids;
        for (const Tarn::NodeStatistics& node : impl.GetStatistics()) {
            std::string rows;
            for (const Tarn::CommandStatistics& row : node.commands) {
                rows += " " + row.command.str() + "/" + std::to_string(row.version) + ":" +
                        std::to_string(row.started) + "-" + std::to_string(row.inFlight);
            }
            ids.insert(node.id.str());
            nodes.push_back((node.id.str() == target.ToString() ? "*" : "") + node.pool.str() +
                            " " + node.node.str() + " " + std::to_string(node.queuedMessages) +
                            " " + std::to_string(node.liveInstances) + rows);
        }
        EXPECT_EQ(nodes.size(), ids.size());  // each its own id
        EXPECT_EQ(0u, ids.count(""));
        return nodes;
    };
    std::vector<std::string> nodes = describe();
    ASSERT_EQ(3u, nodes.size());
    const bool first = nodes[0][0] == '*';  // which server the client selected
    EXPECT_EQ(first ? "*server server 0 1 echo/1:1-1" : "server server 0 0", nodes[0]);
    EXPECT_EQ(first ? "server server 0 0" : "*server server 0 1 echo/1:1-1", nodes[1]);
    EXPECT_EQ("client client 0 0", nodes[2]);

    ASSERT_EQ(S_OK, request.End(empty));
    Tarn::Outcome outcome;
    ASSERT_TRUE(request.Wait(HostingTest::kTimeout, &outcome));
    EXPECT_TRUE(outcome.IsOk());
    nodes = describe();
    EXPECT_EQ("*server server 0 0 echo/1:1-0", nodes[first ? 0 : 1]);
}

}  // namespace

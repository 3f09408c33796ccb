// Several serving threads sharing one declarative context: checks of received parameters, types
// read on demand, and instances of one module, all at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DeclarationsTesting.h"
#include "Nimbo/Channel.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Commands.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "declarations/CommandLibrary.h"
#include "declarations/PoolCommands.h"

namespace {

using DeclarationsTest::Deployment;
using DeclarationsTest::Registry;
using Tarn::Testing::ErrorCapture;

// The end of the test expects exactly kThreads * kRounds messages, one per failing check, so that
// count follows these two values.
constexpr int kThreads = 4;
constexpr int kRounds = 40;
// Each round reads Late((round + t) % kLateTypes): for example t = 2, round = 5 gives Late1 with n
// defaulting to 1, so threads often ask for the same late type at once.
constexpr int kLateTypes = 6;

TEST(DeclarationsThreadsTest, ChecksLoadsAndInstancesAtOnce) {
    ErrorCapture errors;
    Deployment deployment;
    // Point and echo v1 are written before Open, so the scan sees them; echo's onBegin declares an
    // int32 "a" and a string "unit" that defaults to "m".
    deployment.WriteType("Point", R"({"library":"TarnTestFull","definition":{"x":"double"}})");
    deployment.WriteCommand("Main", "echo_v1.json",
                            R"({"library":"TarnTestFull","onBeginParameters":{"in":{"a":"int32",)"
                            R"("unit":{"type":"string","defaultValue":"m"}},"answers":"none"}})");
    Registry registry;
    registry.Open();
    Tarn::PoolCommands& pool = *registry.Context().ScanPool("Main");
    // Types deployed after the start: the threads read them on demand, several at once.
    for (int i = 0; i < kLateTypes; ++i) {
        deployment.WriteType("Late" + std::to_string(i),
                             R"({"definition":{"p":"Point","n":{"type":"int32","defaultValue":)" +
                                 std::to_string(i) + "}}}");
    }
    Tarn::Commands commands;
    Tarn::Node& node = *commands.GetPool("Client").CreateCallbackNode();

    // Any unexpected result in any thread adds one; zero is expected after every thread has
    // joined.
    std::atomic<int> wrong{0};
    // The threads spin until all of them exist, so their rounds start together and overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                Tarn::CommandCallKey key;
                key.name = "echo";
                key.version = 1;
                // Each guid is unique per thread and round, so a key's S_OK and then S_FALSE
                // cannot be disturbed by another thread.
                key.guid = Tarn::Details::CommandGuid(
                    "t" + std::to_string(t) + "r" + std::to_string(round), Nimbo::ChannelId());

                // A check that passes and reads its default, then one that fails.
                Tarn::Parameters good(registry.Types());
                good.WriteInt32("a", round);
                // "unit" is never written to good, so reading "m" shows the check filled in the
                // declared default.
                ZelUnicodeString unit;
                if (pool.CheckCommandPhase(key, 0, 0, good) != S_OK ||
                    good.ReadString("unit", unit) != S_OK || unit != "m") {
                    ++wrong;
                }
                Tarn::Parameters bad(registry.Types());
                // A string where int32 is declared: the check must give E_FAIL and report the one
                // message expected at the end.
                bad.WriteString("a", "x");
                if (pool.CheckCommandPhase(key, 0, 0, bad) != E_FAIL) ++wrong;

                // A typed bag of a type that may not be read yet.
                const int late = (round + t) % kLateTypes;
                Tarn::Parameters typed(registry.Types());
                Tarn::Parameters point(registry.Types());
                point.WriteDouble("x", 1);
                // A Late type holds a Point "p", so the bag carries a declared Point before being
                // declared as Late, and its "n" must then read as that type's default.
                if (point.DeclareAsObject("Point") != S_OK) ++wrong;
                typed.WriteParameters("p", point);
                int n = -1;
                if (typed.DeclareAsObject("Late" + std::to_string(late)) != S_OK ||
                    typed.ReadInt32("n", n) != S_OK || n != late) {
                    ++wrong;
                }

                // One instance per call.
                if (pool.CreateInstance(node, key) != S_OK) ++wrong;
                // The second creation with the same key must keep the first instance; Disconnect
                // reaches its OnDisconnect, which returns 13.
                if (pool.CreateInstance(node, key) != S_FALSE) ++wrong;
                if (pool.Disconnect(key) != 13) ++wrong;
                if (pool.DeleteInstance(key) != S_OK) ++wrong;
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(0, wrong.load());
    // One report per failing check, and nothing else.
    const std::string expected = DeclarationsTest::ReportFor(
        "echo::OnBegin() - error in received parameters, Command will be stopped immediatly",
        {"Invalid Type for Parameters <a> Type <string> Expected Type <int32>"});
    const std::vector<std::string> messages = errors.Messages();
    // Any other report, such as a late type failing to load, would change this count.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kRounds), messages.size());
    for (const std::string& message : messages) EXPECT_EQ(expected, message);
    // Every round deleted its instance, so the TarnTestFull library of the context must hold none.
    EXPECT_EQ(0u, registry.Context().GetOrCreateLibrary("TarnTestFull")->GetInstanceCount());
}

}  // namespace

// Command folders of pools: the scan, the command reader's messages, and what the serving nodes
// reach through a pool's table (instances, phase checks).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "DeclarationsTesting.h"
#include "Nimbo/Channel.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Commands.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "Tarn/TypesImpl.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclaredType.h"
#include "declarations/PoolCommands.h"
#include "hosting/CommandsImpl.h"
#include "support/BlockingFiles.h"

namespace {

using DeclarationsTest::Deployment;
using DeclarationsTest::Registry;
using DeclarationsTest::ReportFor;
using Tarn::CommandDeclaration;
using Tarn::Testing::ErrorCapture;

// Each test gets two installation roots to write into and a registry that it opens itself after
// writing. Key builds a call key from a name, a version and a guid text, on a default-constructed
// channel id.
class PoolCommandsTest : public ::testing::Test {
protected:
    Tarn::CommandCallKey Key(const char* name, int version, const char* guid) {
        Tarn::CommandCallKey key;
        key.name = name;
        key.version = version;
        key.guid = Tarn::Details::CommandGuid(guid, Nimbo::ChannelId());
        return key;
    }

    // Declared first, so it is constructed before and destroyed after the deployment and the
    // registry.
    ErrorCapture errors;
    Deployment deployment{2};
    Registry registry;
};

// The three phase blocks are read in the order begin, command, end, each with an in and an answers
// block. A whole phase set to "none" gives the shared empty type for both blocks. A phase that is
// "noCheck" or left out gives no block (null).
TEST_F(PoolCommandsTest, ScanReadsTheBlocksOfEachPhase) {
    deployment.WriteType("Point", R"({"definition":{"x":"double","y":"double"}})");
    deployment.WriteCommand(
        "Main", "doIt_v1.json",
        R"({"library":"TarnTestFull","desc":"does it","onBeginParameters":"none",)"
        R"("onEndParameters":"noCheck"})");
    deployment.WriteCommand(
        "Main", "draw_v2.json",
        R"({"onBeginParameters":{"in":"Point[]","answers":"Main/Parameters/Result.json"},)"
        R"("onCommandParameters":{"in":{"n":{"type":"int32","defaultValue":3}},"answers":"none"},)"
        R"("onEndParameters":{"in":"Main/Parameters/Result.json","answers":{"ok":"bool"}}})");
    // The file sits under Parameters/, so it is read only as a block that commands refer to and is
    // not counted as a command.
    deployment.WriteCommand("Main", "Parameters/Result.json", R"({"total":"double"})");
    // A file without the .json suffix is passed over silently: no command is made from it and no
    // message is published.
    deployment.WriteCommand("Main", "readme.txt", "not a definition");
    registry.Open();
    Tarn::PoolCommands* pool = registry.Context().ScanPool("Main");
    ASSERT_NE(nullptr, pool);
    EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
    EXPECT_EQ(pool, registry.Context().FindPool("Main"));
    EXPECT_EQ(2u, pool->GetCount());

    const CommandDeclaration* doIt = pool->Find("doIt", 1);
    ASSERT_NE(nullptr, doIt);
    EXPECT_EQ("does it", doIt->GetDesc().str());
    EXPECT_EQ("TarnTestFull", doIt->GetLibraryName().str());
    const Tarn::DeclaredType* empty = &registry.Context().GetEmptyType();
    EXPECT_EQ(empty, doIt->GetBlock(CommandDeclaration::kIn, CommandDeclaration::kBegin));
    EXPECT_EQ(empty, doIt->GetBlock(CommandDeclaration::kAnswers, CommandDeclaration::kBegin));
    for (int phase : {CommandDeclaration::kSend, CommandDeclaration::kEnd}) {
        EXPECT_EQ(nullptr, doIt->GetBlock(CommandDeclaration::kIn, phase));
        EXPECT_EQ(nullptr, doIt->GetBlock(CommandDeclaration::kAnswers, phase));
    }

    const CommandDeclaration* draw = pool->Find("draw", 2);
    ASSERT_NE(nullptr, draw);
    EXPECT_EQ("", draw->GetLibraryName().str());
    // The block declared as "Point[]" is the declared type Point.
    EXPECT_EQ("Point", draw->GetBlock(0, 0)->GetName().str());
    const Tarn::DeclaredType* result = draw->GetBlock(1, 0);
    EXPECT_EQ("Main/Parameters/Result.json", result->GetName().str());
    // The same referenced file is used for both blocks, and both get the same pointer.
    EXPECT_EQ(result, draw->GetBlock(0, 2));  // one file, read once
    // An inline object gives an unnamed block. Inside onCommandParameters, "answers":"none" gives
    // no block, unlike a whole phase set to "none", which gives the empty type.
    EXPECT_EQ("", draw->GetBlock(0, 1)->GetName().str());
    EXPECT_TRUE(draw->GetBlock(0, 1)->GetDeclarations().Find("n")->HasDefault());
    EXPECT_EQ(nullptr, draw->GetBlock(1, 1));
    EXPECT_NE(nullptr, draw->GetBlock(1, 2)->GetDeclarations().Find("ok"));

    // Find matches the version exactly, so doIt declared at version 1 is not found at version 2.
    EXPECT_EQ(nullptr, pool->Find("doIt", 2));
    // A pool with no command folder gets no table and is not registered either.
    EXPECT_EQ(nullptr, registry.Context().ScanPool("Empty"));
    EXPECT_EQ(nullptr, registry.Context().FindPool("Empty"));
}

// Each case replaces doIt_v1.json, opens the registry, scans and closes again. Because the pool's
// only command is invalid, the scan gives no table. Two messages are expected: the invalid-name
// message for Other.json, published separately, followed by the report for the command file.
TEST_F(PoolCommandsTest, ReaderMessages) {
    struct Case {
        const char* text;
        std::vector<std::string> messages;
    } cases[] = {
        {R"({"onCommandParameters":{"in":"none"}})",
         {"Missing Property : < answers > in onCommandParameters"}},
        {R"({"onCommandParameters":{"answers":"none"}})",
         {"Missing Property : < in > in onCommandParameters"}},
        {R"({"onEndParameters":"never"})", {"Bad Property : < onEndParameters >"}},
        {R"({"onBeginParameters":"never"})", {"Bad Property : < onBeginParameters >"}},
        {R"({"version":"2"})", {"Unknown Property : < version > "}},
        {R"({"library":""})", {"Bad Property  : < library >"}},
        {R"({"x":{}})",
         {"Unknown Property (or this property should not be an JSON object) : < x > "}},
        {R"({"in":"none"})", {"Unknown Property : < in > "}},
        {R"({"onBeginParameters":{"in":"Nope","answers":"none"}})",
         {"Bad Property : < onBeginParameters >"}},
        {R"({"onEndParameters":{"in":"none","answers":"Main/Parameters/Missing.json"}})",
         {"Bad Property : < answers >"}},
        {R"({"onEndParameters":{"in":"Main/Other.json","answers":"none"}})",
         {"Bad Property : < in >"}},
        {R"({"onBeginParameters":{"in":{"x":"int33"},"answers":"none"}})",
         {"Invalid type <int33> for property <x>", "Error in : < onBeginParameters > : < in >"}},
        {R"({"onBeginParameters":{"in":"none","answers":{"x":{"type":"int8","defaultValue":1}}}})",
         {"\"defaultValue\" is not allowed in \"answers\" parameters, property <x>",
          "Error in : < onBeginParameters > : < answers >"}},
        {R"({"onBeginParameters":{"in":"none","answers":"none","onEndParameters":"none"}})",
         {"Unknown Property : < onEndParameters > "}},
        {R"({"timeout":5})", {"Bad Property : < timeout > must be a string or an object"}},
        {R"({"onBeginParameters":{"in":[],"answers":"none"}})",
         {"Bad Property : < in > must be a string or an object"}},
    };
    // As a command file, Other.json has no "_v" and draws the name message on every scan. As a
    // block reference, "Main/Other.json" is refused because it is not under Parameters/.
    deployment.WriteCommand("Main", "Other.json", R"({"x":"int32"})");  // not under Parameters/
    for (const Case& c : cases) {
        errors.Clear();
        const std::string path = deployment.WriteCommand("Main", "doIt_v1.json", c.text);
        registry.Open();
        EXPECT_EQ(nullptr, registry.Context().ScanPool("Main")) << c.text;
        const std::string invalidName =
            "Command file must be composed with name underscore version.json, invalid name: " +
            deployment.Resources() + "/TarnDeployedCommands/Main/Other.json";
        EXPECT_EQ((std::vector<std::string>{invalidName, ReportFor(path, c.messages)}),
                  errors.Messages())
            << c.text;
        registry.Close();
    }
}

// Entries that would make a reader wait are never waited for: FIFOs among the command and type
// files are passed over without a word, and a command file whose opening would wait (a lease is
// held on it, as a pseudo-file would hold its reader) is refused at once with the reason, by the
// pool's scan and by a listing alike; the other files are read. Bounded waits: a scan that hangs
// fails the test.
TEST_F(PoolCommandsTest, ScansNeverWaitForAnEntry) {
    using std::chrono::seconds;
    deployment.WriteCommand("Main", "ok_v1.json", R"({"onBeginParameters":"none"})");
    const std::string leased =
        deployment.WriteCommand("Main", "leased_v1.json", R"({"onBeginParameters":"none"})");
    const std::string commandFifo =
        deployment.Resources() + "/TarnDeployedCommands/Main/fifo_v1.json";
    const std::string typeFifo = deployment.TypePath("Fifo");
    deployment.WriteType("Point", R"({"definition":{"x":"double"}})");
    // FIFOs stand among the command and type files. Opening one to read would wait for a writer.
    ASSERT_EQ(0, ::mkfifo(commandFifo.c_str(), 0600));
    ASSERT_EQ(0, ::mkfifo(typeFifo.c_str(), 0600));
    // If a scan does open a FIFO, releasing its reader lets the blocked call return, so the test
    // fails on time instead of hanging.
    auto unblock = [&] {
        TestSupport::ReleaseFifoReader(commandFifo);
        TestSupport::ReleaseFifoReader(typeFifo);
    };
    ASSERT_TRUE(TestSupport::EndsWithin(
        seconds(10), [&] { registry.Open(); }, unblock));
    // The type scan passed over the FIFO and still read Point, without publishing a message.
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("Point"));
    EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();

    TestSupport::LeasedFile lease(leased);
    // The lease is what makes opening the command file wait. Without it the refusal cannot be
    // shown, so the rest of the test is skipped.
    if (!lease.Held()) GTEST_SKIP() << "the file system takes no lease";
    const std::string refused =
        ReportFor(leased, {"Load file failed (invalid json): cannot open file"});
    Tarn::PoolCommands* pool = nullptr;
    EXPECT_TRUE(TestSupport::EndsWithin(
        seconds(10), [&] { pool = registry.Context().ScanPool("Main"); },
        [&] {
            lease.Release();
            unblock();
        }));
    ASSERT_NE(nullptr, pool);
    // Only ok_v1.json becomes a command: the leased file is refused and the FIFO is skipped.
    EXPECT_EQ(1u, pool->GetCount());
    EXPECT_EQ(std::vector<std::string>{refused}, errors.Messages());

    std::vector<std::string> listed;
    ZelUnicodeString report;
    EXPECT_TRUE(TestSupport::EndsWithin(
        seconds(10),
        [&] {
            // The listing calls back once for each command file it reads and puts the refusal into
            // report.
            registry.Context().ReadForListing(
                Tarn::DeclarationFile::kCommand,
                [&](const Tarn::DeclarationFile& file) {
                    listed.push_back(file.GetRelativePath().str());
                },
                report);
        },
        [&] {
            lease.Release();
            unblock();
        }));
    // The listing holds only ok_v1.json: the leased file is refused and the FIFO is skipped.
    EXPECT_EQ(std::vector<std::string>{"Main/ok_v1.json"}, listed);
    EXPECT_EQ(refused, report.str());
}

TEST_F(PoolCommandsTest, FirstDeclarationOfANameAndVersionStays) {
    deployment.WriteCommand("Main", "doIt_v01.json", R"({"desc":"first"})");
    deployment.WriteCommand("Main", "doIt_v1.json", R"({"desc":"second"})");
    deployment.WriteCommand("Main", "root_v1.json", R"({"desc":"root 0"})", 0);
    deployment.WriteCommand("Main", "root_v1.json", R"({"desc":"root 1"})", 1);
    deployment.WriteCommand("my_vendor", "x_v4.json", R"({})", 1);
    registry.Open();
    Tarn::PoolCommands* pool = registry.Context().ScanPool("Main");
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ("first", pool->Find("doIt", 1)->GetDesc().str());
    EXPECT_EQ("root 0", pool->Find("root", 1)->GetDesc().str());
    Tarn::PoolCommands* vendor = registry.Context().ScanPool("my_vendor");
    ASSERT_NE(nullptr, vendor);
    EXPECT_NE(nullptr, vendor->Find("x", 4));
    EXPECT_TRUE(errors.Messages().empty());
}

TEST_F(PoolCommandsTest, InstancesThroughThePoolTable) {
    deployment.WriteCommand("Main", "echo_v1.json",
                            R"({"library":"TarnTestFull","onBeginParameters":"none"})");
    deployment.WriteCommand("Main", "plain_v1.json", R"({"desc":"no library"})");
    registry.Open();
    Tarn::PoolCommands& pool = *registry.Context().ScanPool("Main");
    Tarn::Commands commands;
    Tarn::Node& node = *commands.GetPool("Client").CreateCallbackNode();

    // The first creation for a key succeeds, and a second creation with the same key gives
    // S_FALSE.
    EXPECT_EQ(S_OK, pool.CreateInstance(node, Key("echo", 1, "g")));
    EXPECT_EQ(S_FALSE, pool.CreateInstance(node, Key("echo", 1, "g")));
    // Disconnect gives the same result twice, because it does not remove the instance. After
    // DeleteInstance, both calls fail.
    EXPECT_EQ(13, pool.Disconnect(Key("echo", 1, "g")));
    EXPECT_EQ(13, pool.Disconnect(Key("echo", 1, "g")));  // the instance stays
    EXPECT_EQ(S_OK, pool.DeleteInstance(Key("echo", 1, "g")));
    EXPECT_EQ(E_FAIL, pool.Disconnect(Key("echo", 1, "g")));
    EXPECT_EQ(E_FAIL, pool.DeleteInstance(Key("echo", 1, "g")));

    // Version 2 of echo is not declared, so the pool refuses to create it and to disconnect it.
    EXPECT_EQ(E_FAIL, pool.CreateInstance(node, Key("echo", 2, "g")));  // not declared
    EXPECT_EQ(E_FAIL, pool.Disconnect(Key("echo", 2, "g")));
    // No library: created without an instance; nothing to call or delete.
    EXPECT_EQ(S_OK, pool.CreateInstance(node, Key("plain", 1, "g")));
    EXPECT_EQ(E_FAIL, pool.Disconnect(Key("plain", 1, "g")));
    EXPECT_EQ(E_FAIL, pool.DeleteInstance(Key("plain", 1, "g")));

    // An instance left alive is deleted with the context.
    EXPECT_EQ(S_OK, pool.CreateInstance(node, Key("echo", 1, "left")));
    // The count is read from the library table kept in the context, for the module named in echo's
    // declaration.
    EXPECT_EQ(1u, registry.Context().GetOrCreateLibrary("TarnTestFull")->GetInstanceCount());
    EXPECT_TRUE(errors.Messages().empty());
}

// CheckCommandPhase checks received parameters against the chosen phase's in block, reporting
// under a "<name>::OnBegin()" or "<name>::OnEnd()" header. A phase with no block, or a command the
// pool does not declare, is accepted without a check.
TEST_F(PoolCommandsTest, PhaseChecksUseTheInBlocks) {
    deployment.WriteCommand(
        "Main", "sum_v1.json",
        R"({"onBeginParameters":{"in":{"a":"int32","unit":{"type":"string","defaultValue":"m"}},)"
        R"("answers":{"total":"int32"}},"onEndParameters":"none"})");
    registry.Open();
    Tarn::PoolCommands& pool = *registry.Context().ScanPool("Main");
    const Tarn::CommandCallKey key = Key("sum", 1, "g");

    Tarn::Parameters good(registry.Types());
    good.WriteInt32("a", 1);
    // Along with the check, the declared default "m" for unit is filled into the received
    // parameters, so reading it back succeeds.
    EXPECT_EQ(S_OK, pool.CheckCommandPhase(key, CommandDeclaration::kIn, CommandDeclaration::kBegin,
                                           good));
    ZelUnicodeString unit;
    EXPECT_EQ(S_OK, good.ReadString("unit", unit));
    EXPECT_EQ("m", unit.str());

    Tarn::Parameters missing(registry.Types());
    EXPECT_EQ(E_FAIL, pool.CheckCommandPhase(key, CommandDeclaration::kIn,
                                             CommandDeclaration::kBegin, missing));
    Tarn::Parameters extra(registry.Types());
    extra.WriteInt32("x", 1);
    // onEndParameters is "none", so its in block is the empty type, and any received parameter,
    // like x, is refused as invalid.
    EXPECT_EQ(E_FAIL, pool.CheckCommandPhase(key, CommandDeclaration::kIn, CommandDeclaration::kEnd,
                                             extra));
    // Undeclared phase, unknown command: nothing to check.
    EXPECT_EQ(S_OK, pool.CheckCommandPhase(key, CommandDeclaration::kIn, CommandDeclaration::kSend,
                                           extra));
    EXPECT_EQ(S_OK, pool.CheckCommandPhase(Key("other", 1, "g"), 0, 0, extra));
    EXPECT_EQ((std::vector<std::string>{
                  ReportFor("sum::OnBegin() - error in received parameters, Command will be "
                            "stopped immediatly",
                            {"Missing mandatory parameters <a> Type <int32>"}),
                  ReportFor("sum::OnEnd() - error in received parameters, Command will be stopped "
                            "immediatly",
                            {"Invalid Parameters <x> Type <int32>"})}),
              errors.Messages());
}

}  // namespace

namespace {

// Building Commands reads the deployed types at once, so Point is declared before any pool is
// asked for. A pool's command table is made only when GetPool first names that pool, and the
// hosting side's deployed lookup then returns the same table as the context.
TEST_F(PoolCommandsTest, CommandsReadTheDeploymentWhenTheyStartAndMakeAPool) {
    deployment.WriteType("Point", R"({"library":"TarnTestFull","definition":{"x":"double"}})");
    deployment.WriteCommand("Main", "echo_v1.json", R"({"library":"TarnTestFull"})");
    Tarn::Commands commands;
    Tarn::Types& types = Tarn::CommandsInternal::GetTypes(commands);
    EXPECT_TRUE(types.GetImpl().IsDeclared("Point"));
    Tarn::DeclarativeContext& context = *types.GetDeclarativeContext();
    EXPECT_EQ(nullptr, context.FindPool("Main"));
    commands.GetPool("Main");
    Tarn::PoolCommands* pool = context.FindPool("Main");
    ASSERT_NE(nullptr, pool);
    EXPECT_NE(nullptr, pool->Find("echo", 1));
    EXPECT_EQ(pool, Tarn::CommandsInternal::Impl(commands).FindDeployed("Main"));
    EXPECT_TRUE(errors.Messages().empty());
}

}  // namespace

// The record types of getTypes and getCommands: declared by the library's own declareTypes,
// written as the properties their readers expect, read back through ReadObject whole or in part;
// and the blocks they carry resolved, as the checks of the serving side see them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeclarationsTesting.h"
#include "Nimbo/Context.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/CommandModule.h"
#include "Tarn/Commands.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DefinitionRecords.h"
#include "parameters/ErrorCapture.h"
#include "parameters/ParametersImpl.h"
#include "support/ResidentMemory.h"

namespace {

using Tarn::TarnCommandDefinition;
using Tarn::TarnTypeDefinition;

TEST(DefinitionRecordsTest, DeclaresItsTwoTypesOnly) {
    Tarn::Testing::ErrorCapture errors;
    Nimbo::Context context;
    Tarn::Types types(context);
    EXPECT_EQ(S_OK, declareTypes(types, "TarnTypeDefinition"));
    EXPECT_EQ(S_OK, declareTypes(types, "TarnCommandDefinition"));
    EXPECT_EQ(E_FAIL, declareTypes(types, "Point"));
    EXPECT_TRUE(types.GetImpl().IsDeclared("TarnTypeDefinition"));
    EXPECT_FALSE(types.GetImpl().IsDeclared("Point"));
    EXPECT_TRUE(errors.Messages().empty());
}

TEST(DefinitionRecordsTest, CreatesVersionOneOnly) {
    Tarn::Commands commands;
    Tarn::Node* node = commands.GetPool("p").CreateNode();
    ASSERT_NE(nullptr, node);
    const struct {
        const char* name;
        int version;
        bool served;
    } cases[] = {{"getTypes", 1, true},     {"getCommands", 1, true}, {"getTypes", 2, false},
                 {"getCommands", 0, false}, {"gettypes", 1, false},   {"", 1, false}};
    for (const auto& c : cases) {
        Tarn::CommandInterface* command = createCommand(*node, c.name, c.version);
        EXPECT_EQ(c.served, command != nullptr) << c.name << " v" << c.version;
        deleteCommand(command);
    }
}

// A record written into a bag carries one property per field with the kinds getCommands
// declares, and reads back equal; a bag lacking properties reads back with those fields empty.
TEST(DefinitionRecordsTest, RecordsRoundTrip) {
    Nimbo::Context context;
    Tarn::Types types(context);
    ASSERT_EQ(S_OK, declareTypes(types, "TarnCommandDefinition"));
    ASSERT_EQ(S_OK, declareTypes(types, "TarnTypeDefinition"));

    TarnCommandDefinition command;
    command.name = "doIt";
    command.version = 7;
    command.pool = "Main";
    command.fileName = "Main/doIt_v7.json";
    command.filePath = "/app/resources/TarnDeployedCommands/";
    command.library = "Mod";
    command.desc = "does it";
    command.onBeginParameters = "none";
    command.onCommandParameters = R"({"answers":"none","in":{"x":"int32"}})";
    command.onEndParameters = "noCheck";
    command.resolved = R"({"onBeginParameters":null})";
    std::unique_ptr<Tarn::Parameters> bag(
        Tarn::ParametersInternal::New(types.GetImpl(), "TarnCommandDefinition"));
    ASSERT_EQ(S_OK, types.GetImpl().Serialize(&command, "TarnCommandDefinition", *bag));
    EXPECT_TRUE(bag->HasOwnTarnPropertyWithType("version", "uint32"));
    EXPECT_TRUE(bag->HasOwnTarnPropertyWithType("onCommandParameters", "string"));
    std::unique_ptr<TarnCommandDefinition> back(static_cast<TarnCommandDefinition*>(
        types.GetImpl().Unserialize(*bag, "TarnCommandDefinition")));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(command.name, back->name);
    EXPECT_EQ(7u, back->version);
    EXPECT_EQ(command.pool, back->pool);
    EXPECT_EQ(command.fileName, back->fileName);
    EXPECT_EQ(command.filePath, back->filePath);
    EXPECT_EQ(command.library, back->library);
    EXPECT_EQ(command.desc, back->desc);
    EXPECT_EQ(command.onBeginParameters, back->onBeginParameters);
    EXPECT_EQ(command.onCommandParameters, back->onCommandParameters);
    EXPECT_EQ(command.onEndParameters, back->onEndParameters);
    EXPECT_EQ(command.resolved, back->resolved);

    // Through a nested property, as a client reads one.
    Tarn::Parameters outer = types.CreateParameters();
    Tarn::ParametersInternal::PutObject(outer, "one", *bag);
    void* object = nullptr;
    ASSERT_EQ(S_OK, outer.ReadObject("one", "TarnCommandDefinition", object));
    std::unique_ptr<TarnCommandDefinition> read(static_cast<TarnCommandDefinition*>(object));
    EXPECT_EQ("doIt", read->name.str());

    std::unique_ptr<Tarn::Parameters> partial(
        Tarn::ParametersInternal::New(types.GetImpl(), "TarnTypeDefinition"));
    partial->WriteString("name", "Point");
    partial->WriteInt32("category", 3);  // of another kind: left empty
    std::unique_ptr<TarnTypeDefinition> type(static_cast<TarnTypeDefinition*>(
        types.GetImpl().Unserialize(*partial, "TarnTypeDefinition")));
    ASSERT_NE(nullptr, type);
    EXPECT_EQ("Point", type->name.str());
    EXPECT_TRUE(type->category.IsEmpty());
    EXPECT_TRUE(type->definition.IsEmpty());
    EXPECT_TRUE(type->resolved.IsEmpty());  // as an older sender's record reads
}

// The records of the files read for a listing, by relative path.
template <typename Record>
std::map<std::string, Record> ListedRecords(Tarn::DeclarativeContext& context, int kind,
                                            ZelUnicodeString& report) {
    std::map<std::string, Record> records;
    context.ReadForListing(
        kind,
        [&](const Tarn::DeclarationFile& file) {
            records.emplace(file.GetRelativePath().str(), Record::FromFile(file));
        },
        report);
    return records;
}

// A listing holds one file at a time: reading 64 command files of 256 KiB each never keeps more
// than a few of them in memory (holding them all would take more than 16 MiB).
TEST(DefinitionRecordsTest, AListingHoldsOneFileAtATime) {
    if (!TarnTest::kResidentChecks) GTEST_SKIP() << "memory is not measured under sanitizers";
    Tarn::Testing::ErrorCapture errors;
    DeclarationsTest::Deployment deployment;
    const std::string desc(256 * 1024, 'd');
    for (int i = 0; i < 64; ++i) {
        deployment.WriteCommand("Main", "big" + std::to_string(i) + "_v1.json",
                                R"({"desc":")" + desc + R"(","onBeginParameters":"none"})");
    }
    DeclarationsTest::Registry registry;
    registry.Open();
    auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t before = inUse();
    std::size_t most = before;
    int listed = 0;
    ZelUnicodeString report;
    registry.Context().ReadForListing(
        Tarn::DeclarationFile::kCommand,
        [&](const Tarn::DeclarationFile& file) {
            EXPECT_EQ(desc.size(), file.GetCommand()->GetDesc().str().size());
            most = std::max(most, inUse());
            ++listed;
        },
        report);
    EXPECT_EQ(64, listed);
    EXPECT_EQ("", report.str());
    EXPECT_LT(most - before, 4u * 1024 * 1024);
}

// Every way of declaring a block, resolved to the properties and defaults the checks use: a type
// name (its "[]" ignored), a parameter file, an inline list that takes a type's properties with
// defaults of its own, "none" for a block and for a phase, "noCheck" and a phase left out.
// Defaults are the stored values: converted to the declared kind, nested objects included.
TEST(DefinitionRecordsTest, ResolvedBlocks) {
    Tarn::Testing::ErrorCapture errors;
    DeclarationsTest::Deployment deployment;
    deployment.WriteType("Point", R"({"definition":{"x":"double",)"
                                  R"("y":{"type":"double","defaultValue":0.1}}})");
    deployment.WriteType("Shape", R"({"definition":{"name":"string",)"
                                  R"("big":{"type":"uint64","defaultValue":1e19},)"
                                  R"("corner":{"type":"Point","defaultValue":{"x":1,"y":2.5}},)"
                                  R"("corners":{"type":"Point[]","defaultValue":[{"x":3}]},)"
                                  R"("tags":{"type":"string[]","defaultValue":[]}}})");
    deployment.WriteCommand("Main", "Parameters/Answer.json",
                            R"({"count":"uint32","shape":"Shape"})");
    deployment.WriteCommand(
        "Main", "doIt_v1.json",
        R"({"onBeginParameters":{"in":"Point[]","answers":"Main/Parameters/Answer.json"},)"
        R"("onCommandParameters":{"in":{"defaultValue":{"y":5},"flag":"bool","type":"Point",)"
        R"("z":{"type":"int8","defaultValue":-3.9}},"answers":"none"},)"
        R"("onEndParameters":"none"})");
    deployment.WriteCommand("Main", "skip_v2.json",
                            R"({"onBeginParameters":"noCheck",)"
                            R"("onCommandParameters":{"in":"none","answers":"none"}})");
    DeclarationsTest::Registry registry;
    registry.Open();
    ZelUnicodeString report;
    const auto types =
        ListedRecords<TarnTypeDefinition>(registry.Context(), Tarn::DeclarationFile::kType, report);
    const auto commands = ListedRecords<TarnCommandDefinition>(
        registry.Context(), Tarn::DeclarationFile::kCommand, report);
    EXPECT_EQ("", report.str());

    EXPECT_EQ(R"({"x":{"type":"double","mandatory":true},)"
              R"("y":{"type":"double","mandatory":false,"default":0.1}})",
              types.at("Point.json").resolved.str());
    EXPECT_EQ(R"({"big":{"type":"uint64","mandatory":false,"default":10000000000000000000},)"
              R"("corner":{"type":"Point","mandatory":false,"default":{"x":1.0,"y":2.5}},)"
              R"("corners":{"type":"Point[]","mandatory":false,"default":[{"x":3.0}]},)"
              R"("name":{"type":"string","mandatory":true},)"
              R"("tags":{"type":"string[]","mandatory":false,"default":[]}})",
              types.at("Shape.json").resolved.str());

    const std::string point = R"({"x":{"type":"double","mandatory":true},)"
                              R"("y":{"type":"double","mandatory":false,"default":0.1}})";
    const TarnCommandDefinition& doIt = commands.at("Main/doIt_v1.json");
    EXPECT_EQ(R"({"onBeginParameters":{"in":)" + point +
                  R"(,"answers":{"count":{"type":"uint32","mandatory":true},)"
                  R"("shape":{"type":"Shape","mandatory":true}}},)"
                  R"("onCommandParameters":{"in":{"flag":{"type":"bool","mandatory":true},)"
                  R"("x":{"type":"double","mandatory":true},)"
                  R"("y":{"type":"double","mandatory":false,"default":5.0},)"
                  R"("z":{"type":"int8","mandatory":false,"default":-3}},"answers":null},)"
                  R"("onEndParameters":{"in":{},"answers":{}}})",
              doIt.resolved.str());
    EXPECT_EQ(R"({"onBeginParameters":null,"onCommandParameters":{"in":null,"answers":null},)"
              R"("onEndParameters":null})",
              commands.at("Main/skip_v2.json").resolved.str());
    EXPECT_TRUE(errors.Messages().empty());
}

}  // namespace

// The record types of getTypes and getCommands: declared by the library's own declareTypes,
// written as the properties their readers expect, read back through ReadObject whole or in part.
#include <gtest/gtest.h>

#include <memory>

#include "Nimbo/Context.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/CommandModule.h"
#include "Tarn/Commands.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DefinitionRecords.h"
#include "parameters/ErrorCapture.h"
#include "parameters/ParametersImpl.h"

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
}

}  // namespace

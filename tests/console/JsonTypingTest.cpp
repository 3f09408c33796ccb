// Typing plain JSON by the records that getCommands and getTypes answer: what the serving side
// resolved is what types a call, and nothing a record names is ever read from disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/Console.h"
#include "parameters/ParametersImpl.h"

namespace {

using json = nlohmann::json;
using TarnJson::JsonCall;

// The records of a deployment like the sample's: survey's send phase takes a parameter file
// (polygon of type Polygon, label with a default), Polygon holds Point[].
json TypeRecords() {
    return json::array(
        {{{"name", "Point"},
          {"definition", R"({"x":"double","y":"double"})"},
          {"resolved",
           R"({"x":{"type":"double","mandatory":true},"y":{"type":"double","mandatory":true}})"}},
         {{"name", "Polygon"},
          {"definition", R"({"points":"Point[]"})"},
          {"resolved", R"({"points":{"type":"Point[]","mandatory":true}})"}}});
}

json SurveyRecord(const std::string& resolved) {
    json record = {{"name", "survey"},
                   {"version", 1},
                   {"pool", "Main"},
                   {"filename", "Main/survey_v1.json"},
                   {"filepath", "/nowhere/"},
                   {"onBeginParameters", "noCheck"},
                   {"onCommandParameters", R"({"in":"Main/Parameters/Survey.json"})"},
                   {"onEndParameters", "none"}};
    if (!resolved.empty()) record["resolved"] = resolved;
    return record;
}

const char kSurveyResolved[] =
    R"({"onBeginParameters":null,)"
    R"("onCommandParameters":{"in":{"polygon":{"type":"Polygon","mandatory":true},)"
    R"("label":{"type":"string","mandatory":false,"default":"unnamed"}},"answers":null},)"
    R"("onEndParameters":{"in":{},"answers":{}}})";

class JsonTypingTest : public ::testing::Test {
protected:
    Tarn::Commands commands_;
    Tarn::Parameters Bag() { return commands_.CreateParameters(); }
};

TEST_F(JsonTypingTest, PhasesAreTypedByTheResolvedDeclaration) {
    json commands = json::array({SurveyRecord(kSurveyResolved)});
    json types = TypeRecords();
    JsonCall call(&commands, &types, "", "Main", "survey", 0);
    EXPECT_TRUE(call.IsListed());
    EXPECT_TRUE(call.IsDeployed());
    EXPECT_EQ(1, call.GetVersion());

    // The send phase: a Polygon of Points, typed as nested bags of those object types.
    Tarn::Parameters send = Bag();
    std::string error;
    ASSERT_TRUE(call.Type(1, json::parse(R"({"polygon":{"points":[{"x":0,"y":0},{"x":3,"y":4}]}})"),
                          send, error))
        << error;
    json plain = TarnJson::ToPlainJson(send);
    EXPECT_EQ(3.0, plain["polygon"]["points"][1]["x"].get<double>());
    EXPECT_TRUE(plain["polygon"]["points"][1]["x"].is_number_float()) << plain.dump();

    // Values that do not fit their declaration, and undeclared ones, say where and why.
    Tarn::Parameters bad = Bag();
    EXPECT_FALSE(call.Type(1, json::parse(R"({"polygon":{"points":[{"x":"east"}]}})"), bad, error));
    EXPECT_EQ("property <polygon.points[0].x> must be a number, not \"east\"", error);
    EXPECT_FALSE(call.Type(1, json::parse(R"({"colour":"red"})"), bad, error));
    EXPECT_EQ("property <colour> is not declared; declared: label (string), polygon (Polygon)",
              error);
    // A phase declared "none" accepts nothing; one not checked takes the fixed rule.
    EXPECT_FALSE(call.Type(2, json::parse(R"({"x":1})"), bad, error));
    EXPECT_EQ("property <x> is not declared, no property is", error);
    Tarn::Parameters begin = Bag();
    EXPECT_TRUE(call.Type(0, json::parse(R"({"n":1,"r":0.5,"names":["a"]})"), begin, error));
    EXPECT_EQ(R"({"n":1,"names":["a"],"r":0.5})", TarnJson::ToPlainJson(begin).dump());
}

TEST_F(JsonTypingTest, ARecordNamingAFileIsNeverReadFromDisk) {
    // A forged record points its block at a local file holding secrets, and carries no resolved
    // declaration: the file is not opened, the call is typed by the fixed rule, and no error text
    // can echo the file.
    const std::string secret = ::testing::TempDir() + "tarn_secret.json";
    {
        std::ofstream file(secret);
        file << R"({"apiKey":"s3cr3t-api-key-value","password":"hunter2"})";
    }
    json forged = SurveyRecord("");
    forged["filepath"] = ::testing::TempDir();
    forged["onCommandParameters"] = R"({"in":"tarn_secret.json"})";
    forged["onBeginParameters"] = R"({"in":"../../../../)" + secret + R"("})";
    json commands = json::array({forged});
    json types = TypeRecords();
    JsonCall call(&commands, &types, "", "Main", "survey", 1);
    std::string error, note;
    for (int phase : {0, 1}) {
        Tarn::Parameters bag = Bag();
        EXPECT_FALSE(call.Type(phase, json::parse(R"({"x":null})"), bag, error, &note));
        EXPECT_EQ(std::string::npos, error.find("s3cr3t")) << error;
        EXPECT_EQ(std::string::npos, error.find("apiKey")) << error;
        EXPECT_EQ("the listing carries no resolved declaration of survey", note);
    }
    std::remove(secret.c_str());
}

TEST_F(JsonTypingTest, ListingsThatFailedSayWhy) {
    json commands = json::array({SurveyRecord(kSurveyResolved)});
    // getTypes failed: a declared object type cannot be known, and the error says so.
    JsonCall call(&commands, nullptr, "getTypes timed out", "Main", "survey", 0);
    Tarn::Parameters bag = Bag();
    std::string error;
    EXPECT_FALSE(call.Type(1, json::parse(R"({"polygon":{"points":[]}})"), bag, error));
    EXPECT_EQ(
        "property <polygon> has the type <Polygon>, which cannot be known: the types could not "
        "be listed (getTypes timed out)",
        error);

    // getCommands failed: nothing is declared, everything takes the fixed rule.
    JsonCall unlisted(nullptr, nullptr, "getCommands failed", "Main", "survey", 0);
    EXPECT_FALSE(unlisted.IsListed());
    EXPECT_TRUE(unlisted.IsDeployed());
    EXPECT_EQ(1, unlisted.GetVersion());
    Tarn::Parameters free = Bag();
    EXPECT_TRUE(unlisted.Type(1, json::parse(R"({"polygon":{"points":[]}})"), free, error));

    // A listing without the command: not deployed; the version asked for is kept.
    json none = json::array();
    JsonCall missing(&none, nullptr, "", "Main", "survey", 3);
    EXPECT_FALSE(missing.IsDeployed());
    EXPECT_EQ(3, missing.GetVersion());
}

// A listing handed record by record gives, put back together, the document of the whole answer:
// nesting is counted from the answer (a chain deep enough renders null at the same level), bad
// UTF-8 is replaced, numbers keep their types, and a name the array shares with another kind
// still names the array. An answer without the array is rendered whole and hands nothing.
TEST_F(JsonTypingTest, ListingRecordsHandedOneByOneRenderAsInTheWholeAnswer) {
    Tarn::Parameters answer = Bag();
    answer.WriteString("errors", "one\nbad\xff");
    answer.WriteString("commands", "a text of the same name");
    answer.WriteInt32("count", 2);
    auto* elements = Tarn::ParametersInternal::Impl(answer).GetOrCreateObjectArray("commands", "");
    for (int i = 0; i < 2; ++i) {
        // Levels 1 to 64 below the record, which is itself one below the answer.
        auto chain = std::make_unique<Tarn::Parameters>(Bag());
        chain->WriteInt32("level", 64);
        for (int level = 63; level >= 1; --level) {
            auto outer = std::make_unique<Tarn::Parameters>(Bag());
            outer->WriteInt32("level", level);
            outer->WriteParameters("next", *chain);
            chain = std::move(outer);
        }
        auto* record = new Tarn::Parameters(Bag());
        record->WriteString("name", std::string("bad\xfe") + std::to_string(i));
        record->WriteDouble("ratio", 0.1);
        record->WriteUint64("big", 18446744073709551615ull);
        record->WriteInt64("negative", -3);
        record->WriteParameters("next", *chain);
        elements->push_back(record);
    }
    json whole = TarnJson::ToPlainJson(answer);
    std::vector<json> handed;
    json rest = TarnJson::ToPlainJsonByRecord(answer, "commands",
                                              [&](json&& record) { handed.push_back(record); });
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(rest["commands"], json::array());
    for (auto& record : handed) rest["commands"].push_back(record);
    EXPECT_EQ(whole.dump(), rest.dump());
    // The deepest level sits 65 below the answer.
    const json* deepest = &whole["commands"][0]["next"];
    for (int level = 1; level < 64 && deepest->is_object(); ++level) deepest = &(*deepest)["next"];
    EXPECT_TRUE(deepest->is_null());

    Tarn::Parameters plain = Bag();
    plain.WriteString("commands", "no array");
    handed.clear();
    EXPECT_EQ(TarnJson::ToPlainJsonByRecord(plain, "commands",
                                            [&](json&& record) { handed.push_back(record); }),
              TarnJson::ToPlainJson(plain));
    EXPECT_TRUE(handed.empty());
}

}  // namespace

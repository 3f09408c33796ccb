// Property lists: the reader's messages, every kind of default value, list-level defaults, and
// the check of received parameters against the declarations.
#include <gtest/gtest.h>

#include "DeclarationsTesting.h"
#include "Nimbo/JIStream.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Parameters.h"
#include "declarations/DeclarationErrorLog.h"
#include "declarations/DeclaredType.h"
#include "declarations/PropertyDeclarations.h"

namespace {

using DeclarationsTest::Deployment;
using DeclarationsTest::Registry;
using Tarn::Testing::ErrorCapture;

// Each test gets its own error capture, deployment and registry; the fixture writes one type and
// opens the registry, so tests only add declarations.
class PropertyListTest : public ::testing::Test {
protected:
    // Point is written before Open so the start scan reads it, and every case below can name
    // "Point" or "Point[]" as a property type.
    void SetUp() override {
        deployment.WriteType("Point", R"({"definition":{"x":"double","y":"double"}})");
        registry.Open();
    }

    // Reads `json` as a property list; the published report, if any, lands in `errors`.
    long Read(Tarn::PropertyDeclarations& declarations, const std::string& json,
              bool defaultsAllowed = true) {
        JSON::JIStream stream;
        // A parse failure is only recorded as a test failure; the stream is still handed to the
        // reader, so that case's own expectations show what the reader does with it.
        EXPECT_TRUE(stream.Parse(json)) << json << ": " << stream.GetParseError();
        // "list" is the context that heads the published report; Report below builds its expected
        // text with the same name.
        return registry.Context().ReadPropertyList(declarations, stream, defaultsAllowed, "list");
    }
    std::unique_ptr<Tarn::PropertyDeclarations> Declarations(const std::string& json,
                                                             bool defaultsAllowed = true) {
        // The declarations are built over the registry's types, so type names in the JSON resolve
        // against the deployed Point.
        auto declarations = std::make_unique<Tarn::PropertyDeclarations>(registry.Types(), "");
        // A failed read marks the test failed but still returns the object, so later expectations
        // can show what was declared.
        EXPECT_EQ(S_OK, Read(*declarations, json, defaultsAllowed)) << json;
        return declarations;
    }
    // What a check of `received` against `declarations` publishes under the context "check".
    std::string Check(const Tarn::PropertyDeclarations& declarations, Tarn::Parameters& received,
                      long expected) {
        // Clearing first means only this check's publications are returned, even when one test
        // calls Check several times.
        errors.Clear();
        {
            // The inner scope ends the log's life before the messages are collected, so a report
            // it publishes when it goes away is among them.
            Tarn::DeclarationErrorLog log(&registry.Types());
            // "check" names the context of the report, matching the ReportFor("check", ...) texts
            // the tests compare against.
            log.Push("check");
            EXPECT_EQ(expected, Tarn::CheckReceived(declarations, received, log));
        }
        std::vector<std::string> messages = errors.Messages();
        // Only the first published message is returned; a clean check gives "", which the tests
        // compare against directly.
        return messages.empty() ? std::string() : messages.front();
    }

    ErrorCapture errors;
    Deployment deployment;
    Registry registry;
};

// The expected text of a read's report: all of a case's messages appear inside one report headed
// "list"; with no messages nothing is built.
std::string Report(const std::vector<std::string>& messages) {
    return messages.empty() ? std::string() : DeclarationsTest::ReportFor("list", messages);
}

// Each case is a property list, whether defaults are allowed, the messages its one report should
// hold, and whether the read succeeds. A default that does not fit its type gives two messages,
// the specific one and then "Invalid Default Property". With defaultsAllowed false, any
// "defaultValue" is refused, whatever the type.
TEST_F(PropertyListTest, ReaderMessages) {
    struct Case {
        const char* json;
        bool defaultsAllowed;
        std::vector<std::string> messages;  // empty with ok false: fails without a message
        bool ok;
    } cases[] = {
        {R"({"x":"int32","y":{"type":"string","defaultValue":"abc"}})", true, {}, true},
        {R"({"p":"Point","q":"Point[]","r":"Point[][]","s":"Parameters","b":"buffer"})",
         true,
         {},
         true},
        {R"({"y":{"type":"string","desc":"d","range":"r","length":3}})", true, {}, true},
        {R"({"y":{"type":"int32[]","range":[1,2],"length":{}}})", true, {}, true},
        {R"({"y":{"defaultValue":1}})", true, {}, true},  // no "type": declares nothing
        {R"({"x":"int33"})", true, {"Invalid type <int33> for property <x>"}, false},
        {R"({"x":"buffer[]"})", true, {"Invalid type <buffer[]> for property <x>"}, false},
        {R"({"x":{"type":"Nope"}})", true, {"Invalid Type : < x > : < Nope > "}, false},
        {R"({"y":{"type":"int8","defaultValue":true}})",
         true,
         {"Invalid Default Property for : < y >"},
         false},
        {R"({"y":{"type":"int8","defaultValue":1}})",
         false,
         {"\"defaultValue\" is not allowed in \"answers\" parameters, property <y>"},
         false},
        {R"({"y":{"type":"string","defaultValue":"a"}})",
         false,
         {"\"defaultValue\" is not allowed in \"answers\" parameters, property <y>"},
         false},
        {R"({"y":{"type":"int32","bogus":"x"}})",
         true,
         {"Unknown Property : < bogus > in Key : < y > "},
         false},
        {R"({"y":{"type":"Point","defaultValue":{"z":1}}})",
         true,
         {"Invalid Default Value for <y> type <Point>", "Invalid Default Property for : < y >"},
         false},
        {R"({"y":{"type":"int32","defaultValue":{"x":1}}})",
         true,
         {"Invalid Default Value for <y>, unknown type <int32>",
          "Invalid Default Property for : < y >"},
         false},
        {R"({"y":{"type":"Point[]","defaultValue":[{"x":1,"y":2},{"q":1}]}})",
         true,
         {"Invalid Default Value for <y>", "Invalid Default Property for : < y >"},
         false},
        {R"({"y":{"type":"int32[]","defaultValue":[{"x":1}]}})",
         true,
         {"Invalid Default Value for <y>, unknown type <int32[]>",
          "Invalid Default Property for : < y >"},
         false},
        {R"({"defaultValue":{"q":1},"type":"Point"})",
         true,
         {"Invalid Default Value for command's 'in' parameters of type <Point>"},
         false},
        // Failures the list gives no message for.
        {R"({"x":5})", true, {}, false},
        {R"({"y":{"type":5}})", true, {}, false},
        {R"({"y":{"type":"int32","defaultValue":null}})", true, {}, false},
        {R"({"y":{"type":"int32","other":{}}})", true, {}, false},
        {R"({"type":"Point"})", true, {}, false},
        {R"({"defaultValue":{"x":1},"type":"int32"})", true, {}, false},
    };
    for (const Case& c : cases) {
        errors.Clear();
        // Fresh declarations each round, so an earlier case cannot leave a property declared.
        Tarn::PropertyDeclarations declarations(registry.Types(), "");
        EXPECT_EQ(c.ok ? S_OK : E_FAIL, Read(declarations, c.json, c.defaultsAllowed)) << c.json;
        // When a case has messages, exactly one message is published and it holds all of them;
        // when it has none, nothing is published, even if the read fails.
        EXPECT_EQ(c.messages.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{Report(c.messages)},
                  errors.Messages())
            << c.json;
    }
}

// Each case declares y with one default; the default must show on the declaration and in the
// defaults bag under the declared type name. Empty arrays are accepted for every array type
// listed, and a Point[] element lacking "y" is still accepted.
TEST_F(PropertyListTest, EveryKindOfDefaultValue) {
    struct Case {
        const char* type;
        const char* value;
    } cases[] = {
        {"bool", "true"},
        {"string", "\"abc\""},
        {"int8", "-5"},
        {"uint16", "7"},
        {"int64", "3"},
        {"float", "1.5"},
        {"double", "2.25"},
        {"Point", R"({"x":1,"y":2})"},
        {"bool[]", "[true,false]"},
        {"string[]", R"(["a","b"])"},
        {"int32[]", "[1,2]"},
        {"double[]", "[]"},
        {"int32[]", "[]"},
        {"string[]", "[]"},
        {"bool[]", "[]"},
        {"Point[]", "[]"},
        {"Point[]", R"([{"x":1,"y":2},{"x":3}])"},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string(R"({"y":{"type":")") + c.type + R"(","defaultValue":)" + c.value + "}}";
        auto declarations = Declarations(json);
        ASSERT_NE(nullptr, declarations->Find("y")) << json;
        EXPECT_TRUE(declarations->Find("y")->HasDefault()) << json;
        ASSERT_NE(nullptr, declarations->GetDefaults()) << json;
        // ExistsWithType matches the exact type name, so "int8" with value -5 must be stored as
        // int8, not as a wider integer.
        EXPECT_TRUE(declarations->GetDefaults()->ExistsWithType("y", c.type)) << json;
    }
    // None of the reads above published anything.
    EXPECT_TRUE(errors.Messages().empty());

    // The nested default is read back as a Parameters bag; x written as 1.5 must come back as the
    // double 1.5.
    auto point = Declarations(R"({"y":{"type":"Point","defaultValue":{"x":1.5,"y":2}}})");
    Tarn::Parameters nested(registry.Types());
    ASSERT_EQ(S_OK, point->GetDefaults()->ReadParameters("y", "Point", nested));
    double x = 0;
    EXPECT_EQ(S_OK, nested.ReadDouble("x", x));
    EXPECT_EQ(1.5, x);
    auto numbers = Declarations(R"({"y":{"type":"int8[]","defaultValue":[1,-2]}})");
    // int8[] defaults read back as signed char, so -2 keeps its sign.
    std::vector<signed char> values;
    EXPECT_EQ(S_OK, numbers->GetDefaults()->ReadInt8Array("y", values));
    EXPECT_EQ((std::vector<signed char>{1, -2}), values);
}

// Each case pairs a type with a default of the wrong shape. For example, "[1]" for int32 is an
// array where a scalar is expected, and a string for buffer is refused. Each read must fail, end
// its report with the generic message, and leave y undeclared.
TEST_F(PropertyListTest, EachDefaultThatDoesNotFitItsType) {
    struct Case {
        const char* type;
        const char* value;
    } cases[] = {
        {"int8", "true"},   {"bool", "\"x\""},     {"string", "5"},        {"int32", "[]"},
        {"int32", "[1]"},   {"bool[]", "[\"a\"]"}, {"string[]", "[true]"}, {"string[]", "[1]"},
        {"Point[]", "[1]"}, {"bool", "{}"},        {"Point", "[]"},        {"buffer", "\"b\""},
    };
    for (const Case& c : cases) {
        errors.Clear();
        const std::string json =
            std::string(R"({"y":{"type":")") + c.type + R"(","defaultValue":)" + c.value + "}}";
        Tarn::PropertyDeclarations declarations(registry.Types(), "");
        EXPECT_EQ(E_FAIL, Read(declarations, json)) << json;
        ASSERT_FALSE(errors.Messages().empty()) << json;
        // back() is taken because only the last published report is examined.
        const std::string report = errors.Messages().back();
        // The text after the last newline is the report's last line; if there were no newline,
        // rfind gives npos, npos + 1 wraps to 0, and the whole report is compared. The three
        // spaces are the report's indentation of each message.
        EXPECT_EQ("   Invalid Default Property for : < y >", report.substr(report.rfind('\n') + 1))
            << json;
        // A property whose default fails is not left half-declared.
        EXPECT_EQ(nullptr, declarations.Find("y")) << json;
    }
}

// A list-level "type" declares every property of that type: here x and y from Point plus z, 3 in
// all. The list-level default gives x a default but not y, and y keeps Point's double.
TEST_F(PropertyListTest, ListLevelDefaultsTakeEveryPropertyOfTheType) {
    auto declarations = Declarations(R"({"defaultValue":{"x":1},"type":"Point","z":"string"})");
    ASSERT_EQ(3u, declarations->GetProperties().size());
    EXPECT_TRUE(declarations->Find("x")->HasDefault());
    EXPECT_FALSE(declarations->Find("y")->HasDefault());
    EXPECT_EQ("double", declarations->Find("y")->type.str());
    EXPECT_EQ("Point", declarations->GetDefaults()->GetObjectType().str());

    // An entry named before "type" keeps its own declaration.
    auto own = Declarations(R"({"defaultValue":{"x":1},"type":"Point","a":"int8","x":"int32"})");
    // "x" comes after "type" here, and its int32 declaration replaces Point's double for x.
    EXPECT_EQ("int32", own->Find("x")->type.str());
}

TEST_F(PropertyListTest, CheckReceived) {
    // x is mandatory; y is optional because it has the default "abc".
    auto declarations = Declarations(R"({"x":"int32","y":{"type":"string","defaultValue":"abc"}})");
    Tarn::Parameters good(registry.Types());
    good.WriteInt32("x", 1);
    // A bag holding only a valid x passes, publishing nothing.
    EXPECT_EQ("", Check(*declarations, good, S_OK));
    // The absent optional property reads as its default through the link.
    ZelUnicodeString y;
    EXPECT_EQ(S_OK, good.ReadString("y", y));
    EXPECT_EQ("abc", y.str());

    // Captureless lambdas convert to the plain function pointer in fill; each case fills a fresh
    // bag.
    struct Case {
        const char* name;
        void (*fill)(Tarn::Parameters&);
        const char* message;
    } cases[] = {
        {"empty", [](Tarn::Parameters&) {}, "Missing mandatory parameters <x> Type <int32>"},
        {"wrong type", [](Tarn::Parameters& p) { p.WriteString("x", "1"); },
         "Invalid Type for Parameters <x> Type <string> Expected Type <int32>"},
        {"unknown",
         [](Tarn::Parameters& p) {
             // x is valid, so the only fault left is the undeclared z.
             p.WriteInt32("x", 1);
             p.WriteBool("z", true);
         },
         "Invalid Parameters <z> Type <bool>"},
        {"optional mistyped",
         [](Tarn::Parameters& p) {
             // y is optional, but if present it must match its declared string type.
             p.WriteInt32("x", 1);
             p.WriteInt8("y", 1);
         },
         "Invalid Type for Parameters <y> Type <int8> Expected Type <string>"},
    };
    for (const Case& c : cases) {
        Tarn::Parameters received(registry.Types());
        c.fill(received);
        // Each bad bag fails with exactly one message inside the "check" report.
        EXPECT_EQ(DeclarationsTest::ReportFor("check", {c.message}),
                  Check(*declarations, received, E_FAIL))
            << c.name;
    }
}

// A first check that fails midway must not change the declarations. A later empty bag still
// reports a as missing, and the expected report holds only a's message.
TEST_F(PropertyListTest, FailedCheckLeavesNoMarkBehind) {
    auto declarations = Declarations(R"({"a":"int32","b":"int32"})");
    Tarn::Parameters partly(registry.Types());
    partly.WriteInt32("a", 1);
    partly.WriteString("b", "wrong");
    EXPECT_NE("", Check(*declarations, partly, E_FAIL));
    Tarn::Parameters none(registry.Types());
    EXPECT_EQ(
        DeclarationsTest::ReportFor("check", {"Missing mandatory parameters <a> Type <int32>"}),
        Check(*declarations, none, E_FAIL));
}

TEST_F(PropertyListTest, EmptyTypeRejectsEveryProperty) {
    const Tarn::DeclaredType& empty = registry.Context().GetEmptyType();
    EXPECT_EQ("empty", empty.GetName().str());
    Tarn::Parameters nothing(registry.Types());
    // The empty type declares nothing, so an empty bag passes and any property is unknown.
    EXPECT_EQ("", Check(empty.GetDeclarations(), nothing, S_OK));
    Tarn::Parameters something(registry.Types());
    something.WriteInt32("x", 1);
    EXPECT_EQ(DeclarationsTest::ReportFor("check", {"Invalid Parameters <x> Type <int32>"}),
              Check(empty.GetDeclarations(), something, E_FAIL));
}

}  // namespace

/*
 * Tests a JSON reading layer. JIStream parses text or a file into one object, answers member
 * queries, and hands each member to a JVisitor through Apply. JOStream renders a stream back to
 * compact text. The helpers turn visits and streams into single strings, so each case compares one
 * line of text. The cases cover handler choice by value kind and name order, stopping on a
 * refusal, parse reasons, nesting and size limits, file opening that must not block, copies read
 * from several threads, and the environment lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Nimbo/Environment.h"
#include "Nimbo/JIStream.h"
#include "Nimbo/JOStream.h"
#include "Nimbo/JVisitor.h"
#include "support/BlockingFiles.h"

namespace {

namespace fs = std::filesystem;
using JSON::JIStream;
using JSON::JOStream;
using Z = ZelUnicodeString;

// Adds a comma only once out is non-empty, so {"a","","b"} gives "a,,b", which is how the strings
// case shows an empty element.
std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
    return out;
}

// %.17g keeps every double distinct, so 1.5 prints as "1.5" while 2^64 prints as
// "1.8446744073709552e+19", the spelling the expected lines use. The 32-byte buffer holds the
// longest %.17g output.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Object values and arrays of objects are compared through this compact rendering rather than
// member by member.
std::string Stringify(const JIStream& stream) { return JOStream(stream).Stringify().str(); }

// Writes one line per member, "<handler>:<name>=<value>", and refuses the member named `refuse`.
class RecordingVisitor : public JSON::JVisitor {
public:
    // Record refuses only a member whose name equals refuse_, so with the default only a member
    // with an empty name would stop the visit.
    explicit RecordingVisitor(std::string refuse = "") : refuse_(std::move(refuse)) {}

    // Filled in call order, so an expected string also checks the order in which Apply reaches the
    // handlers.
    std::vector<std::string> lines;

    // A null has no value text, which is why the expected line reads "null:n=".
    bool VisitNullValue(const Z& name) override { return Record("null", name, ""); }
    bool Visit(const Z& name, const std::vector<double>& values) override {
        std::vector<std::string> parts;
        for (double value : values) parts.push_back(Number(value));
        return Record("doubles", name, "[" + Join(parts) + "]");
    }
    // Each object in the array is rendered on its own and bracketed, e.g. "[{},{\"x\":1}]".
    bool Visit(const Z& name, const std::vector<JIStream>& values) override {
        std::vector<std::string> parts;
        for (const auto& value : values) parts.push_back(Stringify(value));
        return Record("objects", name, "[" + Join(parts) + "]");
    }
    bool Visit(const Z& name, const std::vector<bool>& values) override {
        std::vector<std::string> parts;
        for (bool value : values) parts.push_back(value ? "true" : "false");
        return Record("bools", name, "[" + Join(parts) + "]");
    }
    bool Visit(const Z& name, const std::vector<Z>& values) override {
        std::vector<std::string> parts;
        for (const auto& value : values) parts.push_back(value.str());
        return Record("strings", name, "[" + Join(parts) + "]");
    }
    bool Visit(const Z& name, double value) override {
        return Record("double", name, Number(value));
    }
    bool Visit(const Z& name, const JIStream& value) override {
        return Record("object", name, Stringify(value));
    }
    bool Visit(const Z& name, bool value) override {
        return Record("bool", name, value ? "true" : "false");
    }
    bool Visit(const Z& name, const Z& value) override {
        return Record("string", name, value.str());
    }

private:
    // The returned bool is what Apply sees: false on the refused name makes it stop at that
    // member.
    bool Record(const char* handler, const Z& name, const std::string& value) {
        lines.push_back(std::string(handler) + ":" + name.str() + "=" + value);
        return name != refuse_.c_str();
    }
    std::string refuse_;
};

// What Apply does with one document: the handler lines, then "stop:<member>" when it failed.
std::string Visit(const std::string& text, const std::string& refuse = "") {
    JIStream stream;
    if (!stream.Parse(text)) return "parse failed: " + stream.GetParseError().str();
    RecordingVisitor visitor(refuse);
    // The sentinel shows whether Apply wrote the name. On success the check below requires that it
    // stays untouched.
    Z stoppedAt = "(unchanged)";
    bool ok = stream.Apply(visitor, stoppedAt);
    // A fresh visitor runs the overload without a stop name, which must give the same result as
    // the first call.
    RecordingVisitor again(refuse);
    EXPECT_EQ(ok, stream.Apply(again)) << text;  // both overloads agree
    std::string out = Join(visitor.lines);
    if (!ok) {
        // The leading space keeps the format even when no handler ran, so a visit that stops at
        // its first member yields " stop:m".
        out += " stop:" + stoppedAt.str();
    } else {
        EXPECT_EQ(stoppedAt, "(unchanged)");
    }
    return out;
}

// Gives the empty string for a count of zero or less.
std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// A document of `levels` levels: the top object, then nested objects under "a" (the innermost
// empty), or then arrays.
std::string NestedObjects(int levels) {
    // For 3 levels: two "{\"a\":" openers, then "{}", then two closers, giving {"a":{"a":{}}}.
    return Repeat("{\"a\":", levels - 1) + "{}" + Repeat("}", levels - 1);
}
std::string NestedArrays(int levels) {
    // For 3 levels: {"a":[[]]}. The top object is level 1 and the two arrays are levels 2 and 3.
    return "{\"a\":" + Repeat("[", levels - 1) + Repeat("]", levels - 1) + "}";
}

bool IsPrintableUtf8(const std::string& text) {
    JIStream check;  // the parser rejects strings that are not UTF-8; control bytes are refused too
    // The text is wrapped as a string value, with quotes and backslashes escaped, so only its
    // bytes decide whether the parse succeeds.
    std::string quoted = "{\"t\":\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return check.Parse(quoted + "\"}");
}

TEST(JsonTest, ApplyCallsOneHandlerPerMemberByKindInByteOrderOfNames) {
    const std::pair<const char*, const char*> cases[] = {
        // clang-format off
        {R"({})", ""},
        // Byte order: upper case before "_" before lower case, multi-byte UTF-8 last.
        {R"({"b":1,"a":2,"_":3,"B":4,"\u00e9":5,"aa":6})",
         "double:B=4,double:_=3,double:a=2,double:aa=6,double:b=1,double:\xC3\xA9=5"},
        {R"({"n":null,"t":true,"f":false,"s":"x\"y","o":{"k":[1]}})",
         "bool:f=false,null:n=,object:o={\"k\":[1]},string:s=x\"y,bool:t=true"},
        {R"({"i":-3,"f":1.5,"e":1e2,"u":18446744073709551615,"m":-9223372036854775808})",
         "double:e=100,double:f=1.5,double:i=-3,double:m=-9.2233720368547758e+18,"
         "double:u=1.8446744073709552e+19"},
        // Every empty array reaches the number-array handler.
        {R"({"e":[]})", "doubles:e=[]"},
        {R"({"d":[1,2.5,-0.5]})", "doubles:d=[1,2.5,-0.5]"},
        {R"({"b":[true,false]})", "bools:b=[true,false]"},
        {R"({"s":["a","","b"]})", "strings:s=[a,,b]"},
        {R"({"o":[{},{"x":1}]})", "objects:o=[{},{\"x\":1}]"},
        // No handler takes an array of mixed kinds, of nulls or of arrays: the visit stops there.
        {R"({"a":1,"m":[1,"x"],"z":2})", "double:a=1 stop:m"},
        {R"({"m":[true,1]})", " stop:m"},
        {R"({"m":[{},"x"]})", " stop:m"},
        {R"({"m":[null]})", " stop:m"},
        {R"({"m":[1,null]})", " stop:m"},
        {R"({"m":[[1]]})", " stop:m"},
        {R"({"m":[[]]})", " stop:m"},
        // clang-format on
    };
    // Each case is a document and the recorded lines. For {"a":1,"m":[1,"x"],"z":2}, a is
    // recorded, the mixed array at m stops the visit, and z is never reached.
    for (const auto& [text, expected] : cases) EXPECT_EQ(Visit(text), expected) << text;
}

TEST(JsonTest, ApplyStopsAtTheFirstHandlerThatRefuses) {
    EXPECT_EQ(Visit(R"({"a":1,"b":"x","c":true})", "b"), "double:a=1,string:b=x stop:b");
    // Refusing the first member stops the visit before b and c are seen.
    EXPECT_EQ(Visit(R"({"a":1,"b":"x","c":true})", "a"), "double:a=1 stop:a");
    // Even when the last member is refused, after all three were visited, Apply reports failure
    // and names that member.
    EXPECT_EQ(Visit(R"({"a":1,"b":"x","c":true})", "c"),
              "double:a=1,string:b=x,bool:c=true stop:c");
}

TEST(JsonTest, TheVisitorsOwnHandlersRefuseEveryKind) {
    // A reader that reads only strings and objects, as a definition-file reader does.
    struct StringsAndObjects : JSON::JVisitor {
        using JSON::JVisitor::Visit;
        bool Visit(const Z&, const Z&) override { return true; }
        bool Visit(const Z&, const JIStream&) override { return true; }
    };
    const char* values[] = {"null",   "1",       "true", "[]",       "[1]",
                            "[true]", "[\"s\"]", "[{}]", "[1,\"s\"]"};
    for (const char* value : values) {
        JIStream stream;
        ASSERT_TRUE(stream.Parse(std::string(R"({"a":"s","k":)") + value + "}")) << value;
        JSON::JVisitor base;
        StringsAndObjects reader;
        // The same name is reused for both visits. The second Apply must overwrite it with "k".
        Z stoppedAt;
        // The base visitor refuses the string at "a", so every case stops at the first member,
        // whatever follows.
        EXPECT_FALSE(stream.Apply(base, stoppedAt)) << value;
        EXPECT_EQ(stoppedAt, "a") << value;
        EXPECT_FALSE(reader.Visit("k", 1.0));
        // The reader accepts "a" but falls back to the refusing base handlers for every other kind
        // at "k".
        EXPECT_FALSE(stream.Apply(reader, stoppedAt)) << value;
        EXPECT_EQ(stoppedAt, "k") << value;
    }
    JIStream stream;
    ASSERT_TRUE(stream.Parse(R"({"a":"s","o":{"x":1}})"));
    StringsAndObjects reader;
    // Only string and object members, so every handler called is one the reader overrides.
    EXPECT_TRUE(stream.Apply(reader));
}

TEST(JsonTest, MemberQueriesByKindOfValue) {
    JIStream stream;
    ASSERT_TRUE(stream.Parse(
        R"({"s":"text","e":"","o":{"b":[1,{"c":null}],"a":"x"},"eo":{},"n":null,"d":2,"t":true,"l":[]})"));
    // name, Exist, ReadString, ReadObject rendered
    const std::tuple<const char*, bool, const char*, const char*> cases[] = {
        // clang-format off
        {"s", true, "text", "{}"},   {"e", true, "", "{}"},    {"eo", true, "", "{}"},
        {"o", true, "", R"({"a":"x","b":[1,{"c":null}]})"},    {"n", true, "", "{}"},
        {"d", true, "", "{}"},       {"t", true, "", "{}"},    {"l", true, "", "{}"},
        {"missing", false, "", "{}"}, {"", false, "", "{}"},   {"S", false, "", "{}"},
        // clang-format on
    };
    // ReadString gives "" for any member that is not a string, or missing. ReadObject gives the
    // empty object for any non-object. "S" is missing because names are matched exactly.
    for (const auto& [name, exists, text, object] : cases) {
        EXPECT_EQ(stream.Exist(name), exists) << name;
        EXPECT_EQ(stream.ReadString(name), text) << name;
        EXPECT_EQ(Stringify(stream.ReadObject(name)), object) << name;
    }
    // Lookups on the nested stream are scoped to that object, so the top-level "s" is not found
    // through it.
    JIStream nested = stream.ReadObject("o");
    EXPECT_TRUE(nested.Exist("a"));
    EXPECT_EQ(nested.ReadString("a"), "x");
    EXPECT_FALSE(nested.Exist("s"));

    JIStream empty;  // default and read-from-empty streams are the empty object
    EXPECT_FALSE(empty.Exist("s"));
    EXPECT_EQ(empty.ReadString("s"), "");
    EXPECT_EQ(Stringify(empty.ReadObject("s")), "{}");
    // Applying an empty stream calls no handler and succeeds.
    RecordingVisitor visitor;
    EXPECT_TRUE(empty.Apply(visitor));
    EXPECT_TRUE(visitor.lines.empty());
    EXPECT_EQ(empty.GetParseError(), "");
}

TEST(JsonTest, MemberObjectsOutliveTheStreamTheyCameFrom) {
    struct Keep : JSON::JVisitor {
        using JSON::JVisitor::Visit;
        // Holds copies of the streams, which must stay readable after the source is gone.
        std::vector<JIStream> kept;
        bool Visit(const Z&, const JIStream& value) override {
            kept.push_back(value);
            return true;
        }
        bool Visit(const Z&, const std::vector<JIStream>& values) override {
            kept.insert(kept.end(), values.begin(), values.end());
            return true;
        }
    } keep;
    JIStream inner;
    {
        // The source lives only in this block and is destroyed at its end, before any copy is
        // read.
        auto stream = std::make_unique<JIStream>();
        ASSERT_TRUE(stream->Parse(R"({"a":{"x":"1"},"b":[{"y":"2"},{"z":"3"}]})"));
        inner = stream->ReadObject("a");
        ASSERT_TRUE(stream->Apply(keep));
        // Reparsing the source before its destruction must not change what the copies hold.
        ASSERT_TRUE(stream->Parse(R"({"other":1})"));  // parsing again leaves the copies alone
    }
    // Three copies: one from "a" and two from the array at "b", in visit order a, then b's
    // elements.
    ASSERT_EQ(keep.kept.size(), 3u);
    EXPECT_EQ(inner.ReadString("x"), "1");
    EXPECT_EQ(keep.kept[0].ReadString("x"), "1");
    EXPECT_EQ(keep.kept[1].ReadString("y"), "2");
    EXPECT_EQ(keep.kept[2].ReadString("z"), "3");
}

TEST(JsonTest, StringifyGivesCompactTextInNameOrderThatParsesBack) {
    const std::pair<const char*, const char*> cases[] = {
        // clang-format off
        {R"({})", "{}"},
        {" { \"b\" : [ 1 , 2.5 , \"x\" , null , true ] , \"a\" : { } } ", R"({"a":{},"b":[1,2.5,"x",null,true]})"},
        {R"({"i":10,"f":1.0,"e":1e2,"n":-0.1,"u":18446744073709551615})",
         R"({"e":100.0,"f":1.0,"i":10,"n":-0.1,"u":18446744073709551615})"},
        {R"({"s":"a\u0000b\n\t\u001f\"\\\/ \u00e9\ud83d\ude00"})",
         "{\"s\":\"a\\u0000b\\n\\t\\u001f\\\"\\\\/ \xC3\xA9\xF0\x9F\x98\x80\"}"},
        {R"({"deep":[[[{"x":[[]]}]]]})", R"({"deep":[[[{"x":[[]]}]]]})"},
        // clang-format on
    };
    for (const auto& [text, expected] : cases) {
        JIStream stream;
        ASSERT_TRUE(stream.Parse(text)) << text << ": " << stream.GetParseError();
        const std::string once = Stringify(stream);
        EXPECT_EQ(once, expected) << text;
        // Reparsing the rendering and rendering again must give the same text, so the output is a
        // fixed point.
        JIStream again;
        ASSERT_TRUE(again.Parse(once)) << once;
        EXPECT_EQ(Stringify(again), once);
    }
}

TEST(JsonTest, EscapedNulAndByteOrderMarkAreAccepted) {
    JIStream stream;
    ASSERT_TRUE(stream.Parse(R"({"a\u0000":"x\u0000y"})"));
    // The name and value are built with explicit lengths, so the NUL counts as part of each.
    EXPECT_EQ(stream.ReadString(Z("a\0", 2)), Z("x\0y", 3));
    // A name that stops before the NUL is a different name.
    EXPECT_FALSE(stream.Exist("a"));
    // A leading byte order mark is skipped before the object.
    ASSERT_TRUE(stream.Parse("\xEF\xBB\xBF{\"a\":\"b\"}")) << stream.GetParseError();
    EXPECT_EQ(stream.ReadString("a"), "b");
}

TEST(JsonTest, TextThatIsNotOneJsonObjectIsRefusedWithTheReason) {
    // The parser's own texts are nlohmann's: only where they point and what they name is checked.
    const std::pair<std::string, std::string> cases[] = {
        // clang-format off
        {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"  \n ", "line 2, column 2: syntax error while parsing value - unexpected end of input"},
        {"{\n  \"a\": 1,\n}", "line 3, column 1: syntax error while parsing object key"},
        {"{\"a\":1} x", "line 1, column 9: syntax error while parsing value"},
        {"{\"a\":1}{}", "line 1, column 8: syntax error while parsing value"},
        {"{/*c*/}", "line 1, column 2: "},       {"{'a':1}", "line 1, column 2: "},
        {"{\"a\":NaN}", "line 1, column 6: "},   {"{\"a\":\"\\ud800\"}", "surrogate U+D800"},
        {"{\"a\":1e400}", "number overflow parsing '1e400'"},
        // Not UTF-8, or raw control characters: the reason shows such bytes as \xNN.
        {"{\"a\":\"\xC3\x28\"}", "line 1, column 8: syntax error while parsing value - invalid "
                                 "string: ill-formed UTF-8 byte; last read: '\"\\xC3('"},
        {"{\"a\":\"\xFF\"}", "ill-formed UTF-8 byte; last read: '\"\\xFF'"},
        {std::string("{\"a\":\"x\0y\"}", 11), "control character U+0000 (NUL) must be escaped"},
        // A raw NUL outside a string is no end of input.
        {std::string("{}\0", 3), "NUL byte at offset 2"},
        {std::string("{}\0{\"a\":1}", 11), "NUL byte at offset 2"},
        {std::string("{\"a\":\0}", 7), "NUL byte at offset 5"},
        {std::string("\0", 1), "NUL byte at offset 0"},
        // A stream is one object.
        {"[1]", "the document is not a JSON object"},  {"1", "the document is not a JSON object"},
        {"\"s\"", "the document is not a JSON object"}, {"null", "the document is not a JSON object"},
        // Which of two members of one name counts is not ours to guess.
        {"{\"a\":1,\"a\":1}", "duplicate member <a>"},
        {"{\"o\":{\"k\":[],\"k\":{}}}", "duplicate member <k>"},
        {"{\"a\\u000a\":1,\"a\\n\":2}", "duplicate member <a\\x0A>"},
        // clang-format on
    };
    // Each case holds the input and a piece of the expected reason; a substring match is enough.
    for (const auto& [text, reason] : cases) {
        JIStream stream;
        // The stream first holds "old", so the checks below prove that a failed parse drops the
        // earlier content.
        ASSERT_TRUE(stream.Parse("{\"old\":1}"));
        EXPECT_FALSE(stream.Parse(text)) << text;
        EXPECT_THAT(stream.GetParseError().str(), ::testing::HasSubstr(reason)) << text;
        EXPECT_FALSE(stream.Exist("old")) << "a failed parse leaves the empty object";
        EXPECT_EQ(Stringify(stream), "{}");
        // A later success must also reset the stored reason to "".
        EXPECT_TRUE(stream.Parse("{}"));
        EXPECT_EQ(stream.GetParseError(), "") << "a success clears the reason";
    }
}

TEST(JsonTest, LongReasonsAreShortenedAtACharacterBoundary) {
    JIStream stream;
    // An unterminated string token of a megabyte of "é": the parser's "last read" holds it all.
    std::string text = "{\"a\":\"";
    // 500000 two-byte characters, about a million bytes, all of them in the unterminated token.
    for (int i = 0; i < 500000; ++i) text += "\xC3\xA9";
    EXPECT_FALSE(stream.Parse(text));
    const std::string reason = stream.GetParseError().str();
    // The reason is capped near 310 bytes and marked with "..."; the final check shows that the
    // cut did not split a multi-byte character.
    EXPECT_LE(reason.size(), 310u);
    EXPECT_EQ(reason.substr(reason.size() - 3), "...");
    EXPECT_TRUE(IsPrintableUtf8(reason)) << reason;
}

TEST(JsonTest, NestingIsLimitedTo256Levels) {
    // The document itself is level 1.
    const std::pair<std::string, bool> cases[] = {
        {NestedObjects(256), true},
        {NestedArrays(256), true},
        {NestedObjects(257), false},
        {NestedArrays(257), false},
        {NestedObjects(100000), false},
        {NestedArrays(100000), false},
        {"{\"a\":" + Repeat("[", 100000), false},  // never closed
    };
    // The same message is expected for every refused depth, including the unclosed case.
    for (const auto& [text, accepted] : cases) {
        JIStream stream;
        EXPECT_EQ(stream.Parse(text), accepted) << text.size();
        EXPECT_EQ(stream.GetParseError(), accepted ? "" : "nesting deeper than 256") << text.size();
    }
    // All the levels can be walked down.
    JIStream stream;
    ASSERT_TRUE(stream.Parse(NestedObjects(256)));
    // Starts at 1 for the top object. Each member "a" found adds a level, and the innermost {} has
    // no "a", so the walk ends at 256.
    int levels = 1;
    for (JIStream level = stream; level.Exist("a"); level = level.ReadObject("a")) ++levels;
    EXPECT_EQ(levels, 256);
}

class JsonFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name make the folder unique per run and per test.
        folder_ = fs::temp_directory_path() /
                  ("tarn-json-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers from an earlier run before creating the folder again.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Write(const std::string& name, const std::string& content) {
        const fs::path path = folder_ / name;
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before the path is returned. Binary mode writes them unchanged.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path folder_;
};

TEST_F(JsonFileTest, ParseFileReadsTheFileTheWayPathsAreSpelt) {
    const std::string path = Write("a.json", "{\"k\":\"v\"}");
    std::string backslashed = path;
    for (char& c : backslashed) {
        if (c == '/') c = '\\';
    }
    // Slashes turned into backslashes, and "//?" and "//?/UNC" prefixes, must all reach the same
    // file.
    const std::string spellings[] = {path, backslashed, "//?" + path, "//?/UNC" + path};
    for (const auto& spelling : spellings) {
        JIStream stream;
        EXPECT_TRUE(stream.ParseFile(spelling)) << spelling << ": " << stream.GetParseError();
        EXPECT_EQ(stream.ReadString("k"), "v") << spelling;
    }
}

TEST_F(JsonFileTest, ParseFileSaysWhyAFileCannotBeRead) {
    const std::string good = Write("good.json", "{}");
    const std::pair<std::string, std::string> cases[] = {
        {(folder_ / "missing.json").string(), "no such file"},
        {"", "no such file"},
        {good + std::string("\0.x", 3), "no such file"},  // never cut short at the NUL
        {folder_.string(), "not a regular file"},
        {Write("empty.json", ""),
         "parse error at line 1, column 1: syntax error while parsing value "
         "- unexpected end of input; expected '[', '{', or a literal"},
        {Write("array.json", "[]"), "the document is not a JSON object"},
        {Write("deep.json", NestedArrays(300)), "nesting deeper than 256"},
    };
    // Unlike the text cases, the reason here must match exactly, including the "parse error at"
    // prefix for file contents.
    for (const auto& [path, reason] : cases) {
        JIStream stream;
        EXPECT_FALSE(stream.ParseFile(path)) << path;
        EXPECT_EQ(stream.GetParseError(), reason) << path;
    }
}

// What would make a reader wait is never waited for: a FIFO with no writer is refused unread, and
// a file whose opening waits (a lease held on it) fails at once. Each parse runs under a bounded
// wait, so a reader that blocks fails the test rather than hanging it.
TEST_F(JsonFileTest, ParseFileNeverWaitsForWhatItOpens) {
    using std::chrono::seconds;
    const std::string fifo = (folder_ / "fifo.json").string();
    // A FIFO with no writer. Opening it for reading would ordinarily block.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    JIStream fromFifo;
    EXPECT_TRUE(TestSupport::EndsWithin(
        seconds(5), [&] { EXPECT_FALSE(fromFifo.ParseFile(fifo)); },
        [&] { TestSupport::ReleaseFifoReader(fifo); }));
    EXPECT_EQ(fromFifo.GetParseError(), "not a regular file");

    const std::string leased = Write("leased.json", "{\"k\":\"v\"}");
    {
        TestSupport::LeasedFile lease(leased);
        // GTEST_SKIP ends the whole test here, including the reread after the lease.
        if (!lease.Held()) GTEST_SKIP() << "the file system takes no lease";
        JIStream stream;
        EXPECT_TRUE(TestSupport::EndsWithin(
            seconds(5), [&] { EXPECT_FALSE(stream.ParseFile(leased)); }, [&] { lease.Release(); }));
        EXPECT_EQ(stream.GetParseError(), "cannot open file");
    }
    // Given up, the lease no longer stands in the way.
    JIStream stream;
    EXPECT_TRUE(stream.ParseFile(leased)) << stream.GetParseError();
    EXPECT_EQ(stream.ReadString("k"), "v");
}

TEST_F(JsonFileTest, FilesOf16MiBAreReadAndLargerOnesRefusedUnread) {
    // Exactly the limit: a string value padded to 16 MiB.
    const std::string prefix = "{\"a\":\"";
    // The padding leaves room for the 6-byte prefix and the 2-byte closing, so the content is
    // exactly kMaxFileSize bytes.
    std::string content = prefix + std::string(JIStream::kMaxFileSize - prefix.size() - 2, 'x');
    content += "\"}";
    ASSERT_EQ(content.size(), JIStream::kMaxFileSize);
    const std::string limit = Write("limit.json", content);
    JIStream stream;
    EXPECT_TRUE(stream.ParseFile(limit)) << stream.GetParseError();
    // The string value is everything but those 8 bytes of prefix and closing.
    EXPECT_EQ(stream.ReadString("a").GetLengthInByte(), static_cast<int>(content.size() - 8));
    // The in-memory Parse accepts the same limit as a file.
    EXPECT_TRUE(stream.Parse(content)) << stream.GetParseError();

    // One byte more: refused on its size (a sparse file of 4 GiB is refused just as fast).
    content += ' ';
    EXPECT_FALSE(stream.Parse(content));
    // The text limit and the file limit name their source in the reason.
    EXPECT_EQ(stream.GetParseError(), "text larger than 16777216 bytes");
    const std::string over = Write("over.json", content);
    EXPECT_FALSE(stream.ParseFile(over));
    EXPECT_EQ(stream.GetParseError(), "file larger than 16777216 bytes");
    const std::string huge = Write("huge.json", "{}");
    // Extends "{}" with zero bytes up to 4 GiB; the file must be refused on its size without being
    // read.
    fs::resize_file(huge, 4ull << 30);
    EXPECT_FALSE(stream.ParseFile(huge));
    EXPECT_EQ(stream.GetParseError(), "file larger than 16777216 bytes");
}

TEST(JsonThreadsTest, CopiesOfOneDocumentAreReadFromSeveralThreads) {
    JIStream stream;
    ASSERT_TRUE(stream.Parse(R"({"o":{"a":"x","b":[{"c":"y"}]},"s":"t"})"));
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy by value (mutable so it can reassign it), and writes
        // only its own element of results.
        threads.emplace_back([copy = stream, &result = results[t]]() mutable {
            for (int i = 0; i < 200; ++i) {
                RecordingVisitor visitor;
                copy.ReadObject("o").Apply(visitor);
                result = Join(visitor.lines) + copy.ReadString("s").str();
            }
            // Replacing the copy releases it inside the thread while other threads may still be
            // reading theirs.
            copy = JIStream();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "string:a=x,objects:b=[{\"c\":\"y\"}]t");
}

TEST(JsonTest, GetEnvGivesTheValueOrTheEmptyString) {
    // Backslashes and semicolons must come back verbatim, with no splitting or path handling.
    ASSERT_EQ(::setenv("TARN_JSON_TEST_SET", "E:\\a;F:\\b", 1), 0);
    ASSERT_EQ(::setenv("TARN_JSON_TEST_EMPTY", "", 1), 0);
    ::unsetenv("TARN_JSON_TEST_UNSET");
    const std::pair<const char*, const char*> cases[] = {
        {"TARN_JSON_TEST_SET", "E:\\a;F:\\b"},
        {"TARN_JSON_TEST_EMPTY", ""},
        {"TARN_JSON_TEST_UNSET", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& [name, value] : cases)
        EXPECT_EQ(Nimbo::getEnv(name), value) << (name ? name : "(null)");
}

}  // namespace

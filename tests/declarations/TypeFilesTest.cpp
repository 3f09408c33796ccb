// Type definition files: the scan at start, the reader's messages, types read on demand, and the
// consistency check of typed bags against them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "DeclarationsTesting.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Parameters.h"
#include "Tarn/TypesImpl.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclaredType.h"

namespace {

using DeclarationsTest::Deployment;
using DeclarationsTest::Registry;
using DeclarationsTest::ReportFor;
using Tarn::Testing::ErrorCapture;

class TypeFilesTest : public ::testing::Test {
protected:
    ErrorCapture errors;
    Deployment deployment{2};
    Registry registry;
};

TEST_F(TypeFilesTest, ScanReadsEveryTypeAndLetsItsModuleDeclareIt) {
    deployment.WriteType("Point", R"({"desc":"point","library":"TarnTestFull","category":"geo",)"
                                  R"("javascript":"js","definition":{"x":"double","y":"double"}})");
    deployment.WriteType("Bare", R"({"desc":"no definition"})");
    deployment.Write("TarnDeployedTypes/notes.txt", "not a definition");
    registry.Open();
    EXPECT_TRUE(errors.Messages().empty());
    EXPECT_TRUE(registry.Types().GetImpl().IsDeclared("Point"));
    const Tarn::DeclaredType* point = registry.Context().FindDeclaredType("Point");
    ASSERT_NE(nullptr, point);
    EXPECT_EQ("point", point->GetDesc().str());
    EXPECT_EQ("geo", point->GetCategory().str());
    EXPECT_EQ("js", point->GetJavascript().str());
    EXPECT_EQ("TarnTestFull", point->GetLibraryName().str());
    EXPECT_EQ(2u, point->GetDeclarations().GetProperties().size());
    const Tarn::DeclaredType* bare = registry.Context().FindDeclaredType("Bare");
    ASSERT_NE(nullptr, bare);
    EXPECT_TRUE(bare->GetDeclarations().GetProperties().empty());
    EXPECT_EQ(E_FAIL, bare->DeclareTypes());  // no library
}

TEST_F(TypeFilesTest, ReaderMessages) {
    struct Case {
        const char* text;
        std::vector<std::string> messages;
    } cases[] = {
        {R"({"version":"1"})", {"Unknown Property : < version >"}},
        {R"({"library":""})", {"Bad Property : < library >"}},
        {R"({"other":{}})", {"Unknown Property : < other >"}},
        {R"({"definition":"x"})", {"Unknown Property : < definition >"}},
        {R"({"definition":{"x":"int33"}})",
         {"Invalid type <int33> for property <x>", "Bad Property : < definition >"}},
        {R"({"definition":{"x":5}})", {"Bad Property : < definition >"}},
        {R"({"desc":5})", {"Bad Property : < desc > must be a string or an object"}},
        {R"({"desc":true})", {"Bad Property : < desc > must be a string or an object"}},
        {R"({"desc":null})", {"Bad Property : < desc > must be a string or an object"}},
        {R"({"desc":["a"]})", {"Bad Property : < desc > must be a string or an object"}},
        {R"({"desc":[1,"a"]})", {"Bad Property : < desc > must be a string or an object"}},
        {R"({"desc":[[1]]})", {"Bad Property : < desc > must be a string or an object"}},
        // A type that holds itself by value has no finite value: refused, as a cycle.
        {R"({"definition":{"next":"T"}})", {"Cycle of types: <T> -> <T>"}},
    };
    for (const Case& c : cases) {
        errors.Clear();
        const std::string path = deployment.WriteType("T", c.text);
        registry.Open();
        EXPECT_EQ(nullptr, registry.Context().FindDeclaredType("T")) << c.text;
        // The scan's report, then the one of the read on demand, which tries the file again.
        EXPECT_EQ(std::vector<std::string>(2, ReportFor(path, c.messages)), errors.Messages())
            << c.text;
        registry.Close();
    }
}

TEST_F(TypeFilesTest, InvalidAndOversizedFilesAreRefusedWithTheReason) {
    const std::string deep =
        R"({"definition":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"{", "Load file failed (invalid json): parse error"},
        {deep, "Load file failed (invalid json): nesting deeper than 256"},
        {R"({"desc":")" + std::string(17 * 1024 * 1024, 'a') + R"("})",
         "Load file failed (invalid json): file larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        errors.Clear();
        const std::string path = deployment.WriteType("Big", c.text);
        registry.Open();
        ASSERT_EQ(1u, errors.Messages().size());
        const std::string header = "Error(s) in : < " + path + " >\n   ";
        EXPECT_EQ(header + c.reason,
                  errors.Messages()[0].substr(0, header.size() + c.reason.size()));
        registry.Close();
    }
}

TEST_F(TypeFilesTest, TwoFilesInOneScanGiveOneReport) {
    const std::string a = deployment.WriteType("A", R"({"x":"1"})");
    const std::string b = deployment.WriteType("B", R"({"library":"","desc":"d"})");
    registry.Open();
    EXPECT_EQ(std::vector<std::string>{ReportFor(a, {"Unknown Property : < x >"}) + "\n" +
                                       ReportFor(b, {"Bad Property : < library >"})},
              errors.Messages());
}

TEST_F(TypeFilesTest, FirstRootWinsForTheSameRelativePath) {
    deployment.WriteType("Point", R"({"definition":{"x":"double"}})", 0);
    deployment.WriteType("Point", R"({"definition":{"x":"double","y":"double"}})", 1);
    deployment.WriteType("Other", R"({})", 1);
    registry.Open();
    EXPECT_EQ(
        1u, registry.Context().FindDeclaredType("Point")->GetDeclarations().GetProperties().size());
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("Other"));
}

TEST_F(TypeFilesTest, TypesNamedLaterAreReadOnDemandOnce) {
    // Line is read first and needs Point, which is read for it; the scan does not read it again.
    deployment.WriteType("Line", R"({"definition":{"from":"Point","to":"Point[]"}})");
    deployment.WriteType("Point", R"({"library":"TarnTestFull","definition":{"x":"double"}})");
    registry.Open();
    EXPECT_TRUE(errors.Messages().empty());
    EXPECT_TRUE(registry.Types().GetImpl().IsDeclared("Point"));
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("Line"));

    // A type deployed after the start is found when it is first named.
    deployment.WriteType("geo/Late", R"({"definition":{"p":"Point"}})", 1);
    const Tarn::DeclaredType* late = registry.Context().FindDeclaredType("geo/Late");
    ASSERT_NE(nullptr, late);
    EXPECT_EQ(late, registry.Context().FindDeclaredType("geo/Late"));
    EXPECT_EQ("geo/Late", late->GetName().str());
}

TEST_F(TypeFilesTest, NamesLeavingTheTypeFoldersAreNeverRead) {
    // Files a crafted name would reach: resources/evil.json, and one beside the roots.
    deployment.Write("evil.json", R"({"library":"TarnTestFull","definition":{}})");
    deployment.Write("TarnDeployedCommands/Main/Parameters/P.json", R"({"x":"int32"})");
    registry.Open();
    for (const char* name : {"../evil", "../TarnDeployedCommands/Main/Parameters/P", "/etc/passwd",
                             "..\\evil", "./evil", ""}) {
        EXPECT_EQ(nullptr, registry.Context().FindDeclaredType(name)) << name;
    }
    EXPECT_TRUE(errors.Messages().empty());
}

TEST_F(TypeFilesTest, ConsistencyOfTypedBags) {
    deployment.WriteType("Point",
                         R"({"definition":{"x":"double","y":{"type":"double","defaultValue":7}}})");
    deployment.Write("evil.json", R"({"definition":{}})");
    registry.Open();
    Tarn::Parameters point(registry.Types());
    point.WriteDouble("x", 1);
    EXPECT_EQ(S_OK, point.DeclareAsObject("Point"));
    EXPECT_EQ("Point", point.GetObjectType().str());
    double y = 0;
    EXPECT_EQ(S_OK, point.ReadDouble("y", y));  // from the type's defaults
    EXPECT_EQ(7, y);

    Tarn::Parameters wrong(registry.Types());
    wrong.WriteInt32("x", 1);
    EXPECT_EQ(E_FAIL, wrong.DeclareAsObject("Point"));
    EXPECT_EQ("Parameters", wrong.GetObjectType().str());
    for (const char* unknown : {"Nope", "../evil"}) {
        EXPECT_EQ(E_FAIL, wrong.DeclareAsObject(unknown));
    }
    EXPECT_EQ(
        (std::vector<std::string>{
            ReportFor("Parameters consistency check failed with type: Point - "
                      "Parameters::DeclareAsObject()",
                      {"Invalid Type for Parameters <x> Type <int32> Expected Type <double>"}),
            "Cannot check Parameters consistency, no declarative type for type: Nope - "
            "Parameters::DeclareAsObject()",
            "Cannot check Parameters consistency, no declarative type for type: ../evil - "
            "Parameters::DeclareAsObject()"}),
        errors.Messages());

    errors.Clear();
    point.RemoveProperty("x");
    Tarn::Parameters holder(registry.Types());
    EXPECT_EQ(E_FAIL, holder.WriteParameters("p", point));
    EXPECT_EQ(
        std::vector<std::string>{ReportFor("Parameters consistency check failed with type: Point - "
                                           "Parameters::WriteParameters(p)",
                                           {"Missing mandatory parameters <x> Type <double>"})},
        errors.Messages());
}

}  // namespace

namespace {

TEST_F(TypeFilesTest, ReadingAgainForAListingKeepsTheDocumentAndLeavesTheDeclaredType) {
    const std::string path = deployment.WriteType("Point", R"({"definition":{"x":"double"}})");
    registry.Open();
    Tarn::DeclarativeContext& context = registry.Context();
    const Tarn::DeclaredType* declared = context.FindDeclaredType("Point");
    ASSERT_NE(nullptr, declared);
    // Loaded once already: a plain load gives nothing.
    EXPECT_EQ(nullptr, context.LoadFile(QorSysPath(path), Tarn::DeclarationFile::kType,
                                        Tarn::DeclarativeContext::kRecord));
    std::unique_ptr<Tarn::DeclarationFile> again(context.LoadFile(
        QorSysPath(path), Tarn::DeclarationFile::kType, Tarn::DeclarativeContext::kReload));
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->GetJson().Exist("definition"));
    EXPECT_EQ("Point.json", again->GetRelativePath().str());
    ASSERT_NE(nullptr, again->GetType());
    EXPECT_NE(declared, again->GetType());
    EXPECT_EQ(declared, context.FindDeclaredType("Point"));
    EXPECT_TRUE(errors.Messages().empty());
}

}  // namespace

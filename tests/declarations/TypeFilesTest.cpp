// Type definition files: the scan at start, the reader's messages, types read on demand, and the
// consistency check of typed bags against them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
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

// Deployment{2} gives two roots, chosen by WriteType's last argument. The fixture does not open
// the registry, so each test writes its files first and then calls Open.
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
    // A non-.json file in the type folder is skipped without any report.
    deployment.Write("TarnDeployedTypes/notes.txt", "not a definition");
    registry.Open();
    EXPECT_TRUE(errors.Messages().empty());
    // IsDeclared shows the module step ran for Point, whose file names the TarnTestFull library.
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
    // Bare's file names no library, so declaring its types fails.
    EXPECT_EQ(E_FAIL, bare->DeclareTypes());  // no library
}

TEST_F(TypeFilesTest, ReaderMessages) {
    // Each case is one type file's text and the messages its report should hold. An empty library
    // string, a non-object definition, and a desc that is neither a string nor an object are all
    // refused.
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
        // The same file T.json is overwritten each round; the returned path heads the expected
        // report.
        const std::string path = deployment.WriteType("T", c.text);
        registry.Open();
        EXPECT_EQ(nullptr, registry.Context().FindDeclaredType("T")) << c.text;
        // The scan's report, then the one of the read on demand, which tries the file again.
        EXPECT_EQ(std::vector<std::string>(2, ReportFor(path, c.messages)), errors.Messages())
            << c.text;
        // Closing lets the next Open start a new scan of the rewritten file.
        registry.Close();
    }
}

TEST_F(TypeFilesTest, InvalidAndOversizedFilesAreRefusedWithTheReason) {
    // 100000 opening and closing brackets, far past the 256 nesting limit named in the expected
    // reason.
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
        // No lookup follows the scan here, so there is one report, not the two seen in
        // ReaderMessages.
        ASSERT_EQ(1u, errors.Messages().size());
        const std::string header = "Error(s) in : < " + path + " >\n   ";
        // Only the header and the reason are compared; whatever the report adds after the reason
        // is not checked.
        EXPECT_EQ(header + c.reason,
                  errors.Messages()[0].substr(0, header.size() + c.reason.size()));
        registry.Close();
    }
}

TEST_F(TypeFilesTest, TwoFilesInOneScanGiveOneReport) {
    const std::string a = deployment.WriteType("A", R"({"x":"1"})");
    const std::string b = deployment.WriteType("B", R"({"library":"","desc":"d"})");
    registry.Open();
    // Both files' reports are joined by a newline into a single published message, A's first.
    EXPECT_EQ(std::vector<std::string>{ReportFor(a, {"Unknown Property : < x >"}) + "\n" +
                                       ReportFor(b, {"Bad Property : < library >"})},
              errors.Messages());
}

// Names C0000 ... C<count - 1>, each naming the next in `forward` name order, else the one before.
void WriteChain(const Deployment& deployment, int count, bool forward) {
    // Formats i as "C" plus four zero-padded digits, for example 7 gives "C0007", so name order
    // follows numeric order for counts up to 10000.
    auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "C%04d", i);
        return std::string(text);
    };
    for (int i = 0; i < count; ++i) {
        const int next = forward ? i + 1 : i - 1;
        // Forward with count 3 gives C0000 naming C0001 and C0001 naming C0002; C0002 has no next
        // and ends the chain.
        const bool last = next < 0 || next >= count;
        // The end of the chain holds only an int32, so every link eventually resolves to a plain
        // type.
        deployment.WriteType(name(i), last ? R"({"definition":{"x":"int32"}})"
                                           : R"({"definition":{"next":")" + name(next) + R"("}})");
    }
}

TEST_F(TypeFilesTest, ChainsOfAnyLengthLoadInEitherNameOrder) {
    // Forward, each type names one later in name order; backward, one earlier. The scan therefore
    // meets referring types before their targets in one pass and after them in the other.
    for (bool forward : {true, false}) {
        // A separate deployment and registry, so the fixture's empty ones play no part.
        Deployment chain;
        WriteChain(chain, 1000, forward);
        errors.Clear();
        Registry types;
        types.Open();
        EXPECT_TRUE(errors.Messages().empty()) << forward;
        int declared = 0;
        for (int i = 0; i < 1000; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "C%04d", i);
            declared += types.Context().FindDeclaredType(name) != nullptr ? 1 : 0;
        }
        EXPECT_EQ(1000, declared) << forward;
        // Looking up all 1000 names after the scan publishes nothing either.
        EXPECT_TRUE(errors.Messages().empty()) << forward;
    }
}

TEST_F(TypeFilesTest, ChainsNamedLaterAreReadOnDemand) {
    // Nothing in the type folder at the start: the whole chain is read for the first lookup.
    registry.Open();
    WriteChain(deployment, 300, true);
    // Finding C0000 reads C0001 through C0299 as well, since each names the next.
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("C0000"));
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("C0299"));
    EXPECT_TRUE(errors.Messages().empty());
}

TEST_F(TypeFilesTest, CyclesOfTypes) {
    // By value all the way round: no finite value, refused once, naming the members in order
    // from the first by name, under that member's file.
    const std::string b = deployment.WriteType("B", R"({"definition":{"c":"C"}})");
    const std::string a = deployment.WriteType("A", R"({"definition":{"b":"B"}})");
    deployment.WriteType("C", R"({"definition":{"a":"A","n":"int32"}})");
    // A default is read as its type, whose properties are not known yet inside its own cycle.
    const std::string d = deployment.WriteType("D", R"({"definition":{"next":{"type":"D",)"
                                                    R"("defaultValue":{}}}})");
    // Outside the cycle, naming a member: fails, as naming a type that does not exist.
    const std::string user = deployment.WriteType("User", R"({"definition":{"a":"A[]"}})");
    // Through an array: a tree, and two types naming each other, load.
    deployment.WriteType("Tree", R"({"definition":{"kids":"Tree[]","label":"string"}})");
    deployment.WriteType("Folder", R"({"definition":{"files":"File[]"}})");
    deployment.WriteType("File", R"({"definition":{"in":"Folder","name":"string"}})");
    // A member of such a cycle that fails takes the other members with it.
    const std::string p = deployment.WriteType("P", R"({"definition":{"q":"Q[]"}})");
    const std::string q = deployment.WriteType("Q", R"({"definition":{"bad":"int33","p":"P"}})");
    registry.Open();

    // All failures of one scan arrive as one published message.
    ASSERT_EQ(1u, errors.Messages().size());
    const std::string report = errors.Messages()[0];
    const std::vector<std::string> expected = {
        ReportFor(a, {"Cycle of types: <A> -> <B> -> <C> -> <A>"}),
        ReportFor(d, {"Cycle of types: <D> -> <D>"}),
        ReportFor(user, {"Invalid type <A[]> for property <a>", "Bad Property : < definition >"}),
        ReportFor(q, {"Invalid type <int33> for property <bad>", "Bad Property : < definition >"}),
        ReportFor(p, {"Invalid type <Q[]> for property <q>", "Bad Property : < definition >"}),
    };
    // Each part adds its length plus one separating newline; dropping the final one gives the
    // exact report length. For five parts of lengths L1..L5, that is L1+...+L5+4. Their order is
    // not checked, only their presence and the total.
    std::size_t length = 0;
    for (const std::string& part : expected) {
        EXPECT_NE(std::string::npos, report.find(part)) << part << "\nin\n" << report;
        length += part.size() + 1;
    }
    EXPECT_EQ(length - 1, report.size()) << report;  // nothing else, B and C included
    // B and C are refused as members of A's cycle, never reported as invalid types under A.
    EXPECT_EQ(std::string::npos, report.find("Invalid type <B>"));
    // Every cycle member and every type naming one is refused, while cycles through arrays load.
    for (const char* refused : {"A", "B", "C", "D", "User", "P", "Q"}) {
        EXPECT_EQ(nullptr, registry.Context().FindDeclaredType(refused)) << refused;
    }
    for (const char* loaded : {"Tree", "Folder", "File"}) {
        EXPECT_NE(nullptr, registry.Context().FindDeclaredType(loaded)) << loaded;
    }
}

// Each type names the next in its cycle, and the last wraps to the first through (i + 1) % 100.
// For example, G07C99 names G07C00. The report must still be one message under 200000 bytes, with
// one cycle line per cycle.
TEST_F(TypeFilesTest, TenThousandFilesInCyclesLoadWithOneShortReport) {
    // 100 cycles of 100 types each, and one type outside them.
    for (int cycle = 0; cycle < 100; ++cycle) {
        for (int i = 0; i < 100; ++i) {
            char name[16];
            char next[16];
            std::snprintf(name, sizeof name, "G%02dC%02d", cycle, i);
            std::snprintf(next, sizeof next, "G%02dC%02d", cycle, (i + 1) % 100);
            deployment.WriteType(name, std::string(R"({"definition":{"next":")") + next + "\"}}");
        }
    }
    deployment.WriteType("Point", R"({"definition":{"x":"double"}})");
    registry.Open();
    ASSERT_EQ(1u, errors.Messages().size());
    const std::string report = errors.Messages()[0];
    std::size_t cycles = 0;
    // Each search restarts one character after the previous match, so each occurrence is counted
    // once.
    for (std::size_t at = report.find("Cycle of types: "); at != std::string::npos;
         at = report.find("Cycle of types: ", at + 1)) {
        ++cycles;
    }
    EXPECT_EQ(100u, cycles);
    EXPECT_NE(std::string::npos, report.find("Cycle of types: <G07C00> -> <G07C01> -> "));
    // A cycle's text ends by returning to its first member and then a newline.
    EXPECT_NE(std::string::npos, report.find("<G07C98> -> <G07C99> -> <G07C00>\n"));
    EXPECT_LT(report.size(), 200u * 1000u);
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("Point"));
}

TEST_F(TypeFilesTest, FirstRootWinsForTheSameRelativePath) {
    // Point.json exists in both roots; root 0's one-property version must be the one read.
    deployment.WriteType("Point", R"({"definition":{"x":"double"}})", 0);
    deployment.WriteType("Point", R"({"definition":{"x":"double","y":"double"}})", 1);
    deployment.WriteType("Other", R"({})", 1);
    registry.Open();
    EXPECT_EQ(
        1u, registry.Context().FindDeclaredType("Point")->GetDeclarations().GetProperties().size());
    // A file only in root 1 is still read.
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("Other"));
}

TEST_F(TypeFilesTest, TypesNamedLaterAreReadOnDemandOnce) {
    // Line is read first and needs Point, which is read for it; the scan does not read it again.
    deployment.WriteType("Line", R"({"definition":{"from":"Point","to":"Point[]"}})");
    deployment.WriteType("Point", R"({"library":"TarnTestFull","definition":{"x":"double"}})");
    registry.Open();
    // No reports means Point, read early for Line, was not read again and reported when the scan
    // reached it.
    EXPECT_TRUE(errors.Messages().empty());
    EXPECT_TRUE(registry.Types().GetImpl().IsDeclared("Point"));
    EXPECT_NE(nullptr, registry.Context().FindDeclaredType("Line"));

    // A type deployed after the start is found when it is first named.
    deployment.WriteType("geo/Late", R"({"definition":{"p":"Point"}})", 1);
    const Tarn::DeclaredType* late = registry.Context().FindDeclaredType("geo/Late");
    ASSERT_NE(nullptr, late);
    // A second lookup returns the same object, so the file is read only once.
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
    // Refused names publish nothing, not even a report.
    EXPECT_TRUE(errors.Messages().empty());
}

TEST_F(TypeFilesTest, ConsistencyOfTypedBags) {
    deployment.WriteType("Point",
                         R"({"definition":{"x":"double","y":{"type":"double","defaultValue":7}}})");
    // This file exists so that "../evil" below would have something to reach if the name were
    // followed.
    deployment.Write("evil.json", R"({"definition":{}})");
    registry.Open();
    Tarn::Parameters point(registry.Types());
    point.WriteDouble("x", 1);
    // DeclareAsObject checks the bag against Point's declarations; on success the bag's object
    // type becomes Point.
    EXPECT_EQ(S_OK, point.DeclareAsObject("Point"));
    EXPECT_EQ("Point", point.GetObjectType().str());
    double y = 0;
    // y was never written; the read falls back to the default 7 from Point's declaration.
    EXPECT_EQ(S_OK, point.ReadDouble("y", y));  // from the type's defaults
    EXPECT_EQ(7, y);

    Tarn::Parameters wrong(registry.Types());
    wrong.WriteInt32("x", 1);
    EXPECT_EQ(E_FAIL, wrong.DeclareAsObject("Point"));
    // A failed declare leaves the bag's object type as it was, "Parameters".
    EXPECT_EQ("Parameters", wrong.GetObjectType().str());
    for (const char* unknown : {"Nope", "../evil"}) {
        EXPECT_EQ(E_FAIL, wrong.DeclareAsObject(unknown));
    }
    // A failed check publishes a formatted report, while an unknown type name publishes a single
    // line with no report format.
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
    // Removing x makes the bag, still typed Point, fail its check when written into another bag;
    // the context names WriteParameters and the key p.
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
    // kReload returns a new file, held in a unique_ptr so the test deletes it at the end of scope.
    std::unique_ptr<Tarn::DeclarationFile> again(context.LoadFile(
        QorSysPath(path), Tarn::DeclarationFile::kType, Tarn::DeclarativeContext::kReload));
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->GetJson().Exist("definition"));
    EXPECT_EQ("Point.json", again->GetRelativePath().str());
    ASSERT_NE(nullptr, again->GetType());
    // The reload builds its own declared type, separate from the registered one.
    EXPECT_NE(declared, again->GetType());
    // The registry's lookup still returns the type from the first load.
    EXPECT_EQ(declared, context.FindDeclaredType("Point"));
    EXPECT_TRUE(errors.Messages().empty());
}

}  // namespace

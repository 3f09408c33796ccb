// Installation roots, deployed folders, file identity, command file names, the error report.
#include <gtest/gtest.h>

#include "DeclarationsTesting.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Types.h"
#include "declarations/DeclarationErrorLog.h"
#include "declarations/DeclaredType.h"
#include "declarations/Deployment.h"
#include "declarations/PropertyDeclarations.h"

namespace {

using DeclarationsTest::Deployment;
using Tarn::Testing::ErrorCapture;

// Turns paths into their string form, so that expected and actual root lists compare with
// EXPECT_EQ and print readably when they differ.
std::vector<std::string> Texts(const std::vector<QorSysPath>& paths) {
    std::vector<std::string> texts;
    for (const QorSysPath& path : paths) texts.push_back(path.GetAsString().str());
    return texts;
}

// The install path is a list of roots separated by semicolons. Each root adds its resources folder
// only if that folder exists, in the order the roots are given. Missing folders and empty pieces
// add nothing, and a root named twice is read once. For example, "a;b;a/" gives a/resources and
// then b/resources, because the trailing slash still names a.
TEST(InstallRootsTest, KeepsExistingResourcesFoldersInOrder) {
    Deployment deployment(2);
    const std::string a = deployment.Root(0), b = deployment.Root(1);
    // A folder under the first root that has no resources folder, so listing it adds nothing to
    // the result.
    const std::string missing = a + "/nowhere";
    struct Case {
        std::string value;
        std::vector<std::string> roots;
    } cases[] = {
        {a + ";" + b, {a + "/resources", b + "/resources"}},
        {b + ";" + a, {b + "/resources", a + "/resources"}},
        {missing + ";" + b, {b + "/resources"}},
        {";" + a + ";", {a + "/resources"}},  // empty pieces give "/resources", not a folder
        {a + ";" + b + ";" + a + "/", {a + "/resources", b + "/resources"}},  // read once
        {"", {}},
    };
    // Each case sets the install path again and reads the roots afresh; the value in use is
    // printed when a case fails.
    for (const Case& c : cases) {
        Deployment::SetInstallPath(c.value);
        EXPECT_EQ(c.roots, Texts(Tarn::InstallRoots())) << c.value;
    }
}

// Backslashes are read as forward slashes, so the result is spelled with '/'. A "//?/" long-path
// prefix is kept as given in the root text rather than removed.
TEST(InstallRootsTest, BackslashesAndLongPathSpellingsNameTheSameFolder) {
    Deployment deployment;
    std::string backslashed = deployment.Root();
    // Swaps every '/' in the root for a backslash, so the folder is named only in backslash
    // spelling.
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    Deployment::SetInstallPath(backslashed);
    EXPECT_EQ(std::vector<std::string>{deployment.Root() + "/resources"},
              Texts(Tarn::InstallRoots()));
    Deployment::SetInstallPath("//?/" + deployment.Root());
    EXPECT_EQ(std::vector<std::string>{"//?/" + deployment.Root() + "/resources"},
              Texts(Tarn::InstallRoots()));
}

// A pool's folders are the TarnDeployedCommands/<pool> folders found under each root's resources
// folder, in root order. The TarnDeployedTypes name is looked up directly under resources. A name
// with no such folder, or one that climbs out with "..", gives an empty list even when the folder
// it points at exists.
TEST(DeployedFoldersTest, PoolFoldersNeedTheCommandsFolder) {
    Deployment deployment(2);
    // The same command is written under both roots, so both roots list Main, root 0 first.
    deployment.WriteCommand("Main", "a_v1.json", "{}", 0);
    deployment.WriteCommand("Main", "a_v1.json", "{}", 1);
    // Only root 1 has a types folder, so only root 1 appears in the TarnDeployedTypes listing.
    deployment.WriteType("T", "{}", 1);
    EXPECT_EQ((std::vector<std::string>{deployment.Resources(0) + "/TarnDeployedCommands/Main",
                                        deployment.Resources(1) + "/TarnDeployedCommands/Main"}),
              Texts(Tarn::DeployedFolders("Main")));
    EXPECT_EQ(std::vector<std::string>{deployment.Resources(1) + "/TarnDeployedTypes"},
              Texts(Tarn::DeployedFolders("TarnDeployedTypes")));
    EXPECT_TRUE(Tarn::DeployedFolders("Other").empty());
    EXPECT_TRUE(Tarn::DeployedFolders("../TarnDeployedCommands/Main").empty());
}

// The path is cut just after the deployed folder that follows a resources segment. The root is
// everything up to and including that folder, with slashes made forward and the long-path prefix
// removed ("//?/E:" gives "E:", "//?//tmp" gives "/tmp", "//?/UNC/srv" gives "//srv"). The
// relative part is the rest. Splitting fails for a suffix other than a lowercase ".json", for no
// suffix, for "/resources/" at the very start, and for a deployed folder that is missing or not
// under resources.
TEST(SplitDeploymentPathTest, RootFolderAndRelativePath) {
    struct Case {
        const char* path;
        bool ok;
        const char* root;
        const char* relative;
    } cases[] = {
        {"E:/a/resources/TarnDeployedCommands/Main/x_v1.json", true,
         "E:/a/resources/TarnDeployedCommands/", "Main/x_v1.json"},
        {"E:\\a\\resources\\TarnDeployedTypes\\Point.json", true,
         "E:/a/resources/TarnDeployedTypes/", "Point.json"},
        {"//?/E:/a/resources/TarnDeployedTypes/Point.json", true,
         "E:/a/resources/TarnDeployedTypes/", "Point.json"},
        {"//?/tmp/a/resources/TarnDeployedTypes/P.json", true,
         "/tmp/a/resources/TarnDeployedTypes/", "P.json"},
        {"//?//tmp/a/resources/TarnDeployedTypes/P.json", true,
         "/tmp/a/resources/TarnDeployedTypes/", "P.json"},
        {"//?/UNC/srv/share/resources/TarnDeployedTypes/P.json", true,
         "//srv/share/resources/TarnDeployedTypes/", "P.json"},
        {"\\\\?\\UNC\\srv\\share\\resources\\TarnDeployedTypes\\P.json", true,
         "//srv/share/resources/TarnDeployedTypes/", "P.json"},
        {"E:/a/resources/TarnDeployedTypes/Point.JSON", false, "", ""},
        {"E:/a/resources/TarnDeployedTypes/Point", false, "", ""},
        {"/resources/TarnDeployedTypes/Point.json", false, "", ""},  // "/resources/" at index 0
        {"E:/a/resources/Point.json", false, "", ""},
        {"E:/a/other/TarnDeployedTypes/Point.json", false, "", ""},
    };
    // ASSERT stops at the first case whose success flag differs from the expected one. Root and
    // relative are compared only for splits that succeed.
    for (const Case& c : cases) {
        ZelUnicodeString root, relative;
        ASSERT_EQ(c.ok, Tarn::SplitDeploymentPath(QorSysPath(c.path), root, relative)) << c.path;
        if (!c.ok) continue;
        EXPECT_EQ(c.root, root.str()) << c.path;
        EXPECT_EQ(c.relative, relative.str()) << c.path;
    }
}

// The name is read from the last path segment, up to its final "_v"; the version is read from the
// text between "_v" and ".json". A version that is empty, has non-digits, or is too large for an
// int (99999999999) still parses, but as version 0. Parsing fails only when "_v" is absent or the
// name before it is empty. An underscore in the folder part, as in my_vendor, is not mistaken for
// the version marker.
TEST(CommandFileNameTest, NameAndVersionFromTheFileName) {
    struct Case {
        const char* relative;
        bool ok;
        const char* name;
        int version;
    } cases[] = {
        {"Main/doIt_v2.json", true, "doIt", 2},
        {"Main/doIt_vX.json", true, "doIt", 0},
        {"Main/doIt_v2x.json", true, "doIt", 0},
        {"Main/do_it_v12.json", true, "do_it", 12},
        {"Main/doIt_v.json", true, "doIt", 0},
        {"Main/doIt_v99999999999.json", true, "doIt", 0},
        {"my_vendor/doIt_v3.json", true, "doIt", 3},
        {"Main/doIt.json", false, "", 0},
        {"_v1.json", false, "", 0},
    };
    for (const Case& c : cases) {
        ZelUnicodeString name;
        // The version starts at -1, so a successful parse that never wrote it would show up as a
        // mismatch.
        int version = -1;
        ASSERT_EQ(c.ok, Tarn::ParseCommandFileName(c.relative, name, version)) << c.relative;
        if (!c.ok) continue;
        EXPECT_EQ(c.name, name.str()) << c.relative;
        EXPECT_EQ(c.version, version) << c.relative;
    }
}

// A name passes only if it is non-empty, does not start with '/', contains no backslash, and has
// no empty, "." or ".." segment (so "a//b" and "a/" fail). Dots inside a segment, as in "x..y" and
// "a.b", are allowed.
TEST(SafeRelativeNameTest, OnlyNamesThatStayInsideTheirFolder) {
    for (const char* good : {"Point", "geo/Point", "a.b", "Point[]", "x..y"}) {
        EXPECT_TRUE(Tarn::IsSafeRelativeName(good)) << good;
    }
    for (const char* bad : {"", "/etc/passwd", "../Point", "geo/../../x", "..", ".", "./P", "a//b",
                            "a/", "a\\b", "\\\\srv\\x"}) {
        EXPECT_FALSE(Tarn::IsSafeRelativeName(bad)) << bad;
    }
    // The explicit length 3 keeps the NUL byte in the string, so the check sees it instead of
    // stopping at "a".
    EXPECT_FALSE(Tarn::IsSafeRelativeName(ZelUnicodeString("a\0b", 3)));
}

// Members are built in declaration order, so the capture exists before any log writes, and kernel
// is built before types, which is given kernel.
class ErrorLogTest : public ::testing::Test {
protected:
    ErrorCapture errors;
    Nimbo::Context kernel;
    Tarn::Types types{kernel};
};

// A pushed context prints its header "Error(s) in : < path >" once, before its first message; each
// message follows, indented three spaces. Flush publishes everything gathered so far as one
// message and clears it, which is why the second Flush publishes nothing.
TEST_F(ErrorLogTest, OneHeaderPerContextAndIndentedMessages) {
    Tarn::DeclarationErrorLog log(&types);
    log.Push("E:/a/resources/TarnDeployedCommands/Main/doIt_v1.json");
    // Add reports E_FAIL for a message it records.
    EXPECT_EQ(E_FAIL, log.Add("first"));
    log.Add("second");
    log.Add("");  // adds nothing
    log.Pop();
    log.Push("E:/a/resources/TarnDeployedCommands/Main/other_v1.json");
    log.Add("third");
    log.Pop();
    log.Flush();
    log.Flush();  // nothing left
    EXPECT_EQ(
        std::vector<std::string>{
            "Error(s) in : < E:/a/resources/TarnDeployedCommands/Main/doIt_v1.json >\n"
            "   first\n"
            "   second\n"
            "Error(s) in : < E:/a/resources/TarnDeployedCommands/Main/other_v1.json >\n"
            "   third"},
        errors.Messages());
}

// With nested contexts, each inner context is printed on its own line, three spaces further in,
// and its messages go one level deeper again (six spaces). After Pop, the next message starts a
// fresh header that repeats the chain still open, here "outer". An empty context name is not
// pushed, so it adds no level.
TEST_F(ErrorLogTest, NestedContextsPrintTheirChainOnce) {
    {
        Tarn::DeclarationErrorLog log(&types);
        log.Push("outer");
        log.Push("");  // not pushed
        log.Push("inner");
        log.Add("a");
        log.Add("b");
        log.Pop();
        log.Add("c");
    }  // the destructor flushes
    EXPECT_EQ(std::vector<std::string>{"Error(s) in : < outer >\n"
                                       "   < inner >\n"
                                       "      a\n"
                                       "      b\n"
                                       "Error(s) in : < outer >\n"
                                       "   c"},
              errors.Messages());
}

// Each context records at most 100 messages; the rest are only counted. Pop writes that count as
// "... and N more error(s)", and Take writes a count that is still open. For example, 250 messages
// keep m0 to m99 and add "... and 150 more". Take returns the text without its final newline and
// leaves the log empty.
TEST_F(ErrorLogTest, EachFileKeepsItsFirstHundredMessagesAndCountsTheRest) {
    Tarn::DeclarationErrorLog log(&types);
    std::string expected = "Error(s) in : < a.json >\n";
    log.Push("a.json");
    for (int i = 0; i < 250; ++i) log.Add("m" + std::to_string(i));
    for (int i = 0; i < 100; ++i) expected += "   m" + std::to_string(i) + "\n";
    expected += "   ... and 150 more error(s)\n";
    log.Pop();
    // The next file has a budget of its own; a count still open is given when the text is taken.
    log.Push("b.json");
    for (int i = 0; i < 101; ++i) log.Add("n");
    expected += "Error(s) in : < b.json >\n";
    for (int i = 0; i < 100; ++i) expected += "   n\n";
    expected += "   ... and 1 more error(s)";
    EXPECT_EQ(expected, log.Take().str());
    // The count was already written by Take, so this Pop adds nothing. The later message then has
    // no context and is not indented.
    log.Pop();
    log.Add("after");
    EXPECT_EQ("after", log.Take().str());
}

// A name read from a file reaches the published texts with its control characters shown as \xNN,
// whichever text carries it: a reader's message, the file's own path, the message about a file
// name, and the text of a failed check. No line is cut or made up by a name.
TEST_F(ErrorLogTest, NamesFromFilesShowTheirControlCharacters) {
    Deployment deployment;
    const std::string command =
        deployment.WriteCommand("Main", "doIt_v1.json", R"({"de\u0000sc":"x"})");
    const std::string tabbed =
        deployment.WriteCommand("Main", "tab\tbed_v1.json", R"({"library":"a\u001fb/c"})");
    // Without "_v", this file draws the invalid command file name message, and its path contains a
    // BEL character.
    const std::string unnamed = deployment.WriteCommand("Main", "bell\a.json", "{}");
    const std::string type =
        deployment.WriteType("Shape", R"({"definition":{"a\nb":"Nope","p\u0001":"int32"}})");
    deployment.WriteType("Point", R"({"definition":{"p\u0001":"int32"}})");
    DeclarationsTest::Registry registry;
    registry.Open();
    registry.Context().ScanPool("Main");

    // Builds the shown spelling of a path: tab becomes \x09 and BEL becomes \x07, the same
    // two-digit uppercase hex form that turns '\n' into \x0A.
    auto escaped = [](std::string text) {
        for (std::size_t at = text.find('\t'); at != std::string::npos; at = text.find('\t'))
            text.replace(at, 1, "\\x09");
        for (std::size_t at = text.find('\a'); at != std::string::npos; at = text.find('\a'))
            text.replace(at, 1, "\\x07");
        return text;
    };
    const std::vector<std::string> published = errors.Messages();
    std::string all;
    for (const std::string& text : published) all += text + "\n";
    EXPECT_NE(std::string::npos, all.find(DeclarationsTest::ReportFor(
                                     type, {"Invalid type <Nope> for property <a\\x0Ab>"})))
        << all;
    EXPECT_NE(std::string::npos,
              all.find(DeclarationsTest::ReportFor(command, {"Unknown Property : < de\\x00sc > "})))
        << all;
    // Only the property name appears in the library message, not its value, so only the path needs
    // escaping here.
    EXPECT_NE(std::string::npos,
              all.find(DeclarationsTest::ReportFor(
                  escaped(tabbed), {"Bad Property  : < library > must be a bare module name"})))
        << all;
    EXPECT_NE(std::string::npos,
              all.find("Command file must be composed with name underscore version.json, invalid "
                       "name: " +
                       escaped(unnamed)))
        << all;
    // No published text contains a control character other than '\n', so a name can neither break
    // a report line nor start a forged one.
    for (const std::string& text : published) {
        for (char c : text) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << text;
        }
    }

    // A check that fails names the declared property the same way, in the reason it gives.
    const Tarn::DeclaredType* point = registry.Context().FindDeclaredType("Point");
    ASSERT_NE(nullptr, point);
    Tarn::Parameters received(types);
    ZelUnicodeString mismatch;
    // Nothing was received, so the mandatory property p\x01 declared by Point is reported as
    // missing, with its name escaped.
    EXPECT_EQ(E_FAIL, Tarn::CheckReceived(point->GetDeclarations(), received, mismatch));
    EXPECT_EQ("Missing mandatory parameters <p\\x01> Type <int32>", mismatch.str());
    received.WriteString(ZelUnicodeString(std::string("q\0", 2)), "v");
    // The reason is cleared first, so the second comparison sees only the text of the second
    // check.
    mismatch = ZelUnicodeString();
    EXPECT_EQ(E_FAIL, Tarn::CheckReceived(point->GetDeclarations(), received, mismatch));
    EXPECT_EQ("Invalid Parameters <q\\x00> Type <string>", mismatch.str());
}

// With no context pushed, a message is kept word for word with no header or indent. Take empties
// the log, so the later Flush has nothing to publish.
TEST_F(ErrorLogTest, MessagesWithoutContextAreNotIndented) {
    Tarn::DeclarationErrorLog log(&types);
    log.Add("plain");
    EXPECT_EQ("plain", log.Take().str());
    EXPECT_TRUE(log.GetText().IsEmpty());
    log.Flush();
    EXPECT_TRUE(errors.Messages().empty());
}

}  // namespace

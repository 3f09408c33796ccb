/*
 * Tests QorSysPath: how components join, how the extension is found, copy semantics, and, against
 * a real folder on disk, file and folder queries and directory listings. The disk tests share
 * PathDiskTest, which gives each test an empty folder of its own under the system temp directory
 * and removes it afterwards. Spellings with backslashes, a "//?" or "\\?\" long-path prefix, or
 * "//?/UNC" must all give the same answers as the plain POSIX spelling. Walk drives
 * QorSysDirectoryIterator from Begin to End and is how the listing tests compare the entries they
 * get.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "QorSysDirectoryIterator.h"
#include "QorSysPath.h"

namespace {

namespace fs = std::filesystem;
using Z = ZelUnicodeString;

// Turns every forward slash into a backslash, so "/tmp/x/a.json" becomes "\tmp\x\a.json", giving
// the Windows spelling of a path built with "/".
std::string Backslashed(std::string text) {
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// The entries of `folder` as Begin and End walk them, each as its full path.
std::vector<std::string> Walk(const QorSysPath& folder) {
    // Each entry is collected as GetCurrentPath gives it: the folder as it was spelled, then the
    // entry's name.
    std::vector<std::string> paths;
    for (QorSysDirectoryIterator it = folder.Begin(); it != folder.End(); ++it)
        paths.push_back(it.GetCurrentPath().GetAsString().str());
    return paths;
}

// The cases pin the separator rule: a separator already at the end of the path is kept and a
// leading one on the component is dropped ("a\\" + "/b" gives "a\\b"); an empty path takes the
// component as it is, leading slash included; an empty component leaves the path unchanged.
TEST(PathTest, AppendJoinsComponentsWithOneSeparator) {
    // path, component, result
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // clang-format off
        {"a", "b", "a/b"},        {"a/", "b", "a/b"},      {"a", "/b", "a/b"},
        {"a/", "/b", "a/b"},      {"a\\", "b", "a\\b"},    {"a", "\\b", "a\\b"},
        {"a\\", "/b", "a\\b"},    {"", "b", "b"},          {"", "/b", "/b"},
        {"/", "b", "/b"},         {"a", "", "a"},          {"", "", ""},
        {"E:/app", "resources", "E:/app/resources"},       {"a", "b/c.json", "a/b/c.json"},
        {"//?/E:/a", "resources", "//?/E:/a/resources"},  {"a", ".json", "a/.json"},
        // clang-format on
    };
    for (const auto& [path, component, result] : cases) {
        QorSysPath joined(path);
        // The ZelUnicodeString and the narrow overloads of Append must give the same result for
        // every case.
        EXPECT_EQ(joined.Append(Z(component)).GetAsString(), result) << path << " + " << component;
        QorSysPath narrow(path);
        EXPECT_EQ(narrow.Append(component).GetAsString(), result) << path << " + " << component;
    }
    QorSysPath chained;
    // Set and Append return the path itself, so one chain can mix both Append overloads.
    chained.Set("root").Append("resources").Append(Z("TarnDeployedTypes")).Append("Point.json");
    EXPECT_EQ(chained.GetAsString(), "root/resources/TarnDeployedTypes/Point.json");
}

// A leading dot starts a name and not an extension (".json" and "a/.json" have none, "..json" has
// "json"); dots in folder names and a trailing separator give no extension; case and UTF-8 bytes
// come back as written.
TEST(PathTest, GetExtensionIsTheTextAfterTheLastDotOfTheLastComponent) {
    const std::pair<const char*, const char*> cases[] = {
        // clang-format off
        {"a/b.json", "json"}, {"b.json", "json"},   {"b.tar.gz", "gz"},    {"b.JSON", "JSON"},
        {"b.jsonx", "jsonx"}, {"b", ""},            {"b.", ""},            {".json", ""},
        {"a/.json", ""},      {"..json", "json"},   {"a.b/c", ""},         {"a.b\\c", ""},
        {"a\\b.json", "json"}, {"a/b.json/", ""},   {".", ""},             {"..", ""},
        {"a/..", ""},         {"", ""},             {"//?/E:/x/y.json", "json"},
        {"d\xC3\xA9j\xC3\xA0.\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        // clang-format on
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(QorSysPath(path).GetExtension(), extension) << path;
}

// Copying or assigning a path copies its text, so later changes to one path never show in another.
TEST(PathTest, PathsAreValues) {
    QorSysPath original("a");
    QorSysPath copy = original;
    copy.Append("b");
    QorSysPath assigned;
    assigned = copy;
    assigned.Set("c");
    EXPECT_EQ(original.GetAsString(), "a");
    EXPECT_EQ(copy.GetAsString(), "a/b");
    EXPECT_EQ(assigned.GetAsString(), "c");
    EXPECT_EQ(QorSysPath().GetAsString(), "");
}

class PathDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and different tests out of each
        // other's folders; remove_all first clears anything an aborted earlier run left behind.
        root_ = (fs::temp_directory_path() /
                 ("tarn-path-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates the file and any missing parent folders, writes "{}" into it, and returns root_ +
    // "/" + relative.
    std::string File(const std::string& relative) {
        const std::string path = root_ + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "{}";
        return path;
    }
    std::string Folder(const std::string& relative) {
        const std::string path = root_ + "/" + relative;
        fs::create_directories(path);
        return path;
    }

    std::string root_;
};

TEST_F(PathDiskTest, IsFileAndIsDirectoryReadEverySpellingOfAPath) {
    const std::string file = File("resources/a.json");
    const std::string folder = root_ + "/resources";
    // Relative to the current directory, so that relative spellings are resolved against it rather
    // than against root_.
    const std::string relativeFolder = fs::relative(folder, fs::current_path()).string();
    // Links to a file and to a folder should answer like their targets, and a dangling link should
    // be neither.
    fs::create_symlink(file, root_ + "/link.json");
    fs::create_symlink(root_ + "/missing.json", root_ + "/dangling.json");
    fs::create_directory_symlink(folder, root_ + "/linked");
    // path, IsFile, IsDirectory
    const std::tuple<std::string, bool, bool> cases[] = {
        // clang-format off
        {file, true, false},                     {folder, false, true},
        {folder + "/", false, true},             {Backslashed(file), true, false},
        {Backslashed(folder) + "\\", false, true}, {relativeFolder, false, true},
        {relativeFolder + "/a.json", true, false},
        // Long-path and UNC spellings.
        {"//?" + file, true, false},             {"//?" + Backslashed(folder), false, true},
        {"\\\\?\\" + Backslashed(file.substr(1)), true, false},  // \\?\tmp\... is /tmp/...
        {"\\\\?" + Backslashed(file), true, false}, {"//?/UNC" + file, true, false},
        // Links are followed.
        {root_ + "/link.json", true, false},     {root_ + "/linked", false, true},
        {root_ + "/dangling.json", false, false},
        // Nothing there, nothing nameable.
        {root_ + "/missing.json", false, false}, {file + "/x", false, false},
        {"", false, false},                      {file + std::string("\0x", 2), false, false},
        {folder + std::string("\0", 1), false, false},
        // clang-format on
    };
    // A path ending in a NUL plus more text, or in a bare NUL, cannot be handed to the system, so
    // it is expected to be neither a file nor a folder.
    for (const auto& [path, isFile, isDirectory] : cases) {
        EXPECT_EQ(QorSysPath(path).IsFile(), isFile) << path;
        EXPECT_EQ(QorSysPath(path).IsDirectory(), isDirectory) << path;
    }
}

TEST_F(PathDiskTest, EntriesComeInByteOrderOfNames) {
    const char* names[] = {"b.json",  "a.json", "B.json",        "_x",         "a",
                           "10.json", "9.json", "\xC3\xA9.json", "a.json.bak", ".hidden"};
    // The names are chosen so that plain byte order differs from other orders: "10.json" sorts
    // before "9.json", "A" and "B.json" before "_x" before the lowercase names, "é.json" (bytes
    // above 0x7F) last, and ".hidden" is listed, not skipped.
    for (const char* name : names) File(name);
    Folder("sub");
    Folder("A");
    File("sub/inner.json");  // only direct entries
    const std::vector<std::string> order = {".hidden",    "10.json", "9.json", "A",
                                            "B.json",     "_x",      "a",      "a.json",
                                            "a.json.bak", "b.json",  "sub",    "\xC3\xA9.json"};
    std::vector<std::string> expected;
    for (const auto& name : order) expected.push_back(root_ + "/" + name);
    EXPECT_EQ(Walk(QorSysPath(root_)), expected);
    // With a trailing slash on the folder, entries must still come out with a single separator.
    EXPECT_EQ(Walk(QorSysPath(root_ + "/")), expected) << "no doubled separator";

    // The folder keeps its spelling; an entry is the folder with its name appended.
    expected.clear();
    for (const auto& name : order) expected.push_back("//?" + root_ + "/" + name);
    EXPECT_EQ(Walk(QorSysPath("//?" + root_)), expected);
    expected.clear();
    for (const auto& name : order) expected.push_back(Backslashed(root_) + "\\" + name);
    EXPECT_EQ(Walk(QorSysPath(Backslashed(root_) + "\\")), expected);

    // Entries are files and folders alike; their paths answer for themselves.
    std::vector<std::pair<std::string, bool>> kinds;
    // The loop ends at the End of a different, empty path, which only works because every finished
    // listing compares equal to any end.
    for (QorSysDirectoryIterator it = QorSysPath(root_).Begin(); it != QorSysPath().End(); ++it) {
        const QorSysPath entry = it.GetCurrentPath();
        // Each entry must be exactly one of a file or a folder; only "A" and "sub" are folders.
        EXPECT_NE(entry.IsFile(), entry.IsDirectory()) << entry.GetAsString();
        if (entry.IsDirectory()) kinds.emplace_back(entry.GetAsString().str(), true);
    }
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, bool>>{{root_ + "/A", true},
                                                                {root_ + "/sub", true}}));
}

TEST_F(PathDiskTest, WhatIsNotAReadableDirectoryListsNothing) {
    const std::string file = File("a.json");
    const std::string empty = Folder("empty");
    // A missing path, a file, an empty folder, an empty path and a path with a NUL all give a
    // listing that starts at its end, equal to a default iterator, whose current path is empty.
    const std::string paths[] = {root_ + "/missing", file, empty, "", root_ + std::string("\0", 1)};
    for (const auto& path : paths) {
        QorSysPath folder(path);
        EXPECT_TRUE(folder.Begin() == folder.End()) << path;
        EXPECT_FALSE(folder.Begin() != QorSysDirectoryIterator()) << path;
        EXPECT_EQ(folder.Begin().GetCurrentPath().GetAsString(), "") << path;
    }
}

TEST_F(PathDiskTest, IteratorsAreValuesOverAListingTakenAtBegin) {
    File("a");
    File("b");
    QorSysPath folder(root_);
    QorSysDirectoryIterator first = folder.Begin();
    // Begin takes the listing at once: "c", created afterwards, is not seen, while "b", removed
    // afterwards, is still listed but no longer a file.
    File("c");                 // created after Begin: not seen
    fs::remove(root_ + "/b");  // removed after Begin: still listed
    // Copying an iterator copies its position, and advancing the copy leaves the original where it
    // was.
    QorSysDirectoryIterator second = first;
    ++second;
    EXPECT_EQ(first.GetCurrentPath().GetAsString(), root_ + "/a") << "copies move apart";
    EXPECT_EQ(second.GetCurrentPath().GetAsString(), root_ + "/b");
    EXPECT_FALSE(second.GetCurrentPath().IsFile());
    EXPECT_TRUE(first != second);
    QorSysDirectoryIterator third;
    third = first;
    EXPECT_TRUE(third == first);
    ++third;
    EXPECT_TRUE(third == second);
    ++third;
    EXPECT_TRUE(third == folder.End());
    // Advancing an iterator that is already at the end keeps it equal to a default-constructed
    // iterator.
    ++third;  // stays at the end
    EXPECT_TRUE(third == QorSysDirectoryIterator());
    EXPECT_EQ(third.GetCurrentPath().GetAsString(), "");
    // Two listings of one folder are walked apart; only their ends meet.
    EXPECT_TRUE(folder.Begin() != folder.Begin());
    EXPECT_EQ(Walk(folder), (std::vector<std::string>{root_ + "/a", root_ + "/c"}));
}

TEST_F(PathDiskTest, LongPathsWork) {
    // Well past the 260 characters of a classic Windows path, under the 4096 of this system.
    std::string relative;
    // 24 components of about 27 characters each push the folder well past 600 characters, as the
    // ASSERT_GT below checks.
    for (int i = 0; i < 24; ++i) relative += "folder-with-a-long-name-" + std::to_string(i) + "/";
    const std::string folder = Folder(relative);
    ASSERT_GT(folder.size(), 600u);
    const std::string file = File(relative + "Point.json");
    EXPECT_TRUE(QorSysPath(folder).IsDirectory());
    EXPECT_TRUE(QorSysPath(file).IsFile());
    EXPECT_TRUE(QorSysPath("//?" + Backslashed(file)).IsFile());
    EXPECT_EQ(QorSysPath(file).GetExtension(), "json");
    EXPECT_EQ(Walk(QorSysPath(folder)), std::vector<std::string>{file});
    // Beyond what the system can name: neither a file nor a folder, and nothing listed.
    std::string tooLong = folder;
    while (tooLong.size() < 5000) tooLong += "x/";
    EXPECT_FALSE(QorSysPath(tooLong).IsDirectory());
    EXPECT_TRUE(QorSysPath(tooLong).Begin() == QorSysPath(tooLong).End());
}

}  // namespace

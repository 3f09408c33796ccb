// Where modules come from: names that are not bare names open nothing, installation roots lend
// their lib/ folders, and a module that cannot be loaded says why and where it was looked for.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DeclarationsTesting.h"
#include "Nimbo/Channel.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Commands.h"
#include "Tarn/Node.h"
#include "Tarn/Pool.h"
#include "declarations/CommandLibrary.h"
#include "declarations/ModuleLoader.h"
#include "declarations/PoolCommands.h"

namespace {

using DeclarationsTest::Deployment;
using DeclarationsTest::Registry;
using DeclarationsTest::ReportFor;
using Tarn::CommandLibrary;
using Tarn::ModuleLoader::ProgramFolder;
using Tarn::Testing::ErrorCapture;

Tarn::CommandCallKey Key(const char* name, const char* guid) {
    Tarn::CommandCallKey key;
    key.name = name;
    key.version = 1;
    key.guid = Tarn::Details::CommandGuid(guid, Nimbo::ChannelId());
    return key;
}

// The places a module is looked for after its bare name, given the roots' lib/ folders.
std::string Tried(const std::vector<std::string>& rootLibraries) {
    std::string tried = "bare name";
    for (const std::string& folder : rootLibraries) tried += ", " + folder;
    tried += ", " + ProgramFolder();
    const std::string library = Tarn::ModuleLoader::LibraryFolder();
    if (library != ProgramFolder()) tried += ", " + library;
    return tried;
}

// The file the loader opened for `module`.
std::string OpenedFile(void* module) {
    struct link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::string();
    return map->l_name;
}

// Sets TARN_TEST_MODULE_MARKER, which TarnTestMarker.so writes when it is opened.
class Marker {
public:
    explicit Marker(const std::string& path) : path_(path) {
        setenv("TARN_TEST_MODULE_MARKER", path_.c_str(), 1);
    }
    ~Marker() { unsetenv("TARN_TEST_MODULE_MARKER"); }
    bool Left() const { return std::filesystem::exists(path_); }

private:
    std::string path_;
};

TEST(ModuleLoadingTest, LibraryNamesThatReachAFolderAreRefusedAndOpenNothing) {
    ErrorCapture errors;
    Deployment deployment;
    Marker marker(deployment.Root() + "/opened-marker");
    const std::string absolute = ProgramFolder() + "/TarnTestMarker";
    // Each one but the last reaches TarnTestMarker.so from the program's folder or the root.
    const std::string libraries[] = {absolute, "../tests/TarnTestMarker", "./TarnTestMarker",
                                     "..\\tests\\TarnTestMarker", "C:TarnTestMarker"};
    const std::string command = "Bad Property  : < library > must be a bare module name";
    const std::string type = "Bad Property : < library > must be a bare module name";

    // A type file is read, and its module asked to declare the type, when a registry opens.
    const std::string typePath =
        deployment.WriteType("Marked", R"({"library":")" + absolute + R"(","definition":{}})");
    Registry registry;
    registry.Open();
    EXPECT_EQ(std::vector<std::string>{ReportFor(typePath, {type})}, errors.Messages());
    EXPECT_FALSE(marker.Left());

    Tarn::Commands commands;
    Tarn::Node& node = *commands.GetPool("Client").CreateCallbackNode();
    int n = 0;
    for (std::string library : libraries) {
        SCOPED_TRACE(library);
        errors.Clear();
        const std::string pool = "Pool" + std::to_string(n++);
        std::string json = library;
        for (std::size_t at = json.find('\\'); at != std::string::npos;
             at = json.find('\\', at + 2)) {
            json.insert(at, "\\");
        }
        const std::string path =
            deployment.WriteCommand(pool, "run_v1.json", R"({"library":")" + json + R"("})");
        deployment.WriteCommand(pool, "plain_v1.json", "{}");  // so that the pool has a table
        Tarn::PoolCommands* table = registry.Context().ScanPool(pool);
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(std::vector<std::string>{ReportFor(path, {command})}, errors.Messages());
        EXPECT_NE(S_OK, table->CreateInstance(node, Key("run", "g")));
        EXPECT_FALSE(marker.Left());
    }

    // The loader refuses such names too, before trying anything.
    errors.Clear();
    CommandLibrary direct(registry.Types(), absolute);
    EXPECT_EQ(E_FAIL, direct.Load(CommandLibrary::kCommandEntries));
    EXPECT_EQ(std::vector<std::string>{"Load module failed" + absolute + ".so\n   <" + absolute +
                                       ".so> is not a bare module name; nothing opened"},
              errors.Messages());
    Tarn::ModuleLoader::OpenFailure failure;
    EXPECT_EQ(nullptr, Tarn::ModuleLoader::Open("../tests/TarnTestMarker.so", &failure));
    EXPECT_EQ("<../tests/TarnTestMarker.so> is not a bare module name", failure.reason);
    EXPECT_EQ("", failure.tried);
    EXPECT_FALSE(marker.Left());
    EXPECT_TRUE(Tarn::ModuleLoader::IsBareName("Geo"));
    EXPECT_TRUE(Tarn::ModuleLoader::IsBareName("Geo.v2"));
    EXPECT_FALSE(Tarn::ModuleLoader::IsBareName(""));
    EXPECT_FALSE(Tarn::ModuleLoader::IsBareName(std::string("Geo\0/x", 6)));
}

TEST(ModuleLoadingTest, RootLibFoldersComeInRootOrderBeforeTheProgramFolder) {
    ErrorCapture errors;
    Deployment deployment(2);
    const std::string full = ProgramFolder() + "/TarnTestFull.so";
    for (int root : {0, 1}) std::filesystem::create_directories(deployment.Root(root) + "/lib");
    std::filesystem::copy_file(full, deployment.Root(1) + "/lib/TarnTestInRoot.so");
    // The same name in the first root, the second one and beside the program.
    const std::string beside = ProgramFolder() + "/TarnTestRootOrder.so";
    std::filesystem::remove(beside);
    std::filesystem::copy_file(full, beside);
    for (int root : {0, 1}) {
        std::filesystem::copy_file(full, deployment.Root(root) + "/lib/TarnTestRootOrder.so");
    }

    Registry registry;
    registry.Open();
    Tarn::Commands commands;
    Tarn::Node& node = *commands.GetPool("Client").CreateCallbackNode();
    CommandLibrary inRoot(registry.Types(), "TarnTestInRoot");
    EXPECT_EQ(S_OK, inRoot.CreateInstance(node, Key("echo", "g")));
    EXPECT_EQ(S_OK, inRoot.DeleteInstance(Key("echo", "g")));

    void* module = Tarn::ModuleLoader::Open("TarnTestRootOrder.so");
    std::filesystem::remove(beside);  // loaded modules stay loaded
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(deployment.Root(0) + "/lib/TarnTestRootOrder.so", OpenedFile(module));
    EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
}

TEST(ModuleLoadingTest, FailedLoadGivesTheReasonAndThePlacesTriedOncePerAttempt) {
    ErrorCapture errors;
    Deployment deployment(2);
    // Only the second root has a lib/ folder.
    std::filesystem::create_directories(deployment.Root(1) + "/lib");
    Registry registry;
    registry.Open();
    Tarn::Commands commands;
    Tarn::Node& node = *commands.GetPool("Client").CreateCallbackNode();

    CommandLibrary library(registry.Types(), "TarnTestNowhere");
    const std::string why =
        "TarnTestNowhere.so: cannot open shared object file: No such file or directory; tried: " +
        Tried({deployment.Root(1) + "/lib"});
    Tarn::Outcome outcome;
    EXPECT_EQ(E_FAIL, library.CreateInstance(node, Key("echo", "g"), nullptr, &outcome));
    EXPECT_EQ(Tarn::CallStatus::Unavailable, outcome.GetStatus());
    EXPECT_EQ("module <TarnTestNowhere.so> cannot be loaded: " + why, outcome.GetReason().str());
    EXPECT_EQ(E_FAIL, library.DeclareTypes("Point"));
    EXPECT_EQ(std::vector<std::string>(2, "Load module failedTarnTestNowhere.so\n   " + why),
              errors.Messages());
}

}  // namespace

// What a pool serves: its in-process commands, its deployed ones, and the library's commands that
// every node serves although the pool does not deploy them.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hosting/FactoryCommand.h"
#include "hosting/HostingTestSupport.h"
#include "hosting/PoolImpl.h"

namespace {

// A root whose library folder (Main) deploys getNodes for the library, and whose pool Own
// deploys a command of its own; ZelInstallPath names it alone while the object lives.
class LibraryRoot {
public:
    LibraryRoot() {
        char pattern[] = "/tmp/tarn-pool-XXXXXX";
        root_ = mkdtemp(pattern);
        Write("Main/getNodes_v1.json", R"({"library":"TarnCommandBinder"})");
        Write("Own/mine_v1.json", R"({"desc":"declared only"})");
        if (const char* previous = getenv("ZelInstallPath")) previous_ = previous;
        setenv("ZelInstallPath", root_.c_str(), 1);
    }
    ~LibraryRoot() {
        setenv("ZelInstallPath", previous_.c_str(), 1);
        std::filesystem::remove_all(root_);
    }

private:
    void Write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = root_ + "/resources/TarnDeployedCommands/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::string root_;
    std::string previous_;
};

Tarn::CommandCallKey Key(const char* name, int version) {
    Tarn::CommandCallKey key;
    key.name = name;
    key.version = version;
    return key;
}

TEST(PoolTest, ServesWhatACallWouldFindTheLibrarysEveryNodeCommandsIncluded) {
    LibraryRoot root;
    Tarn::Commands commands;
    Tarn::CommandsImpl& impl = Tarn::CommandsInternal::Impl(commands);
    commands.GetPool("Own");
    Tarn::PoolImpl own("Own", impl, impl.FindDeployed("Own"));
    Tarn::PoolImpl lonely("Lonely", impl, nullptr);
    ASSERT_EQ(S_OK, lonely.RegisterCommand("local", 1,
                                           std::make_unique<Tarn::FactoryCommand>([](Tarn::Node&) {
                                               return static_cast<Tarn::CommandInterface*>(nullptr);
                                           })));
    for (Tarn::PoolImpl* pool : {&own, &lonely}) {
        SCOPED_TRACE(pool->GetName().str());
        EXPECT_TRUE(pool->Serves(Key("getNodes", 1)));
        EXPECT_FALSE(pool->Serves(Key("getNodes", 2)));
        EXPECT_FALSE(pool->Serves(Key("getTypes", 1)));  // deployed nowhere here
        EXPECT_EQ(pool == &own, pool->Serves(Key("mine", 1)));
        EXPECT_EQ(pool == &lonely, pool->Serves(Key("local", 1)));
    }
}

}  // namespace

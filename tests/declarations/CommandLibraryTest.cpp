// Command modules: loading, the entry points each test module has, instances per call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "DeclarationsTesting.h"
#include "Nimbo/Channel.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/Commands.h"
#include "Tarn/Node.h"
#include "Tarn/Pool.h"
#include "Tarn/TypesImpl.h"
#include "declarations/CommandLibrary.h"
#include "declarations/ModuleLoader.h"

namespace {

using Tarn::CommandCallKey;
using Tarn::CommandLibrary;
using Tarn::Testing::ErrorCapture;

// The counters a test module keeps of its own commands and types (TestModuleSupport.h).
int ModuleCount(const std::string& module, const char* what) {
    // The module is looked up beside the running program, under the module name plus ".so", the
    // same file name CommandLibrary reports for it.
    std::string path = Tarn::ModuleLoader::ProgramFolder() + "/" + module + ".so";
    // RTLD_NOLOAD only finds a module already in the process, so reading a counter never loads the
    // module and never changes what a later CommandLibrary finds.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;  // not loaded yet: nothing counted
    // A module without tarnTestModuleCount gives -1, which no test expects, so a missing counter
    // shows up as a failed comparison.
    auto count = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "tarnTestModuleCount"));
    int result = count != nullptr ? count(what) : -1;
    dlclose(handle);  // drops only the reference NOLOAD took
    return result;
}

// The tests compare whole messages, so this text must match, word for word, what is reported when
// a module lacks createCommand.
std::string CommandsMissing(const std::string& file) {
    return "Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString&, int32_t); "
           "is not defined in " +
           file;
}
std::string DeleteMissing(const std::string& file) {
    return "void deleteCommand(Tarn::CommandInterface*); is not defined in " + file;
}
// The declareTypes counterpart, reported each time DeclareTypes finds the entry missing.
std::string DeclareTypesMissing(const std::string& file) {
    return "HRESULT declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName); is not "
           "defined in " +
           file;
}

// Members are built in declaration order: node needs commands declared above it, and types needs
// kernel, so reordering them would use an unbuilt member.
class CommandLibraryTest : public ::testing::Test {
protected:
    // Two keys built from the same guid, name and version name the same call, as the S_FALSE of a
    // second CreateInstance shows; "echo" version 1 is the command the test modules serve.
    CommandCallKey Key(const char* guid, const char* name = "echo", int version = 1) {
        CommandCallKey key;
        key.name = name;
        key.version = version;
        key.guid = Tarn::Details::CommandGuid(guid, Nimbo::ChannelId());
        return key;
    }

    // Collects every message reported while the test runs; an empty list means nothing was
    // reported.
    ErrorCapture errors;
    Tarn::Commands commands;
    Tarn::Node& node = *commands.GetPool("Modules").CreateCallbackNode();
    Nimbo::Context kernel;
    Tarn::Types types{kernel};
};

TEST_F(CommandLibraryTest, FullModuleServesCommandsAndTypes) {
    // The counters live in the module and keep running across tests in one process, so each test
    // reads a baseline first and checks only differences.
    const int created = ModuleCount("TarnTestFull", "created");
    CommandLibrary library(types, "TarnTestFull");
    EXPECT_EQ("TarnTestFull.so", library.GetFileName().str());
    // Both entry flags ask for createCommand, deleteCommand and declareTypes at once; TarnTestFull
    // has all of them.
    EXPECT_EQ(S_OK,
              library.Load(CommandLibrary::kCommandEntries | CommandLibrary::kDeclareTypesEntry));

    EXPECT_EQ(S_OK, library.CreateInstance(node, Key("g1")));
    EXPECT_EQ(created + 1, ModuleCount("TarnTestFull", "created"));
    // The same guid again: the existing instance stays, createCommand is not called.
    Tarn::CommandInterface* first = library.FindInstance(Key("g1"));
    ASSERT_NE(nullptr, first);
    // S_FALSE marks a key that already has an instance; the unchanged "created" count shows
    // createCommand was not called again.
    EXPECT_EQ(S_FALSE, library.CreateInstance(node, Key("g1")));
    EXPECT_EQ(created + 1, ModuleCount("TarnTestFull", "created"));
    EXPECT_EQ(first, library.FindInstance(Key("g1")));
    // The value 13 proves the call reached the module's instance; disconnecting does not drop the
    // instance from the library, as the next lookup shows.
    EXPECT_EQ(13, first->OnDisconnect());
    EXPECT_EQ(first, library.FindInstance(Key("g1")));

    // A command the module does not serve: no instance, no message.
    EXPECT_EQ(E_FAIL, library.CreateInstance(node, Key("g2", "unknown")));
    EXPECT_EQ(nullptr, library.FindInstance(Key("g2")));

    const int deleted = ModuleCount("TarnTestFull", "deleted");
    // DeleteInstance goes through the module's deleteCommand, counted as "deleted"; a second
    // delete of the same key finds no entry and gives E_FAIL.
    EXPECT_EQ(S_OK, library.DeleteInstance(Key("g1")));
    EXPECT_EQ(deleted + 1, ModuleCount("TarnTestFull", "deleted"));
    EXPECT_EQ(E_FAIL, library.DeleteInstance(Key("g1")));
    EXPECT_EQ(nullptr, library.FindInstance(Key("g1")));

    EXPECT_EQ(S_OK, library.DeclareTypes("Point"));
    EXPECT_TRUE(types.GetImpl().IsDeclared("Point"));
    // A type the module does not declare is refused with E_FAIL and, like the unknown command,
    // leaves no message.
    EXPECT_EQ(E_FAIL, library.DeclareTypes("Other"));
    EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
}

TEST_F(CommandLibraryTest, DestructionDeletesLiveInstancesThroughTheModule) {
    const int deleted = ModuleCount("TarnTestFull", "deleted");
    {
        CommandLibrary library(types, "TarnTestFull");
        EXPECT_EQ(S_OK, library.CreateInstance(node, Key("a")));
        EXPECT_EQ(S_OK, library.CreateInstance(node, Key("b")));
        // Leaving this block destroys the library with two live instances, each of which must pass
        // through deleteCommand, so "deleted" grows by two.
        EXPECT_EQ(2u, library.GetInstanceCount());
    }
    EXPECT_EQ(deleted + 2, ModuleCount("TarnTestFull", "deleted"));
}

TEST_F(CommandLibraryTest, TypesOnlyModuleRefusesCommandsEvenWhenItsDependencyExportsThem) {
    CommandLibrary library(types, "TarnTestTypesOnly");
    EXPECT_EQ(S_OK, library.DeclareTypes("Vector"));
    EXPECT_TRUE(types.GetImpl().IsDeclared("Vector"));
    EXPECT_TRUE(errors.Messages().empty());
    // Its dependency exports createCommand and deleteCommand (which abort): they are not its own.
    EXPECT_EQ(E_FAIL, library.CreateInstance(node, Key("g")));
    // The failed creation reports both missing entries, createCommand first, naming the module's
    // own file rather than its dependency's.
    EXPECT_EQ((std::vector<std::string>{CommandsMissing("TarnTestTypesOnly.so"),
                                        DeleteMissing("TarnTestTypesOnly.so")}),
              errors.Messages());
}

TEST_F(CommandLibraryTest, CommandsOnlyModuleReportsDeclareTypesAtEachAttempt) {
    CommandLibrary library(types, "TarnTestCommandsOnly");
    EXPECT_EQ(S_OK, library.CreateInstance(node, Key("g")));
    EXPECT_TRUE(errors.Messages().empty());
    // Each attempt looks for declareTypes again and reports again, so two attempts give two
    // identical messages.
    EXPECT_EQ(E_FAIL, library.DeclareTypes("Point"));
    EXPECT_EQ(E_FAIL, library.DeclareTypes("Point"));
    EXPECT_EQ((std::vector<std::string>{DeclareTypesMissing("TarnTestCommandsOnly.so"),
                                        DeclareTypesMissing("TarnTestCommandsOnly.so")}),
              errors.Messages());
    // The missing declareTypes does not stop the command entries from working.
    EXPECT_EQ(S_OK, library.DeleteInstance(Key("g")));
}

TEST_F(CommandLibraryTest, CreateOnlyModuleReleasesInstancesThroughTheirDestructor) {
    // TarnTestCreateOnly has createCommand but no deleteCommand, so instances are freed through
    // their destructor, which the module counts as "destroyed".
    const int destroyed = ModuleCount("TarnTestCreateOnly", "destroyed");
    {
        CommandLibrary library(types, "TarnTestCreateOnly");
        EXPECT_EQ(S_OK, library.CreateInstance(node, Key("deleted")));
        EXPECT_EQ(S_OK, library.CreateInstance(node, Key("left")));
        // Deletion still succeeds and destroys the instance at once, giving the first "destroyed".
        EXPECT_EQ(S_OK, library.DeleteInstance(Key("deleted")));
        EXPECT_EQ(destroyed + 1, ModuleCount("TarnTestCreateOnly", "destroyed"));
    }
    // Destroying the library frees "left" the same way, for two in all.
    EXPECT_EQ(destroyed + 2, ModuleCount("TarnTestCreateOnly", "destroyed"));
    // Each creation looked for the missing entry again.
    EXPECT_EQ((std::vector<std::string>{DeleteMissing("TarnTestCreateOnly.so"),
                                        DeleteMissing("TarnTestCreateOnly.so")}),
              errors.Messages());
}

TEST_F(CommandLibraryTest, MissingModuleIsTriedAgainOnTheNextNeed) {
    const std::string folder = Tarn::ModuleLoader::ProgramFolder();
    const std::string late = folder + "/TarnTestLateModule.so";
    // This removes a copy left by an earlier run, so the first attempts find no file.
    std::filesystem::remove(late);
    CommandLibrary library(types, "TarnTestLateModule");
    // Load, CreateInstance and DeclareTypes each try the load again, so three messages are
    // expected.
    EXPECT_EQ(E_FAIL, library.Load(CommandLibrary::kCommandEntries));
    EXPECT_EQ(E_FAIL, library.CreateInstance(node, Key("g")));
    EXPECT_EQ(E_FAIL, library.DeclareTypes("Point"));
    // Each attempt is reported once, with the loader's reason on a line of its own.
    ASSERT_EQ(3u, errors.Messages().size());
    for (const std::string& message : errors.Messages()) {
        // rfind at position 0 checks that the message starts with this text: the failure line,
        // then a newline and three spaces before the loader's reason.
        EXPECT_EQ(0u, message.rfind("Load module failedTarnTestLateModule.so\n   "
                                    "TarnTestLateModule.so: cannot open shared object file",
                                    0))
            << message;
    }

    // Deployed afterwards, beside the program: the next need loads it.
    std::filesystem::copy_file(folder + "/TarnTestFull.so", late);
    // The messages are cleared so that the final check sees only what follows the copy.
    errors.Clear();
    // The earlier failures left nothing remembered, so this need loads the copy of TarnTestFull
    // found under the late name.
    EXPECT_EQ(S_OK, library.CreateInstance(node, Key("g")));
    std::filesystem::remove(late);  // loaded modules stay loaded
    EXPECT_EQ(S_OK, library.DeleteInstance(Key("g")));
    // With the file gone, both entries are still found in the module already in memory.
    EXPECT_EQ(S_OK,
              library.Load(CommandLibrary::kCommandEntries | CommandLibrary::kDeclareTypesEntry));
    EXPECT_TRUE(errors.Messages().empty());
}

}  // namespace

/*
 * Opens command modules by bare file name through dlopen, trying the loader's own search first and
 * then a fixed list of folders: the lib/ folder of each installation root, the running program's
 * folder, and the folder of the image that holds this code. ProgramFolder reads the /proc/self/exe
 * link, and LibraryFolder asks dladdr about a static object of this image. Open removes duplicate
 * folders with a set, so each folder is tried once. FindEntryPoint accepts a symbol only when
 * dladdr1 reports the same link map that dlinfo gives for the module's handle.
 */
#include "declarations/ModuleLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <set>
#include <vector>

#include "declarations/Deployment.h"

namespace Tarn {
namespace ModuleLoader {

std::string ProgramFolder() {
    char path[PATH_MAX];
    // readlink does not NUL-terminate, so the length it returns builds the string; a result of 0
    // or -1 gives an empty folder.
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return std::string();
    std::string program(path, static_cast<std::size_t>(size));
    std::string::size_type slash = program.rfind('/');
    // For "/opt/app/bin/tool" this returns "/opt/app/bin"; a path without "/" returns an empty
    // string.
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

std::string LibraryFolder() {
    // Any object defined in this image serves as an anchor: dladdr maps its address to the file of
    // the image that contains it, whether that is a shared library or the program.
    static const char anchor = 0;
    Dl_info info;
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return std::string();
    const std::string image = info.dli_fname;
    const std::string::size_type slash = image.rfind('/');
    return slash == std::string::npos ? std::string() : image.substr(0, slash);
}

bool IsBareName(const std::string& name) {
    // The separator set is built with length 3 so the NUL byte is its third member; a plain
    // literal would stop at the NUL.
    if (name.empty() || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        return false;
    }
    if (name.find("..") != std::string::npos) return false;
    // A letter followed by ':' is refused as a drive prefix, so "C:mod.so" fails while "1:mod.so"
    // passes.
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(name[0])) != 0;
    return !drive;
}

namespace {

// The lib/ folder of each installation root that has one, in root order.
std::vector<std::string> RootLibraryFolders() {
    std::vector<std::string> folders;
    const std::string suffix = "/resources";
    // Only roots ending in "/resources" count. "/opt/app/resources" gives the candidate
    // "/opt/app/lib", which is kept only when that folder exists. The error_code overload does not
    // throw, so a filesystem error counts as absence.
    for (const QorSysPath& resources : InstallRoots()) {
        std::string root = resources.GetAsString().str();
        if (root.size() < suffix.size() ||
            root.compare(root.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        root.resize(root.size() - suffix.size());
        std::error_code error;
        if (std::filesystem::is_directory(root + "/lib", error)) folders.push_back(root + "/lib");
    }
    return folders;
}

}  // namespace

void* Open(const std::string& fileName, OpenFailure* failure) {
    if (!IsBareName(fileName)) {
        if (failure != nullptr) {
            *failure = OpenFailure{"<" + fileName + "> is not a bare module name", std::string()};
        }
        return nullptr;
    }
    // The reason kept is the first one, unless a later place holds a file that fails for another
    // reason than its absence (a missing dependency, an undefined symbol), which says more.
    std::string reason;
    std::string tried;
    // Each attempt appends its place to `tried` before loading, so on failure the list names every
    // place that was tried.
    auto attempt = [&](const std::string& path, const std::string& place) -> void* {
        tried += (tried.empty() ? "" : ", ") + place;
        // RTLD_NOW resolves every symbol at open time, so an undefined symbol fails here and not
        // at the first call. RTLD_LOCAL keeps the module's symbols out of the resolution of
        // libraries loaded later.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) return module;
        const char* text = dlerror();
        std::string said = text != nullptr ? text : "unknown reason";
        // Suppose the bare name fails with "No such file", and then a folder holds the file but
        // lacks one of its dependencies. The dependency message then replaces the first one. A
        // later "No such file" never overwrites a reason that is already kept.
        if (reason.empty() || said.find("No such file") == std::string::npos) reason = said;
        return nullptr;
    };
    // The name has no "/", so dlopen searches its own paths for it.
    void* module = attempt(fileName, "bare name");
    std::vector<std::string> folders = RootLibraryFolders();
    folders.push_back(ProgramFolder());
    folders.push_back(LibraryFolder());
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        if (module != nullptr) break;
        // An unknown program or library folder is empty and skipped. A folder that was already
        // tried is skipped too, for example when the program and this library share a folder.
        if (folder.empty() || !seen.insert(folder).second) continue;
        module = attempt(folder + "/" + fileName, folder);
    }
    if (module == nullptr && failure != nullptr) *failure = OpenFailure{reason, tried};
    return module;
}

void* FindEntryPoint(void* module, const char* symbol) {
    if (module == nullptr) return nullptr;
    void* address = dlsym(module, symbol);
    if (address == nullptr) return nullptr;
    struct link_map* moduleMap = nullptr;
    // dlinfo gives the link map of the handle's own module, and dladdr1 gives the map of the image
    // that holds the address; they are equal only when the module itself defines the symbol.
    if (dlinfo(module, RTLD_DI_LINKMAP, &moduleMap) != 0 || moduleMap == nullptr) return nullptr;
    Dl_info info;
    struct link_map* ownerMap = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&ownerMap), RTLD_DL_LINKMAP) == 0) {
        return nullptr;
    }
    return ownerMap == moduleMap ? address : nullptr;
}

}  // namespace ModuleLoader
}  // namespace Tarn

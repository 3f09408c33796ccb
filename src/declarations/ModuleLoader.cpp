#include "declarations/ModuleLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>

namespace Tarn {
namespace ModuleLoader {

std::string ProgramFolder() {
    char path[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return std::string();
    std::string program(path, static_cast<std::size_t>(size));
    std::string::size_type slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

void* Open(const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    void* module = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) return module;
    std::string folder = ProgramFolder();
    if (folder.empty()) return nullptr;
    return dlopen((folder + "/" + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindEntryPoint(void* module, const char* symbol) {
    if (module == nullptr) return nullptr;
    void* address = dlsym(module, symbol);
    if (address == nullptr) return nullptr;
    struct link_map* moduleMap = nullptr;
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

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

std::string LibraryFolder() {
    static const char anchor = 0;
    Dl_info info;
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return std::string();
    const std::string image = info.dli_fname;
    const std::string::size_type slash = image.rfind('/');
    return slash == std::string::npos ? std::string() : image.substr(0, slash);
}

void* Open(const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    void* module = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) return module;
    const std::string program = ProgramFolder();
    if (!program.empty()) {
        module = dlopen((program + "/" + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) return module;
    }
    const std::string library = LibraryFolder();
    if (library.empty() || library == program) return nullptr;
    return dlopen((library + "/" + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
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

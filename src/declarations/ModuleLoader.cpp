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

void* Open(const std::string& fileName, std::string* error) {
    if (fileName.empty()) return nullptr;
    // The reason kept is the first one, unless a later place holds a file that fails for another
    // reason than its absence (a missing dependency, an undefined symbol), which says more.
    std::string reason;
    auto attempt = [&](const std::string& path) -> void* {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) return module;
        const char* text = dlerror();
        std::string said = text != nullptr ? text : "unknown reason";
        if (reason.empty() || said.find("No such file") == std::string::npos) reason = said;
        return nullptr;
    };
    void* module = attempt(fileName);
    const std::string program = ProgramFolder();
    if (module == nullptr && !program.empty()) module = attempt(program + "/" + fileName);
    const std::string library = LibraryFolder();
    if (module == nullptr && !library.empty() && library != program) {
        module = attempt(library + "/" + fileName);
    }
    if (module == nullptr && error != nullptr) *error = reason;
    return module;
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

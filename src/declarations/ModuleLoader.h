// The platform's module loader, as command modules need it: open a module by file name and find
// an entry point that the module itself defines.
#ifndef TARN_SRC_DECLARATIONS_MODULELOADER_H_
#define TARN_SRC_DECLARATIONS_MODULELOADER_H_

#include <string>

namespace Tarn {
namespace ModuleLoader {

// True when `name` names a module by itself: not empty, no folder separator ("/" or "\\"), no
// "..", no drive ("C:") and no NUL byte. Definition files name modules; a name that could reach
// another folder is refused before anything is opened.
bool IsBareName(const std::string& name);

// Why Open found nothing: the loader's reason, and the places tried in order, ", "-separated
// ("bare name, /opt/app/lib, /opt/app/bin"); empty when the name was refused and nothing opened.
struct OpenFailure {
    std::string reason;
    std::string tried;
};

// Opens `fileName`, which must be a bare name (see IsBareName), by the loader's own search
// (LD_LIBRARY_PATH, run paths, system folders), then from the lib/ folder of each installation
// root in root order, then from the folder of the running program, as Windows finds a module
// beside the program, then from the folder of this library (where sample modules are built and
// installed; the run path alone does not find them when a sanitizer's runtime makes the call).
// A folder is tried once. Null when none works, with the reasons in `failure` when given.
// Modules opened here are never closed.
void* Open(const std::string& fileName, OpenFailure* failure = nullptr);

// The address of `symbol` when `module` itself defines it. A lookup on a module also searches the
// libraries it depends on (this library among them, which exports entry points of its own), so a
// symbol found in another library does not count.
void* FindEntryPoint(void* module, const char* symbol);

// The folder of the running program, without a trailing "/"; empty when unknown.
std::string ProgramFolder();
// The folder of the image that holds this library's code, without a trailing "/"; empty when
// unknown.
std::string LibraryFolder();

}  // namespace ModuleLoader
}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_MODULELOADER_H_

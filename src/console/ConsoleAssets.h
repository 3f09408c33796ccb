// ConsoleAssets: the files of the web console (resources/console/), built into the library by
// cmake/EmbedFiles.cmake so that a hypervisor serves them wherever the library is installed.
#ifndef TARN_SRC_CONSOLE_CONSOLEASSETS_H_
#define TARN_SRC_CONSOLE_CONSOLEASSETS_H_

#include <cstddef>

namespace Tarn {
namespace ConsoleAssets {

struct Asset {
    const char* path;  // "/index.html"; null ends the list
    const unsigned char* data;
    std::size_t size;
};

// Every file, then an entry whose path is null.
extern const Asset kAssets[];

}  // namespace ConsoleAssets
}  // namespace Tarn

#endif  // TARN_SRC_CONSOLE_CONSOLEASSETS_H_

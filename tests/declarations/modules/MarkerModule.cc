// A module that leaves a trace as soon as it is opened: its static initialiser writes the file
// named by TARN_TEST_MODULE_MARKER, before any entry point is looked up.
#include <cstdio>
#include <cstdlib>

namespace {

struct LeaveMarker {
    LeaveMarker() {
        const char* path = std::getenv("TARN_TEST_MODULE_MARKER");
        if (path == nullptr || *path == '\0') return;
        if (std::FILE* file = std::fopen(path, "w")) {
            std::fputs("opened\n", file);
            std::fclose(file);
        }
    }
};

const LeaveMarker kMarker;

}  // namespace

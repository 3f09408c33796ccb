// TarnTestEntryDependency: a library that a module links, exporting command entry points of its
// own. A loader that took them for the module's would call them; they abort to make that loud.
#include <cstdlib>

#include "Tarn/CommandModule.h"

Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString&, std::int32_t) {
    std::abort();
}

void deleteCommand(Tarn::CommandInterface*) { std::abort(); }

extern "C" __attribute__((visibility("default"))) int tarnTestDependencyMarker() { return 1; }

/*
 * Names the library's own module and pool, and tells which command names every node serves.
 */
#include "declarations/EveryNodeCommands.h"

namespace Tarn {

const char kLibraryModuleName[] = "TarnCommandBinder";
const char kLibraryCommandPool[] = "Main";

bool IsServedByEveryNode(const ZelUnicodeString& commandName) {
    return commandName == "getNodes" || commandName == "getStatistics";
}

}  // namespace Tarn

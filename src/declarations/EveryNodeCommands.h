// The library's own commands that every node serves, whatever its pool deploys: getNodes and
// getStatistics.
//
// A pool that does not deploy such a command serves it all the same, by the declaration that the
// library's own resources give: <root>/resources/TarnDeployedCommands/Main/<name>_v<version>.json
// of the first root that has it, provided it names this library ("library":
// "TarnCommandBinder"), so that no other deployment decides what every node runs
// (DeclarativeContext::FindEveryNodeCommand). A command of the list is added here, in the
// library's createCommand (LibraryModule.cpp) and as its definition file under resources/.
#ifndef TARN_SRC_DECLARATIONS_EVERYNODECOMMANDS_H_
#define TARN_SRC_DECLARATIONS_EVERYNODECOMMANDS_H_

#include "ZelUnicodeString.h"

namespace Tarn {

extern const char kLibraryModuleName[];   // "TarnCommandBinder"
extern const char kLibraryCommandPool[];  // "Main": the pool folder of the library's own files

// True for the name of a command that every node serves.
bool IsServedByEveryNode(const ZelUnicodeString& commandName);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_EVERYNODECOMMANDS_H_

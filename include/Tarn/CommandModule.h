// The three entry points of a command module.
//
// A command module is a loadable library named after the "library" member of the definition files
// that use it (<library>.so). The library loads it the first time one of its entry points is
// needed and never unloads it. A module defines the entry points it serves with these exact
// declarations; each is looked up by its plain name, so they are extern "C" and exported:
//
//   createCommand  makes one instance per command call, or returns null for a command or version
//                  the module does not serve. It may run on any serving node's thread, several at
//                  once for different calls.
//   deleteCommand  destroys an instance that createCommand of the same module returned. A module
//                  that leaves it out has its instances released through their virtual destructor.
//   declareTypes   declares the object type `typeName` (and what it needs) into `types` with
//                  types.GetImpl().DeclareType(...), returns that result, or E_FAIL for a name the
//                  module does not serve.
#ifndef TARN_COMMANDMODULE_H_
#define TARN_COMMANDMODULE_H_

#include <cstdint>

#include "ZelUnicodeString.h"

namespace Tarn {
class CommandInterface;
class Node;
class Types;

using CreateCommandFunction = CommandInterface* (*)(Node& node, const ZelUnicodeString& commandName,
                                                    std::int32_t version);
using DeleteCommandFunction = void (*)(CommandInterface* command);
using DeclareTypesFunction = long (*)(Types& types, const ZelUnicodeString& typeName);
}  // namespace Tarn

#define TARN_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

TARN_MODULE_ENTRY Tarn::CommandInterface* createCommand(Tarn::Node& node,
                                                        const ZelUnicodeString& commandName,
                                                        std::int32_t version);
TARN_MODULE_ENTRY void deleteCommand(Tarn::CommandInterface* command);
TARN_MODULE_ENTRY long declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName);

#endif  // TARN_COMMANDMODULE_H_

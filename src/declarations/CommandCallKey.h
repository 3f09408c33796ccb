// CommandCallKey: which command, which version, which call. The name and version select the
// command's declaration in its pool; the guid (with the channel the call came on) selects the
// live instance.
#ifndef TARN_SRC_DECLARATIONS_COMMANDCALLKEY_H_
#define TARN_SRC_DECLARATIONS_COMMANDCALLKEY_H_

#include "Tarn/CommandGuid.h"
#include "ZelUnicodeString.h"

namespace Tarn {

struct CommandCallKey {
    ZelUnicodeString name;
    int version = 0;
    Details::CommandGuid guid;

    bool operator==(const CommandCallKey& other) const {
        return name == other.name && version == other.version && guid == other.guid;
    }
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_COMMANDCALLKEY_H_

#include "Nimbo/Environment.h"

#include <cstdlib>

namespace Nimbo {

ZelUnicodeString getEnv(const char* name) {
    if (name == nullptr || *name == '\0') return ZelUnicodeString();
    return ZelUnicodeString(std::getenv(name));  // null (unset) gives the empty string
}

}  // namespace Nimbo

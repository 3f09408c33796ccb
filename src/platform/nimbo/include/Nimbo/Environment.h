// Nimbo::getEnv: the value of an environment variable of the process.
//
// Gives the empty string when the variable is not set, is set to the empty string, or `name` is
// null or empty. The value is copied at the call. Safe from any thread as long as nothing changes
// the environment at the same time (setenv and putenv are not thread-safe).
#ifndef NIMBO_ENVIRONMENT_H_
#define NIMBO_ENVIRONMENT_H_

#include "ZelUnicodeString.h"

namespace Nimbo {

ZelUnicodeString getEnv(const char* name);

}  // namespace Nimbo

#endif  // NIMBO_ENVIRONMENT_H_

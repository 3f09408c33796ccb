// GuardedCall: runs user code (a command, a callback) at the library's boundary.
#ifndef TARN_SRC_PROTOCOL_GUARDEDCALL_H_
#define TARN_SRC_PROTOCOL_GUARDEDCALL_H_

#include <exception>
#include <string>

#include "Nimbo/ResultCodes.h"
#include "Tarn/TypesImpl.h"

namespace Tarn {

// Returns what `call` returns. An exception escaping it is published as describe(what) through
// `types` and counts as `thrown` (E_FAIL unless said), so that user code never unwinds through a
// node's delivery.
template <typename Call, typename Describe>
long GuardedCall(const TypesImpl& types, Call&& call, Describe&& describe, long thrown = E_FAIL) {
    std::string what;
    try {
        return call();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    types.PublishError(describe(ZelUnicodeString(what)));
    return thrown;
}

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_GUARDEDCALL_H_

/*
 * ResponseHandler::Call hands a received answer or emission to whichever handler form is set,
 * under GuardedCall, so an exception becomes a report built from `what`, `name` and the error
 * text. ResponseInternal exposes a Response's domain count for that choice.
 */
#include "protocol/ResponseHandler.h"

#include "Nimbo/ResultCodes.h"
#include "Tarn/TypesImpl.h"
#include "parameters/ParametersImpl.h"
#include "protocol/GuardedCall.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

class ResponseInternal {
public:
    static unsigned Count(const Response& response) { return response.GetDomainCount(); }
};

long ResponseHandler::Call(Node& node, const Parameters& message, const char* what,
                           const ZelUnicodeString& name) const {
    const ParametersImpl& impl = ParametersInternal::Impl(message);
    const Parameters* params = impl.FindObject(Protocol::kParams);
    return GuardedCall(
        *impl.types,
        [&]() -> long {
            // With "Params", a function outranks a callable, which outranks the response; a
            // response with no domains accepts it as S_OK.
            if (params != nullptr) {
                if (function != nullptr) return function(node, *params);
                if (callable) return callable(*params);
                if (ResponseInternal::Count(response) == 0) return S_OK;
                return response.CallDomains(*params);
            }
            // Domains at the top level (an emitted Message) only reach a Response.
            if (ResponseInternal::Count(response) == 0) return E_FAIL;
            return response.CallDomains(message);
        },
        [&](const ZelUnicodeString& error) {
            return what + name + "> threw an exception: " + error;
        });
}

}  // namespace Tarn

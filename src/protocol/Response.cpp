/*
 * Response keeps domain callbacks in two maps, first_ and second_, looked up by domain name.
 * CallDomains reads the "domains" bag and the "domainNames" list of a message bag and runs the
 * callback of each listed domain that has both a callback and a nested bag, each under
 * GuardedCall.
 */
#include "Tarn/Response.h"

#include "Nimbo/ResultCodes.h"
#include "Tarn/TypesImpl.h"
#include "parameters/ParametersImpl.h"
#include "protocol/GuardedCall.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

Response::Response() = default;

Response::Response(const Response& other) = default;

Response& Response::operator=(const Response& other) = default;

Response::~Response() = default;

bool Response::HasDomain(const ZelUnicodeString& name) const {
    return first_.count(name) != 0 || second_.count(name) != 0;
}

long Response::CallDomain(const ZelUnicodeString& name, Parameters& p) const {
    // A name present in both maps runs the callback from first_.
    auto found = first_.find(name);
    if (found == first_.end()) {
        found = second_.find(name);
        if (found == second_.end()) return E_FAIL;
    }
    return found->second(p);
}

unsigned Response::GetDomainCount() const {
    return static_cast<unsigned>(first_.size() + second_.size());
}

long Response::CallDomains(const Parameters& m) const {
    const ParametersImpl& impl = ParametersInternal::Impl(m);
    const Parameters* domains = impl.FindObject(Protocol::kDomains);
    const std::vector<ZelUnicodeString>* names =
        FindValue<ValueKind::StringArray>(impl, Protocol::kDomainNames);
    // A missing entry or an empty name list fails before any callback runs.
    if (domains == nullptr || names == nullptr || names->empty()) return E_FAIL;
    long result = S_OK;
    for (const ZelUnicodeString& name : *names) {
        // Listed names without a callback, or without a nested bag, are skipped silently.
        if (!HasDomain(name)) continue;
        Parameters* domain = ParametersInternal::Impl(*domains).FindObject(name);
        if (domain == nullptr) continue;
        const long called = GuardedCall(
            *impl.types, [&] { return CallDomain(name, *domain); },
            [&](const ZelUnicodeString& what) {
                return "Response callback of domain <" + name + "> threw an exception: " + what;
            });
        // One failure does not stop the remaining domains; it only turns the overall result into
        // E_FAIL.
        if (called < 0) result = E_FAIL;
    }
    return result;
}

}  // namespace Tarn

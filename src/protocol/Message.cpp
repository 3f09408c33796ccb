/*
 * Keeps a message's answer domains as named "Parameters" objects in one registry and lists their
 * names; the message deletes the extra Parameters it holds.
 */
#include "Tarn/Message.h"

#include "Nimbo/ResultCodes.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

// Message(const Commands&) takes its registry from the Commands, in hosting.

Message::Message(const Message& other) : domains_(other.domains_) {}

Message::~Message() {
    for (Parameters* p : extra_) delete p;
}

long Message::AnswerDomain(const ZelUnicodeString& name, const Parameters& p) {
    return domains_.WriteObject(name, "Parameters", &p);
}

long Message::GetDomainNames(std::vector<ZelUnicodeString>& names) const {
    const std::size_t before = names.size();
    ParametersInternal::Impl(domains_).AppendObjectNames(names);
    // Fails when nothing was appended, even if `names` held entries already.
    return names.size() == before ? E_FAIL : S_OK;
}

}  // namespace Tarn

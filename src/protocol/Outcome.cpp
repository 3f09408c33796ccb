/*
 * Builds call outcomes whose reasons are capped at kMaxReasonLength bytes, names their statuses
 * and renders them as text, and looks up a CallResult's answers by domain.
 */
#include "Tarn/Outcome.h"

#include "Tarn/CallResult.h"

namespace Tarn {

namespace {

// Cuts `text` to `limit` bytes without splitting a UTF-8 sequence, marking the cut with "...".
ZelUnicodeString Bounded(const ZelUnicodeString& text, std::size_t limit) {
    const std::string& bytes = text.str();
    if (bytes.size() <= limit) return text;
    // Example: limit 10 and a 12-byte text give end 7; the loop backs over UTF-8 continuation
    // bytes so the cut starts a sequence, keeping the result within limit. A limit of 3 or less
    // leaves just "...".
    std::size_t end = limit > 3 ? limit - 3 : 0;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    return ZelUnicodeString(bytes.substr(0, end) + "...");
}

// StatusName indexes this table by the status's integer value, so its order must follow
// CallStatus.
const char* const kStatusNames[] = {"ok",     "refused",           "unknown",  "unavailable",
                                    "failed", "deadline exceeded", "cancelled"};

}  // namespace

Outcome::Outcome(CallStatus status, long code, const ZelUnicodeString& reason, int phase)
    : status_(status), code_(code), phase_(phase), reason_(Bounded(reason, kMaxReasonLength)) {}

const char* Outcome::StatusName(CallStatus status) {
    const int index = static_cast<int>(status);
    if (index < 0 || index >= static_cast<int>(sizeof kStatusNames / sizeof kStatusNames[0])) {
        return "unknown status";
    }
    return kStatusNames[index];
}

ZelUnicodeString Outcome::ToString() const {
    ZelUnicodeString text = StatusName(status_);
    // An empty reason leaves just the status name.
    if (!reason_.IsEmpty()) text += ": " + reason_;
    return text;
}

std::vector<const Parameters*> CallResult::GetDomain(const ZelUnicodeString& domain) const {
    std::vector<const Parameters*> found;
    for (const CallAnswer& answer : answers_) {
        if (answer.domain == domain) found.push_back(&answer.parameters);
    }
    return found;
}

// Returns the first answer of the domain, in answer order, where GetDomain collects every one.
const Parameters* CallResult::Find(const ZelUnicodeString& domain) const {
    for (const CallAnswer& answer : answers_) {
        if (answer.domain == domain) return &answer.parameters;
    }
    return nullptr;
}

}  // namespace Tarn

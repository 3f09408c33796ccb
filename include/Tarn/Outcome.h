// Tarn::Outcome: how one call ended, as its caller sees it.
//
// Every call ends exactly once, after its last answer, with one outcome: a status, the result
// code behind it and a reason for people. The statuses and their numbers are stable: they travel
// between nodes and scripts test them.
//
//   0 ok                 the serving node ended the call, and every callback succeeded
//   1 refused            a phase's parameters failed the command's declared check
//   2 unknown            the serving pool has no such command, or not that version
//   3 unavailable        no node could serve it: the node is gone or not running, its module
//                        cannot be loaded, the message could not be sent
//   4 failed             a callback of the command returned a failure (the first one is kept, with
//                        its phase), or threw, or the instance could not be made
//   5 deadline exceeded  the call's deadline passed first; the call was abandoned
//   6 cancelled          the caller abandoned the call
//
// A reason that came from another node is cut to kMaxReasonLength bytes. Show it as text.
#ifndef TARN_OUTCOME_H_
#define TARN_OUTCOME_H_

#include <cstddef>

#include "Tarn/Export.h"
#include "ZelUnicodeString.h"

namespace Tarn {

enum class CallStatus : int {
    Ok = 0,
    Refused = 1,
    Unknown = 2,
    Unavailable = 3,
    Failed = 4,
    DeadlineExceeded = 5,
    Cancelled = 6,
};

class TARN_EXPORT Outcome {
public:
    // The longest reason kept, in bytes.
    static constexpr std::size_t kMaxReasonLength = 4096;
    // No phase: the outcome does not come from one phase's callback or check.
    static constexpr int kNoPhase = -1;

    // Ok.
    Outcome() = default;
    // `phase`: 0 begin, 1 send, 2 end, or kNoPhase. The reason is cut to kMaxReasonLength.
    Outcome(CallStatus status, long code, const ZelUnicodeString& reason, int phase = kNoPhase);

    CallStatus GetStatus() const { return status_; }
    bool IsOk() const { return status_ == CallStatus::Ok; }
    // The result code behind the status: the failing callback's result for "failed", else the
    // library's (E_FAIL for a failure, 0 for ok).
    long GetCode() const { return code_; }
    // The phase whose check or callback failed: 0 begin, 1 send, 2 end; kNoPhase otherwise.
    int GetPhase() const { return phase_; }
    const ZelUnicodeString& GetReason() const { return reason_; }

    // "ok", "refused", "unknown", "unavailable", "failed", "deadline exceeded", "cancelled".
    static const char* StatusName(CallStatus status);
    // The status name, then ": " and the reason when there is one.
    ZelUnicodeString ToString() const;

private:
    CallStatus status_ = CallStatus::Ok;
    long code_ = 0;
    int phase_ = kNoPhase;
    ZelUnicodeString reason_;
};

}  // namespace Tarn

#endif  // TARN_OUTCOME_H_

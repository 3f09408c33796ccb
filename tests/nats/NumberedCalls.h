// Numbered calls of "probe" (tarn_nats_peer serve): each call carries its number as "seq" in every
// phase and the probe answers each phase with it, so that an answer tells which call it belongs
// to. Shared by the cluster test and the looping callers of the soak.
#ifndef TESTS_NATS_NUMBEREDCALLS_H_
#define TESTS_NATS_NUMBEREDCALLS_H_

#include <string>

#include "Tarn/CallResult.h"
#include "Tarn/Node.h"
#include "Tarn/Outcome.h"
#include "Tarn/Parameters.h"

namespace NumberedCalls {

inline Tarn::Parameters Numbered(Tarn::Node& node, long long number) {
    Tarn::Parameters p = node.CreateParameters();
    p.WriteInt64("seq", number);
    return p;
}

// What is wrong with the result of call `number`, or "" when nothing is: every answer is its own
// and comes at most once per phase, an ok call has all three, and a failure says why.
inline std::string Fault(const Tarn::CallResult& result, long long number) {
    int seen[3] = {0, 0, 0};
    static const char* const kPhases[3] = {"begin", "command", "end"};
    for (const Tarn::CallAnswer& answer : result.GetAnswers()) {
        long long seq = -1;
        ZelUnicodeString phase;
        answer.parameters.ReadInt64("seq", seq);
        answer.parameters.ReadString("phase", phase);
        if (seq != number) {
            return "call " + std::to_string(number) + " got an answer of call " +
                   std::to_string(seq);
        }
        int index = 0;
        while (index < 3 && phase.str() != kPhases[index]) ++index;
        if (index == 3 || !answer.domain.str().empty()) {
            return "call " + std::to_string(number) + " got an unexpected answer <" +
                   answer.domain.str() + ":" + phase.str() + ">";
        }
        if (++seen[index] > 1) {
            return "call " + std::to_string(number) + " got its " + kPhases[index] +
                   " answer twice";
        }
    }
    const Tarn::Outcome& outcome = result.GetOutcome();
    if (outcome.IsOk()) {
        for (int index = 0; index < 3; ++index) {
            if (seen[index] == 0) {
                return "call " + std::to_string(number) + " ended ok without its " +
                       kPhases[index] + " answer";
            }
        }
    } else if (outcome.GetReason().str().empty() || outcome.GetCode() >= 0) {
        return "call " + std::to_string(number) +
               " failed without a reason or an error code: " + outcome.ToString().str();
    }
    return "";
}

}  // namespace NumberedCalls

#endif  // TESTS_NATS_NUMBEREDCALLS_H_

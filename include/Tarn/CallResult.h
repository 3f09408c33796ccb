// Tarn::CallResult: what a call made with Node::Call brought back: its answers, in the order they
// arrived, and its outcome.
//
// An answer given as one Parameters has the domain "" (empty); an answer given as a Message
// gives one entry per domain, named by the domain, in the order the message lists them.
//
//   Tarn::Parameters p = node.CreateParameters();
//   p.WriteDouble("x", 2.5);
//   Tarn::CallResult r = node.Call("Calc", "stats", 1, p, std::chrono::seconds(5));
//   if (!r.IsOk()) std::cerr << r.GetOutcome().ToString() << '\n';
//   else if (const Tarn::Parameters* answer = r.Find()) answer->ReadDouble("mean", mean);
#ifndef TARN_CALLRESULT_H_
#define TARN_CALLRESULT_H_

#include <list>
#include <vector>

#include "Tarn/Export.h"
#include "Tarn/Outcome.h"
#include "Tarn/Parameters.h"
#include "ZelUnicodeString.h"

namespace Tarn {

struct TARN_EXPORT CallAnswer {
    CallAnswer(const ZelUnicodeString& domain, const Parameters& parameters)
        : domain(domain), parameters(parameters) {}

    ZelUnicodeString domain;
    Parameters parameters;
};

class TARN_EXPORT CallResult {
public:
    CallResult() = default;
    explicit CallResult(const Outcome& outcome) : outcome_(outcome) {}

    const Outcome& GetOutcome() const { return outcome_; }
    bool IsOk() const { return outcome_.IsOk(); }
    const std::list<CallAnswer>& GetAnswers() const { return answers_; }
    // The answers of one domain, in arrival order.
    std::vector<const Parameters*> GetDomain(const ZelUnicodeString& domain) const;
    // The first answer of `domain`, or null.
    const Parameters* Find(const ZelUnicodeString& domain = ZelUnicodeString()) const;

    // Filled by the library as the call goes on.
    void SetOutcome(const Outcome& outcome) { outcome_ = outcome; }
    void AddAnswer(const ZelUnicodeString& domain, const Parameters& parameters) {
        answers_.emplace_back(domain, parameters);
    }

private:
    Outcome outcome_;
    std::list<CallAnswer> answers_;
};

}  // namespace Tarn

#endif  // TARN_CALLRESULT_H_

/*
 * Runs a call whose answers gather into one CallResult handed out through a future. The answer
 * handler and the completion callback share one Collector. Each answer is added under the
 * Collector's lock, and the completion sets the outcome and fulfils the promise. The future
 * therefore becomes ready only when the call ends, whether by outcome, deadline, cancel or failed
 * setup.
 */
#include "protocol/CollectedCall.h"

#include <mutex>

#include "Nimbo/ResultCodes.h"
#include "Tarn/Node.h"
#include "Tarn/Request.h"
#include "parameters/ParametersImpl.h"
#include "protocol/CommandRequestImpl.h"

namespace Tarn {

namespace {

// Answers arrive on the calling node's delivery thread, the outcome on whichever thread ends the
// call; the outcome comes last and hands the result over.
struct Collector {
    void Add(const Parameters& answer) {
        const ParametersImpl& impl = ParametersInternal::Impl(answer);
        const auto* names = FindValue<ValueKind::StringArray>(impl, Protocol::kDomainNames);
        const Parameters* domains = impl.FindObject(Protocol::kDomains);
        std::lock_guard<std::mutex> hold(lock);
        // An answer lacking either the domain names or the domains object is kept whole under an
        // empty name. Otherwise each listed name found in the domains object is added under that
        // name, and listed names with no object are skipped.
        if (names == nullptr || domains == nullptr) {
            result.AddAnswer(ZelUnicodeString(), answer);
            return;
        }
        const ParametersImpl& all = ParametersInternal::Impl(*domains);
        for (const ZelUnicodeString& name : *names) {
            if (const Parameters* domain = all.FindObject(name)) result.AddAnswer(name, *domain);
        }
    }
    void Finish(const Outcome& outcome) {
        std::lock_guard<std::mutex> hold(lock);
        result.SetOutcome(outcome);
        // Completion callbacks run once per call, so the promise is set once, and the gathered
        // result is moved into it.
        promise.set_value(std::move(result));
    }

    std::mutex lock;
    CallResult result;
    std::promise<CallResult> promise;
};

}  // namespace

std::future<CallResult> StartCollectedCall(const std::shared_ptr<Endpoint>& endpoint,
                                           const Nimbo::NodeId& target,
                                           const ZelUnicodeString& command, int version,
                                           const Parameters& begin, const Parameters& send,
                                           const Parameters& end,
                                           std::chrono::milliseconds timeout) {
    auto collector = std::make_shared<Collector>();
    std::future<CallResult> future = collector->promise.get_future();
    auto* impl = new CommandRequestImpl();
    Request request(*impl);  // holds the one reference; the call outlives it once sent
    // A zero or negative timeout leaves the call without a deadline. The deadline is set before
    // Setup, so Setup starts watching it.
    if (timeout.count() > 0) impl->SetDeadline(std::chrono::steady_clock::now() + timeout);
    // The callback is registered before Setup so that a failing Setup, which completes the call
    // itself, still fulfils the future.
    impl->GetCompletion().OnCompletion(
        [collector](const Outcome& outcome) { collector->Finish(outcome); });
    Node::Callable handler([collector](const Parameters& answer) -> long {
        collector->Add(answer);
        return S_OK;
    });
    // A setup that fails ends the call with its reason.
    if (impl->Setup(
            endpoint, target, command, version,
            std::make_shared<const ResponseHandler>(ResponseHandler::FromCallable(handler))) >= 0) {
        request.Send(begin, send, end);
    }
    // On a failed Setup the promise is already set, so the caller gets a ready future that carries
    // the reason.
    return future;
}

// Fulfilled before the future is returned, so a get on it never blocks.
std::future<CallResult> FinishedCall(const Outcome& outcome) {
    std::promise<CallResult> promise;
    promise.set_value(CallResult(outcome));
    return promise.get_future();
}

}  // namespace Tarn

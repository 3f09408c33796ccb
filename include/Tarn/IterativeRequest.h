// Tarn::IterativeRequest: a call sent one phase per message: Begin, any number of Send, End.
//
// Copies share one request; dropping the last copy before End tells the server the call is
// abandoned (its end callback is skipped). A second Begin ends the call and fails. Copies may be
// made and dropped from any thread; the other operations from one thread at a time.
#ifndef TARN_ITERATIVEREQUEST_H_
#define TARN_ITERATIVEREQUEST_H_

#include <chrono>
#include <functional>

#include "Tarn/Export.h"
#include "Tarn/Outcome.h"

namespace Tarn {

class CommandRequestImpl;
class Parameters;

class TARN_EXPORT IterativeRequest {
public:
    explicit IterativeRequest(CommandRequestImpl& impl);
    IterativeRequest(const IterativeRequest& other);
    ~IterativeRequest();
    IterativeRequest& operator=(const IterativeRequest&) = delete;

    long Begin(const Parameters& p);
    long BeginAndWait(const Parameters& p);
    long Send(const Parameters& p);
    long SendAndWait(const Parameters& p);
    // Ends the call; the handle cannot send afterwards.
    long End(const Parameters& p);
    long EndAndWait(const Parameters& p);

    // --- The call's end ---------------------------------------------------------------------
    // Every call ends once, after its last answer, with an outcome (Tarn/Outcome.h).
    // Runs `callback` once with the outcome when the call ends, on the thread that ends it (the
    // node's delivery thread, the deadline timer's, or the caller's); at once, on this thread,
    // when it has ended already.
    void OnCompletion(std::function<void(const Outcome&)> callback);
    // Waits up to `timeout` for the end; true once the call has ended, with `outcome` filled.
    bool Wait(std::chrono::milliseconds timeout, Outcome* outcome = nullptr) const;
    bool IsComplete() const;
    // The outcome; ok while the call goes on.
    Outcome GetOutcome() const;
    // At `deadline` the call ends with "deadline exceeded": this node abandons it, and the
    // serving node, which learns the time left with every message sent from now on, drops it
    // even when this node is gone. Set it before the first send.
    long SetDeadline(std::chrono::steady_clock::time_point deadline);
    long SetTimeout(std::chrono::milliseconds timeout);
    // Ends the call now with "cancelled"; the serving node drops it unless its end has been
    // sent. S_FALSE when the call had ended already.
    long Cancel();

private:
    CommandRequestImpl* impl_;
};

}  // namespace Tarn

#endif  // TARN_ITERATIVEREQUEST_H_

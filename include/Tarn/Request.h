// Tarn::Request: a call sent as one message carrying its begin, send and end phases.
//
// Copies share one request; dropping the last copy of a request that was never sent tells the
// server it is abandoned. Copies may be made and dropped from any thread; the other operations
// from one thread at a time.
#ifndef TARN_REQUEST_H_
#define TARN_REQUEST_H_

#include <chrono>
#include <functional>

#include "Tarn/Export.h"
#include "Tarn/Outcome.h"

namespace Tarn {

class CommandRequestImpl;
class Parameters;

class TARN_EXPORT Request {
public:
    // Wraps an existing shared request without counting a new reference.
    explicit Request(CommandRequestImpl& impl);
    Request(const Request& other);
    ~Request();
    Request& operator=(const Request&) = delete;

    long Send(const Parameters& begin, const Parameters& send, const Parameters& end);
    long SendAndWait(const Parameters& begin, const Parameters& send, const Parameters& end);
    // Kept by the kernel and delivered when this node disconnects.
    long SendOnDisconnection(const Parameters& begin, const Parameters& send,
                             const Parameters& end);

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

#endif  // TARN_REQUEST_H_

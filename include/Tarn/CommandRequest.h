// Tarn::CommandRequest: a call made of send phases only, owned by one handle.
//
// Set it up with Node::CreateCommandRequest; answers go to the Response given at construction.
// Destroying the handle ends the call for the server (without its end callback). One thread at a
// time may use a request.
#ifndef TARN_COMMANDREQUEST_H_
#define TARN_COMMANDREQUEST_H_

#include <chrono>
#include <functional>

#include "Tarn/Export.h"
#include "Tarn/Outcome.h"
#include "Tarn/Response.h"

namespace Tarn {

class CommandRequestImpl;
class Parameters;

class TARN_EXPORT CommandRequest {
public:
    explicit CommandRequest(Response response);
    ~CommandRequest();
    CommandRequest(const CommandRequest&) = delete;
    CommandRequest& operator=(const CommandRequest&) = delete;

    long Send(const Parameters& p);
    // Returns once the server has handled the message.
    long SendAndWait(const Parameters& p);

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
    friend class CommandRequestInternal;
    CommandRequestImpl* impl_;
    Response response_;
};

}  // namespace Tarn

#endif  // TARN_COMMANDREQUEST_H_

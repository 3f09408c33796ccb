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

    // --- The call's end: as on Tarn::Request (Tarn/Request.h) ----------------------------------
    void OnCompletion(std::function<void(const Outcome&)> callback);
    bool Wait(std::chrono::milliseconds timeout, Outcome* outcome = nullptr) const;
    bool IsComplete() const;
    Outcome GetOutcome() const;
    long SetDeadline(std::chrono::steady_clock::time_point deadline);
    long SetTimeout(std::chrono::milliseconds timeout);
    long Cancel();

private:
    friend class CommandRequestInternal;
    CommandRequestImpl* impl_;
    Response response_;
};

}  // namespace Tarn

#endif  // TARN_COMMANDREQUEST_H_

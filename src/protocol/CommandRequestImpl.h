// CommandRequestImpl: one client request under construction, shared by its handles.
//
// It reaches its node through a weak link to the node's endpoint: a handle dropped after its node
// (or the whole Commands) is gone finds the link expired, fails every call and sends nothing. A
// call that has ended for the client (the server revoked it, the serving node went away, its
// deadline passed, it was cancelled) sends nothing more either. The call's end is its
// CallCompletion, which outlives the handle as long as the node waits for the call.
#ifndef TARN_SRC_PROTOCOL_COMMANDREQUESTIMPL_H_
#define TARN_SRC_PROTOCOL_COMMANDREQUESTIMPL_H_

#include <memory>

#include "Nimbo/AtomicInt.h"
#include "Nimbo/NodeId.h"
#include "Tarn/CommandRequest.h"
#include "Tarn/Parameters.h"
#include "ZelUnicodeString.h"
#include "protocol/CallCompletion.h"
#include "protocol/Endpoint.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

class CommandRequestImpl {
public:
    enum State { kNothingBegun = 0, kBegun = 1, kEndAdded = 2, kEnded = 3 };
    enum Transmit { kSendNow, kSendAndWait, kSendOnDisconnection };

    CommandRequestImpl() : completion_(std::make_shared<CallCompletion>()) {}
    // Abandons an unfinished request: the server ends it without its end callback.
    ~CommandRequestImpl();
    CommandRequestImpl(const CommandRequestImpl&) = delete;
    CommandRequestImpl& operator=(const CommandRequestImpl&) = delete;

    // Prepares the request and registers `handler` for its answers with the endpoint.
    long Setup(const std::shared_ptr<Endpoint>& endpoint, const Nimbo::NodeId& target,
               const ZelUnicodeString& command, int version,
               std::shared_ptr<const ResponseHandler> handler);
    long AddPhase(Protocol::Phase phase, const Parameters& p);
    long Send(Transmit how);
    void Release();

    // The call's end (see the request handles).
    long SetDeadline(std::chrono::steady_clock::time_point deadline);
    long Cancel();
    CallCompletion& GetCompletion() const { return *completion_; }

    const ZelUnicodeString& GetGuid() const { return guid_; }

    Nimbo::AtomicInt references{1};

private:
    // The endpoint, while the node lives and the call goes on; null otherwise.
    std::shared_ptr<Endpoint> Reach() const;
    void EndNow();
    void ClearPhases();
    // Sends the phases added since the last send, then forgets them.
    long SendPhases(Endpoint& endpoint, Transmit how);

    std::weak_ptr<Endpoint> endpoint_;
    const CallCompletionPtr completion_;
    Nimbo::NodeId target_;
    ZelUnicodeString command_;
    int version_ = 0;
    ZelUnicodeString guid_;
    // The phases of the next message. Their parameters are the callers': every operation that
    // adds a phase sends it before it returns.
    Protocol::OutgoingPhase phases_[Protocol::kPhaseCount];
    bool open_ = false;     // set up, and not released
    bool pending_ = false;  // the node waits for the call's end
    bool sent_ = false;     // a message has left
    int state_ = kNothingBegun;
};

class CommandRequestInternal {
public:
    static CommandRequestImpl& Impl(CommandRequest& request) { return *request.impl_; }
    static const Response& GetResponse(const CommandRequest& request) { return request.response_; }
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_COMMANDREQUESTIMPL_H_

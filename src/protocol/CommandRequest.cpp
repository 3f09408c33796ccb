/*
 * Drives the calling side of a command call. CommandRequestImpl gathers the begin, send and end
 * phases and encodes them, with the call's guid and the time left before its deadline, into one
 * request message sent through the calling node's kernel. The end of the call lives in a shared
 * CallCompletion, and once it has ended Reach yields no endpoint, so nothing more is sent.
 * CommandRequest owns its impl outright, while Request and IterativeRequest share one impl through
 * a reference count. Setup has to run before any send, and Release closes the request so that
 * later phases are refused.
 */
#include "Tarn/CommandRequest.h"

#include <algorithm>
#include <iterator>

#include "Nimbo/Node.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Request.h"
#include "protocol/CommandRequestImpl.h"

namespace Tarn {

CommandRequestImpl::~CommandRequestImpl() {
    // Nothing is sent when the request was never opened, was released after its end, or has ended.
    if (!open_ || state_ == kEnded) return;
    std::shared_ptr<Endpoint> endpoint = Reach();
    if (endpoint == nullptr) return;  // the node is gone, or the call ended: nothing to tell
    // The answers sent before the serving node heard of it still come; its revoke ends the call.
    phases_[static_cast<int>(Protocol::Phase::End)].marker = Protocol::Marker::Abandoned;
    // The abandon marker goes out at once, because no later message of this request will follow.
    SendPhases(*endpoint, kSendNow);
}

std::shared_ptr<Endpoint> CommandRequestImpl::Reach() const {
    // An ended call yields no endpoint even while the node lives, which stops every later send
    // from this request.
    if (completion_->Ended()) return nullptr;
    return endpoint_.lock();
}

long CommandRequestImpl::Setup(const std::shared_ptr<Endpoint>& endpoint,
                               const Nimbo::NodeId& target, const ZelUnicodeString& command,
                               int version, std::shared_ptr<const ResponseHandler> handler) {
    // Each early failure completes the call itself, so waiters and callbacks learn the reason even
    // though no message went out.
    if (command.IsEmpty()) {
        completion_->Complete(Outcome(CallStatus::Unknown, E_FAIL, "a call names no command"));
        return E_FAIL;
    }
    endpoint_ = endpoint;
    target_ = target;
    command_ = command;
    version_ = version;
    if (target.GetStatus() == 0) {
        completion_->Complete(Outcome(CallStatus::Unavailable, E_FAIL,
                                      "the node called for <" + command + "> is not running"));
        return E_FAIL;
    }
    // The guid exists only once the target checks pass. From here on, open_ lets phases be stored
    // and sent.
    guid_ = Protocol::MakeGuid();
    open_ = true;
    if (endpoint->AddPending(guid_, command_, version_, target_, std::move(handler), completion_) <
        0) {
        completion_->Complete(
            Outcome(CallStatus::Unavailable, E_FAIL, "the calling node is not running"));
        return E_FAIL;
    }
    pending_ = true;
    // A deadline set before Setup starts being watched here. SetDeadline watches later deadlines
    // itself.
    if (completion_->hasDeadline) endpoint->WatchDeadline(guid_, completion_);
    return S_OK;
}

long CommandRequestImpl::AddPhase(Protocol::Phase phase, const Parameters& p) {
    // A second begin on a request that is already begun is refused, and the call is ended at once.
    if (phase == Protocol::Phase::Begin && state_ == kBegun) {
        EndNow();
        return E_FAIL;
    }
    if (phase == Protocol::Phase::Begin) state_ = kBegun;
    if (phase == Protocol::Phase::End) state_ = kEndAdded;
    // The state still moves on a closed request, but the phase itself is not stored.
    if (!open_) return E_FAIL;
    Protocol::SetPhase(phases_[static_cast<int>(phase)], p);
    return S_OK;
}

void CommandRequestImpl::EndNow() {
    if (!open_ || state_ == kEnded) return;
    std::shared_ptr<Endpoint> endpoint = Reach();
    if (endpoint == nullptr) return;
    // If the request is still only begun, the end goes out as a plain end. In any other state, the
    // call is abandoned.
    phases_[static_cast<int>(Protocol::Phase::End)].marker =
        state_ == kBegun ? Protocol::Marker::Present : Protocol::Marker::Abandoned;
    SendPhases(*endpoint, kSendNow);
    state_ = kEnded;
}

long CommandRequestImpl::SendPhases(Endpoint& endpoint, Transmit how) {
    long result = E_FAIL;
    const bool ends =
        phases_[static_cast<int>(Protocol::Phase::End)].marker != Protocol::Marker::None ||
        phases_[static_cast<int>(Protocol::Phase::End)].parameters != nullptr;
    long long timeout = 0;
    bool expired = false;
    if (completion_->hasDeadline) {
        // The time left travels with the message, so that the serving node drops the call at
        // the deadline even when this node is gone by then.
        const auto left = completion_->deadline - std::chrono::steady_clock::now();
        // The time left is rounded up, so 0.2 ms left still travels as 1. Zero or less counts as
        // expired, and then nothing is sent.
        timeout = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        expired = timeout <= 0;
    }
    // With no kernel node and no expired deadline, nothing is sent and nothing ends the call, and
    // the result stays E_FAIL.
    if (Nimbo::Node* kernel = endpoint.GetKernelNode(); kernel != nullptr && !expired) {
        // Known before it leaves: a deadline passing meanwhile has nothing left to abandon.
        if (ends) completion_->endSent.store(true, std::memory_order_release);
        Nimbo::Binary bytes = Protocol::EncodeRequest(
            command_, version_, guid_, phases_, completion_->hasDeadline ? &timeout : nullptr);
        // Cancel passes sent_ on, to say whether the serving node may hold something to abandon.
        sent_ = true;
        switch (how) {
            case kSendNow:
                result = kernel->SendBinary(target_, bytes);
                break;
            case kSendAndWait:
                result = kernel->SendBinaryAndWait(target_, bytes);
                break;
            case kSendOnDisconnection:
                result = kernel->SendBinaryOnDisconnection(target_, bytes);
                break;
        }
        // A waiting send returns what the serving node's handling returned, which is not a
        // failure to send; the revoke tells how that call ended.
        if (result < 0 && how != kSendAndWait) {
            // A failed send ends the call as unavailable, with false because nothing reached the
            // serving node.
            endpoint.EndRequest(
                guid_, completion_,
                Outcome(CallStatus::Unavailable, result,
                        "a message of <" + command_ + "> could not be sent to node <" +
                            target_.GetName() + ">"),
                false);
        }
    } else if (expired) {
        // The call ends as past its deadline, with true, as Cancel does when a message was sent.
        endpoint.EndRequest(guid_, completion_,
                            Outcome(CallStatus::DeadlineExceeded, E_FAIL,
                                    "the call's deadline passed before it ended"),
                            true);
    }
    // The phases are cleared on every path, so each message carries only the phases added since
    // the last one.
    ClearPhases();
    return result;
}

// Kept out of line: inlined into SendPhases, GCC 12 at -O3 warns of a write past the array.
__attribute__((noinline)) void CommandRequestImpl::ClearPhases() {
    std::fill(std::begin(phases_), std::end(phases_), Protocol::OutgoingPhase());
}

long CommandRequestImpl::Send(Transmit how) {
    if (!open_ || state_ == kEnded) return E_FAIL;
    std::shared_ptr<Endpoint> endpoint = Reach();
    long result = E_FAIL;
    if (endpoint == nullptr) {
        // Ended by the server or orphaned: the call is over, and so is this request.
        state_ = kEnded;
        ClearPhases();
    } else {
        result = SendPhases(*endpoint, how);
    }
    // A request whose end was added is over after this attempt, whatever the send returned.
    if (state_ == kEndAdded) state_ = kEnded;
    return result;
}

void CommandRequestImpl::Release() {
    // After this, AddPhase refuses every phase, and EndNow and the destructor send nothing.
    open_ = false;
    ClearPhases();
}

long CommandRequestImpl::SetDeadline(std::chrono::steady_clock::time_point deadline) {
    if (completion_->Ended()) return E_FAIL;
    completion_->hasDeadline = true;
    completion_->deadline = deadline;
    // Before Setup there is no guid to watch, and Setup starts watching once it sees hasDeadline.
    if (!pending_) return S_OK;  // watched from the setup on
    std::shared_ptr<Endpoint> endpoint = endpoint_.lock();
    if (endpoint == nullptr) return E_FAIL;
    endpoint->WatchDeadline(guid_, completion_);
    return S_OK;
}

long CommandRequestImpl::Cancel() {
    // S_FALSE means the call had already ended, so cancelling changes nothing.
    if (completion_->Ended()) return S_FALSE;
    const Outcome cancelled(CallStatus::Cancelled, E_FAIL, "cancelled by the caller");
    // Before Setup registered the call there is no pending entry to end, so the completion is
    // completed directly.
    std::shared_ptr<Endpoint> endpoint = pending_ ? endpoint_.lock() : nullptr;
    if (endpoint == nullptr) {
        completion_->Complete(cancelled);
    } else {
        // Nothing to abandon on the serving node when nothing reached it.
        endpoint->EndRequest(guid_, completion_, cancelled, sent_);
    }
    // Marking the request ended makes every later send fail at once.
    state_ = kEnded;
    ClearPhases();
    return S_OK;
}

// --- Handles -------------------------------------------------------------------------------------

namespace {

void Drop(CommandRequestImpl* impl) {
    // The last handle to drop deletes the impl, and its destructor abandons a call that is still
    // open.
    if (impl != nullptr && impl->references.Decrement() == 0) delete impl;
}

long AddAndSend(CommandRequestImpl& impl, Protocol::Phase phase, const Parameters& p,
                CommandRequestImpl::Transmit how) {
    // A refused phase leaves the call unsent.
    if (impl.AddPhase(phase, p) < 0) return E_FAIL;
    return impl.Send(how);
}

long Deadline(CommandRequestImpl& impl, std::chrono::milliseconds timeout) {
    return impl.SetDeadline(std::chrono::steady_clock::now() + timeout);
}

long SendAll(CommandRequestImpl& impl, const Parameters& begin, const Parameters& send,
             const Parameters& end, CommandRequestImpl::Transmit how) {
    // The first refused phase returns before anything is sent.
    if (impl.AddPhase(Protocol::Phase::Begin, begin) < 0 ||
        impl.AddPhase(Protocol::Phase::Send, send) < 0 ||
        impl.AddPhase(Protocol::Phase::End, end) < 0) {
        return E_FAIL;
    }
    long result = impl.Send(how);
    // Release follows every attempt, so a Request sends its phases once, and a second Send is
    // refused in AddPhase.
    impl.Release();
    return result;
}

}  // namespace

CommandRequest::CommandRequest(Response response)
    : impl_(new CommandRequestImpl()), response_(std::move(response)) {}

// This handle deletes its impl directly and has no reference count.
CommandRequest::~CommandRequest() { delete impl_; }

long CommandRequest::Send(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Send, p, CommandRequestImpl::kSendNow);
}

long CommandRequest::SendAndWait(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Send, p, CommandRequestImpl::kSendAndWait);
}

// The call's end, the same on every handle.
#define TARN_CALL_END_OPERATIONS(Handle)                                           \
    void Handle::OnCompletion(std::function<void(const Outcome&)> callback) {      \
        impl_->GetCompletion().OnCompletion(std::move(callback));                  \
    }                                                                              \
    bool Handle::Wait(std::chrono::milliseconds timeout, Outcome* outcome) const { \
        return impl_->GetCompletion().Wait(timeout, outcome);                      \
    }                                                                              \
    bool Handle::IsComplete() const { return impl_->GetCompletion().Settled(); }     \
    Outcome Handle::GetOutcome() const { return impl_->GetCompletion().Get(); }    \
    long Handle::SetDeadline(std::chrono::steady_clock::time_point deadline) {     \
        return impl_->SetDeadline(deadline);                                       \
    }                                                                              \
    long Handle::SetTimeout(std::chrono::milliseconds timeout) {                   \
        return Deadline(*impl_, timeout);                                          \
    }                                                                              \
    long Handle::Cancel() { return impl_->Cancel(); }

// Every handle forwards the end of the call to the impl and its shared completion. IsComplete
// reports Settled, so it becomes true only after the completion callbacks have run.
TARN_CALL_END_OPERATIONS(CommandRequest)
TARN_CALL_END_OPERATIONS(Request)
TARN_CALL_END_OPERATIONS(IterativeRequest)
#undef TARN_CALL_END_OPERATIONS

Request::Request(CommandRequestImpl& impl) : impl_(&impl) {}

// Each copy adds a reference, which its destructor later drops through Drop.
Request::Request(const Request& other) : impl_(other.impl_) { impl_->references.Increment(); }

Request::~Request() { Drop(impl_); }

long Request::Send(const Parameters& begin, const Parameters& send, const Parameters& end) {
    return SendAll(*impl_, begin, send, end, CommandRequestImpl::kSendNow);
}

long Request::SendAndWait(const Parameters& begin, const Parameters& send, const Parameters& end) {
    return SendAll(*impl_, begin, send, end, CommandRequestImpl::kSendAndWait);
}

long Request::SendOnDisconnection(const Parameters& begin, const Parameters& send,
                                  const Parameters& end) {
    return SendAll(*impl_, begin, send, end, CommandRequestImpl::kSendOnDisconnection);
}

// Unlike the copy constructor, this one adds no reference.
IterativeRequest::IterativeRequest(CommandRequestImpl& impl) : impl_(&impl) {}

IterativeRequest::IterativeRequest(const IterativeRequest& other) : impl_(other.impl_) {
    impl_->references.Increment();
}

IterativeRequest::~IterativeRequest() { Drop(impl_); }

long IterativeRequest::Begin(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Begin, p, CommandRequestImpl::kSendNow);
}

long IterativeRequest::BeginAndWait(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Begin, p, CommandRequestImpl::kSendAndWait);
}

long IterativeRequest::Send(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Send, p, CommandRequestImpl::kSendNow);
}

long IterativeRequest::SendAndWait(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Send, p, CommandRequestImpl::kSendAndWait);
}

long IterativeRequest::End(const Parameters& p) {
    // Release runs even when the send failed, so no phase can follow the end.
    long result = AddAndSend(*impl_, Protocol::Phase::End, p, CommandRequestImpl::kSendNow);
    impl_->Release();
    return result;
}

long IterativeRequest::EndAndWait(const Parameters& p) {
    // As with End, the request closes whatever the waiting send returned.
    long result = AddAndSend(*impl_, Protocol::Phase::End, p, CommandRequestImpl::kSendAndWait);
    impl_->Release();
    return result;
}

}  // namespace Tarn

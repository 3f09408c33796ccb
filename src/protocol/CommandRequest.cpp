#include "Tarn/CommandRequest.h"

#include "Nimbo/Node.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Request.h"
#include "protocol/CommandRequestImpl.h"

namespace Tarn {

CommandRequestImpl::~CommandRequestImpl() {
    if (!open_ || state_ == kEnded) return;
    std::shared_ptr<Endpoint> endpoint = Reach();
    if (endpoint == nullptr) return;  // the node is gone, or the call ended: nothing to tell
    phases_[static_cast<int>(Protocol::Phase::End)].marker = Protocol::Marker::Abandoned;
    SendPhases(*endpoint, kSendNow);
}

std::shared_ptr<Endpoint> CommandRequestImpl::Reach() const {
    if (ended_ && ended_->load(std::memory_order_acquire)) return nullptr;
    return endpoint_.lock();
}

long CommandRequestImpl::Setup(const std::shared_ptr<Endpoint>& endpoint,
                               const Nimbo::NodeId& target, const ZelUnicodeString& command,
                               int version, std::shared_ptr<const ResponseHandler> handler) {
    if (command.IsEmpty()) return E_FAIL;
    endpoint_ = endpoint;
    target_ = target;
    command_ = command;
    version_ = version;
    if (target.GetStatus() == 0) return E_FAIL;
    guid_ = Protocol::MakeGuid();
    open_ = true;
    EndedFlag ended;
    if (endpoint->AddPending(guid_, command_, target_, std::move(handler), ended) < 0) {
        return E_FAIL;
    }
    ended_ = std::move(ended);
    return S_OK;
}

long CommandRequestImpl::AddPhase(Protocol::Phase phase, const Parameters& p) {
    if (phase == Protocol::Phase::Begin && state_ == kBegun) {
        EndNow();
        return E_FAIL;
    }
    if (phase == Protocol::Phase::Begin) state_ = kBegun;
    if (phase == Protocol::Phase::End) state_ = kEndAdded;
    if (!open_) return E_FAIL;
    Protocol::SetPhase(phases_[static_cast<int>(phase)], p);
    return S_OK;
}

void CommandRequestImpl::EndNow() {
    if (!open_ || state_ == kEnded) return;
    std::shared_ptr<Endpoint> endpoint = Reach();
    if (endpoint == nullptr) return;
    phases_[static_cast<int>(Protocol::Phase::End)].marker =
        state_ == kBegun ? Protocol::Marker::Present : Protocol::Marker::Abandoned;
    SendPhases(*endpoint, kSendNow);
    state_ = kEnded;
}

long CommandRequestImpl::SendPhases(Endpoint& endpoint, Transmit how) {
    long result = E_FAIL;
    if (Nimbo::Node* kernel = endpoint.GetKernelNode()) {
        Nimbo::Binary bytes = Protocol::EncodeRequest(command_, version_, guid_, phases_);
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
    }
    for (Protocol::OutgoingPhase& phase : phases_) phase = Protocol::OutgoingPhase();
    return result;
}

long CommandRequestImpl::Send(Transmit how) {
    if (!open_ || state_ == kEnded) return E_FAIL;
    std::shared_ptr<Endpoint> endpoint = Reach();
    long result = E_FAIL;
    if (endpoint == nullptr) {
        // Ended by the server or orphaned: the call is over, and so is this request.
        state_ = kEnded;
        for (Protocol::OutgoingPhase& phase : phases_) phase = Protocol::OutgoingPhase();
    } else {
        result = SendPhases(*endpoint, how);
    }
    if (state_ == kEndAdded) state_ = kEnded;
    return result;
}

void CommandRequestImpl::Release() {
    open_ = false;
    for (Protocol::OutgoingPhase& phase : phases_) phase = Protocol::OutgoingPhase();
    endpoint_.reset();
}

// --- Handles -------------------------------------------------------------------------------------

namespace {

void Drop(CommandRequestImpl* impl) {
    if (impl != nullptr && impl->references.Decrement() == 0) delete impl;
}

long AddAndSend(CommandRequestImpl& impl, Protocol::Phase phase, const Parameters& p,
                CommandRequestImpl::Transmit how) {
    if (impl.AddPhase(phase, p) < 0) return E_FAIL;
    return impl.Send(how);
}

long SendAll(CommandRequestImpl& impl, const Parameters& begin, const Parameters& send,
             const Parameters& end, CommandRequestImpl::Transmit how) {
    if (impl.AddPhase(Protocol::Phase::Begin, begin) < 0 ||
        impl.AddPhase(Protocol::Phase::Send, send) < 0 ||
        impl.AddPhase(Protocol::Phase::End, end) < 0) {
        return E_FAIL;
    }
    long result = impl.Send(how);
    impl.Release();
    return result;
}

}  // namespace

CommandRequest::CommandRequest(Response response)
    : impl_(new CommandRequestImpl()), response_(std::move(response)) {}

CommandRequest::~CommandRequest() { delete impl_; }

long CommandRequest::Send(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Send, p, CommandRequestImpl::kSendNow);
}

long CommandRequest::SendAndWait(const Parameters& p) {
    return AddAndSend(*impl_, Protocol::Phase::Send, p, CommandRequestImpl::kSendAndWait);
}

Request::Request(CommandRequestImpl& impl) : impl_(&impl) {}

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
    long result = AddAndSend(*impl_, Protocol::Phase::End, p, CommandRequestImpl::kSendNow);
    impl_->Release();
    return result;
}

long IterativeRequest::EndAndWait(const Parameters& p) {
    long result = AddAndSend(*impl_, Protocol::Phase::End, p, CommandRequestImpl::kSendAndWait);
    impl_->Release();
    return result;
}

}  // namespace Tarn

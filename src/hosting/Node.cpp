/*
 * Implements the public Node handle, which forwards to a NodeImpl that it creates and deletes.
 * Stop and Execute go to the kernel and callback nodes, and user data goes to an atomic slot.
 * Typed bags and messages take the registry of the node's commands, while requests, events and
 * selection go to the node's endpoint. Requests are CommandRequestImpl objects set up with the
 * shared endpoint and a ResponseHandler. Whole calls start a collected call and hand back a
 * future, which the blocking Call waits on unless it runs on the node's own delivery thread.
 */
#include "Tarn/Node.h"

#include "Nimbo/ResultCodes.h"
#include "Tarn/CommandRequest.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Message.h"
#include "Tarn/NodeId.h"
#include "Tarn/Request.h"
#include "Tarn/Types.h"
#include "hosting/CommandsImpl.h"
#include "hosting/NodeAdapter.h"
#include "hosting/NodeImpl.h"
#include "protocol/CollectedCall.h"
#include "protocol/CommandRequestImpl.h"

namespace Tarn {

// The NodeImpl is given a reference back to this handle.
Node::Node(PoolImpl& pool) : impl_(new NodeImpl(pool, *this)) {}

Node::~Node() { delete impl_; }

Types& Node::GetTypes() const { return impl_->GetCommands().GetTypes(); }

// Stops whichever of the two nodes is attached at the moment and skips a null one. It reports S_OK
// even when neither is attached.
long Node::Stop() {
    if (auto* node = impl_->kernelNode.load()) node->Stop();
    if (auto* node = impl_->callbackNode.load()) node->Stop();
    return S_OK;
}

long Node::Execute(const ZelUnicodeString& name, int policy) {
    Nimbo::Node* kernel = impl_->GetKernelNode();
    // Without a kernel node there is nothing to run, so E_FAIL is returned.
    if (kernel == nullptr) return E_FAIL;
    // `policy` must be a value of Nimbo::ExecutePolicy; it is cast without a check.
    return kernel->Execute(name, static_cast<Nimbo::ExecutePolicy>(policy));
}

Nimbo::CallbackNode* Node::GetCallbackNode() const { return impl_->callbackNode.load(); }

// The pointer is kept as given and is stored and read atomically, so another thread may read it.
void Node::SetData(void* data) { impl_->userData.store(data); }

void Node::GetData(void*& data) { data = impl_->userData.load(); }

Response& Node::GetDefaultResponse() { return impl_->GetCommands().GetDefaultResponse(); }

// The bag is typed by the registry of this node's commands.
Parameters Node::CreateParameters() { return Parameters(GetTypes()); }

// The Message takes its types from the owner Commands, the same registry that CreateParameters
// uses.
Message Node::CreateMessage() { return Message(impl_->GetCommands().GetOwner()); }

// --- Requests ------------------------------------------------------------------------------------

namespace {

CommandRequestImpl* NewRequest(NodeImpl& node, const Nimbo::NodeId& target,
                               const ZelUnicodeString& command, int version,
                               ResponseHandler handler) {
    // The impl is allocated here and bound by reference into the Request or IterativeRequest that
    // the caller builds.
    auto* impl = new CommandRequestImpl();
    // A failed setup is not reported: the handle fails every send.
    impl->Setup(node.ShareEndpoint(), target, command, version,
                std::make_shared<const ResponseHandler>(std::move(handler)));
    return impl;
}

}  // namespace

long Node::CreateCommandRequest(const NodeId& target, const ZelUnicodeString& command, int version,
                                CommandRequest& request) {
    CommandRequestImpl& impl = CommandRequestInternal::Impl(request);
    // Unlike CreateRequest, a negative Setup is reported, as E_FAIL. Answers go to the Response
    // that `request` already holds.
    return impl.Setup(impl_->ShareEndpoint(), target.GetNimboNodeId(), command, version,
                      std::make_shared<const ResponseHandler>(ResponseHandler::FromResponse(
                          CommandRequestInternal::GetResponse(request)))) < 0
               ? E_FAIL
               : S_OK;
}

Request Node::CreateRequest(const Nimbo::NodeId& target, const ZelUnicodeString& command,
                            int version, Callback callback) {
    // The Request and IterativeRequest builders differ only in the handle type and in whether a
    // plain function or a Callable is wrapped as the handler.
    return Request(
        *NewRequest(*impl_, target, command, version, ResponseHandler::FromFunction(callback)));
}

Request Node::CreateRequest(const Nimbo::NodeId& target, const ZelUnicodeString& command,
                            int version, const Callable& callback) {
    return Request(
        *NewRequest(*impl_, target, command, version, ResponseHandler::FromCallable(callback)));
}

IterativeRequest Node::CreateIterativeRequest(const Nimbo::NodeId& target,
                                              const ZelUnicodeString& command, int version,
                                              Callback callback) {
    return IterativeRequest(
        *NewRequest(*impl_, target, command, version, ResponseHandler::FromFunction(callback)));
}

IterativeRequest Node::CreateIterativeRequest(const Nimbo::NodeId& target,
                                              const ZelUnicodeString& command, int version,
                                              const Callable& callback) {
    return IterativeRequest(
        *NewRequest(*impl_, target, command, version, ResponseHandler::FromCallable(callback)));
}

// --- Calls made whole ----------------------------------------------------------------------------

std::future<CallResult> Node::CallAsync(const Nimbo::NodeId& target,
                                        const ZelUnicodeString& command, int version,
                                        const Parameters& begin, const Parameters& send,
                                        const Parameters& end, std::chrono::milliseconds timeout) {
    // Hands the three bags and the timeout to a collected call on the shared endpoint.
    return StartCollectedCall(impl_->ShareEndpoint(), target, command, version, begin, send, end,
                              timeout);
}

std::future<CallResult> Node::CallAsync(const ZelUnicodeString& pool,
                                        const ZelUnicodeString& command, int version,
                                        const Parameters& begin, const Parameters& send,
                                        const Parameters& end, std::chrono::milliseconds timeout) {
    Nimbo::NodeId target;
    // A node without a kernel node cannot select a target, so it answers Unavailable at once, in
    // an already finished future.
    if (impl_->GetKernelNode() == nullptr) {
        return FinishedCall(
            Outcome(CallStatus::Unavailable, E_FAIL, "the calling node is not running"));
    }
    // Select picks one node of the pool; if it fails, the answer is also Unavailable, naming the
    // pool.
    if (Select(pool, target) < 0) {
        return FinishedCall(Outcome(CallStatus::Unavailable, E_FAIL,
                                    "no node of pool <" + pool + "> can be reached"));
    }
    return CallAsync(target, command, version, begin, send, end, timeout);
}

std::future<CallResult> Node::CallAsync(const ZelUnicodeString& pool,
                                        const ZelUnicodeString& command, int version,
                                        const Parameters& send, std::chrono::milliseconds timeout) {
    // One empty bag is passed as both begin and end.
    const Parameters empty = CreateParameters();
    return CallAsync(pool, command, version, empty, send, empty, timeout);
}

namespace {

// Call waits for answers that only the node's own delivery thread delivers.
bool WouldWaitOnItself(const NodeImpl& node) { return node.GetEndpoint().IsDeliveryThread(); }

// A blocking wait on that thread would never end, so the call is answered Failed at once.
CallResult Refused() {
    return CallResult(Outcome(CallStatus::Failed, E_FAIL,
                              "Node::Call() cannot wait on its own node's delivery thread, "
                              "which alone delivers the answers; use Node::CallAsync()"));
}

}  // namespace

CallResult Node::Call(const Nimbo::NodeId& target, const ZelUnicodeString& command, int version,
                      const Parameters& begin, const Parameters& send, const Parameters& end,
                      std::chrono::milliseconds timeout) {
    if (WouldWaitOnItself(*impl_)) return Refused();
    // get() blocks this thread until the collected call ends.
    return CallAsync(target, command, version, begin, send, end, timeout).get();
}

CallResult Node::Call(const ZelUnicodeString& pool, const ZelUnicodeString& command, int version,
                      const Parameters& begin, const Parameters& send, const Parameters& end,
                      std::chrono::milliseconds timeout) {
    if (WouldWaitOnItself(*impl_)) return Refused();
    // The same refusal comes first, then the pool is chosen and the call awaited.
    return CallAsync(pool, command, version, begin, send, end, timeout).get();
}

CallResult Node::Call(const ZelUnicodeString& pool, const ZelUnicodeString& command, int version,
                      const Parameters& send, std::chrono::milliseconds timeout) {
    if (WouldWaitOnItself(*impl_)) return Refused();
    // Begin and end are empty here, as in the matching CallAsync.
    return CallAsync(pool, command, version, send, timeout).get();
}

// --- Events --------------------------------------------------------------------------------------

long Node::Emit(const ZelUnicodeString& name, const Message& message) const {
    // The event goes out through the node's endpoint under `name`.
    return impl_->GetEndpoint().Emit(name, message);
}

long Node::Emit(const ZelUnicodeString& name, const Parameters& parameters) const {
    return impl_->GetEndpoint().Emit(name, parameters);
}

long Node::Subscribe(const NodeId& source, const ZelUnicodeString& name, const Response& response) {
    // The Nimbo id inside the public NodeId is used.
    return Subscribe(source.GetNimboNodeId(), name, response);
}

long Node::Subscribe(const Nimbo::NodeId& source, const ZelUnicodeString& name,
                     const Response& response) {
    // The response is wrapped as a ResponseHandler, as the function and Callable overloads below
    // are.
    return impl_->GetEndpoint().Subscribe(source, name, ResponseHandler::FromResponse(response));
}

long Node::Subscribe(const Nimbo::NodeId& source, const ZelUnicodeString& name, Callback callback) {
    return impl_->GetEndpoint().Subscribe(source, name, ResponseHandler::FromFunction(callback));
}

long Node::Subscribe(const Nimbo::NodeId& source, const ZelUnicodeString& name,
                     const Callable& callback) {
    return impl_->GetEndpoint().Subscribe(source, name, ResponseHandler::FromCallable(callback));
}

// --- Selection -----------------------------------------------------------------------------------

long Node::Select(const ZelUnicodeString& poolName, NodeId& id) {
    // A null criterion means the selection uses none.
    return impl_->GetEndpoint().Select(poolName, id.GetNimboNodeId(), nullptr);
}

long Node::Select(const ZelUnicodeString& poolName, Nimbo::NodeId& id) {
    return impl_->GetEndpoint().Select(poolName, id, nullptr);
}

long Node::Select(const ZelUnicodeString& poolName, Nimbo::NodeId& id,
                  const Nimbo::Criterion& criterion) {
    return impl_->GetEndpoint().Select(poolName, id, &criterion);
}

// Asks the endpoint for this node's own id.
long Node::SelectMyself(Nimbo::NodeId& id) { return impl_->GetEndpoint().SelectMyself(id); }

// Connect is Select under another name: it fills `id` with a node of the pool.
long Node::Connect(const ZelUnicodeString& poolName, NodeId& id) { return Select(poolName, id); }

}  // namespace Tarn

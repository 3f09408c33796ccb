/*
 * Connects a node's endpoint to whichever kernel node adapter carries its messages. Each Attach
 * first points the adapter at the endpoint and then publishes the adapter, and each Detach unbinds
 * it. Every change ends with UpdateEndpoint, so the endpoint's view of its kernel node matches the
 * atomic pointers.
 */
#include "hosting/NodeImpl.h"

#include "Tarn/TypesImpl.h"
#include "hosting/CommandsImpl.h"
#include "hosting/NodeAdapter.h"
#include "hosting/PoolImpl.h"

namespace Tarn {

NodeImpl::NodeImpl(PoolImpl& pool, Node& node)
    : commands_(pool.GetCommands()),
      pool_(pool),
      endpoint_(std::make_shared<Endpoint>(commands_.GetTypes().GetImpl(), node, pool)) {}

NodeImpl::~NodeImpl() = default;

Nimbo::Node* NodeImpl::GetKernelNode() const {
    // A Nimbo::Node adapter wins over a callback adapter when both are set; with neither set the
    // callback load returns null.
    if (KernelNodeAdapter* node = kernelNode.load(std::memory_order_acquire)) return node;
    return callbackNode.load(std::memory_order_acquire);
}

void NodeImpl::Attach(KernelNodeAdapter& adapter) {
    // Binding comes before publishing, so a thread that sees the adapter through GetKernelNode
    // finds it already delivering to the endpoint.
    adapter.Bind(endpoint_.get());
    kernelNode.store(&adapter, std::memory_order_release);
    UpdateEndpoint();
}

void NodeImpl::Attach(KernelCallbackNodeAdapter& adapter) {
    adapter.Bind(endpoint_.get());
    callbackNode.store(&adapter, std::memory_order_release);
    UpdateEndpoint();
}

void NodeImpl::DetachKernelNode() {
    // exchange lets only one caller get the old pointer and unbind it; a second detach finds null
    // and only refreshes the endpoint.
    if (KernelNodeAdapter* adapter = kernelNode.exchange(nullptr)) adapter->Bind(nullptr);
    UpdateEndpoint();
}

void NodeImpl::DetachAll() {
    // Both pointers are cleared and unbound before the endpoint is refreshed, so afterwards the
    // endpoint is handed null and the adapters drop incoming messages.
    if (KernelNodeAdapter* adapter = kernelNode.exchange(nullptr)) adapter->Bind(nullptr);
    if (KernelCallbackNodeAdapter* adapter = callbackNode.exchange(nullptr)) {
        adapter->Bind(nullptr);
    }
    UpdateEndpoint();
}

}  // namespace Tarn

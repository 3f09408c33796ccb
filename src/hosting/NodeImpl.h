// NodeImpl: the state behind a Tarn::Node.
//
// It binds the node's protocol endpoint, which owns everything the node does with messages, to
// the kernel node that carries them: a Nimbo::Node, or a callback node. The kernel node pointers
// are atomic: WaitAll and teardown clear them while other threads read them; every change is
// passed on to the endpoint.
#ifndef TARN_SRC_HOSTING_NODEIMPL_H_
#define TARN_SRC_HOSTING_NODEIMPL_H_

#include <atomic>
#include <memory>

#include "Nimbo/CallbackNode.h"
#include "Nimbo/Node.h"
#include "Tarn/Node.h"
#include "protocol/Endpoint.h"

namespace Tarn {

class CommandsImpl;
class PoolImpl;
template <typename Base>
class NodeAdapter;
using KernelNodeAdapter = NodeAdapter<Nimbo::Node>;
using KernelCallbackNodeAdapter = NodeAdapter<Nimbo::CallbackNode>;

class NodeImpl {
public:
    NodeImpl(PoolImpl& pool, Node& node);
    ~NodeImpl();
    NodeImpl(const NodeImpl&) = delete;
    NodeImpl& operator=(const NodeImpl&) = delete;

    // The kernel node to use: the Nimbo::Node one when set, else the callback node; or null.
    Nimbo::Node* GetKernelNode() const;

    CommandsImpl& GetCommands() const { return commands_; }
    PoolImpl& GetPool() const { return pool_; }
    Endpoint& GetEndpoint() const { return *endpoint_; }
    const std::shared_ptr<Endpoint>& ShareEndpoint() const { return endpoint_; }

    // Binds the node to its kernel node before launch, so that no message is lost.
    void Attach(KernelNodeAdapter& adapter);
    void Attach(KernelCallbackNodeAdapter& adapter);
    // Forgets the Nimbo::Node kernel node (stopped, owned by the launcher); a callback node stays.
    void DetachKernelNode();
    // Cuts the node off: no message reaches it and nothing is sent from it any more.
    void DetachAll();

    std::atomic<KernelNodeAdapter*> kernelNode{nullptr};
    std::atomic<KernelCallbackNodeAdapter*> callbackNode{nullptr};
    std::atomic<void*> userData{nullptr};

private:
    void UpdateEndpoint() { endpoint_->SetKernelNode(GetKernelNode()); }

    CommandsImpl& commands_;
    PoolImpl& pool_;
    std::shared_ptr<Endpoint> endpoint_;
};

// Library access to a Node's implementation.
class NodeInternal {
public:
    static NodeImpl& Impl(const Node& node) { return *node.impl_; }
    static Node* New(PoolImpl& pool) { return new Node(pool); }
    static void Delete(Node* node) { delete node; }
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_NODEIMPL_H_

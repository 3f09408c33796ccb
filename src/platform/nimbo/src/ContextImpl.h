// ContextImpl: the state behind a Nimbo::Context.
//
// It keeps the running nodes by name, local ones and the proxies of other processes' nodes (for
// node pools, with the round-robin position of each name), and counts the messages that are
// queued or being delivered, for WaitUntilIdle. A context made with a URL owns the Transport that
// the transport table names for the URL's scheme (TransportTable.h). Every member is safe from any
// thread. The registry lock is never held while a node's own locks are taken, nor while user code
// runs.
#ifndef NIMBO_SRC_CONTEXTIMPL_H_
#define NIMBO_SRC_CONTEXTIMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Nimbo/ContextSettings.h"
#include "Nimbo/NodePool.h"
#include "ZelUnicodeString.h"

namespace Nimbo {

class Context;
class NodeCore;
class Transport;

class ContextImpl {
public:
    // With a URL in `settings` (already resolved), the context reaches other processes through
    // the transport of the URL's scheme.
    ContextImpl(const Context& owner, const ContextSettings& settings);
    ~ContextImpl();
    ContextImpl(const ContextImpl&) = delete;
    ContextImpl& operator=(const ContextImpl&) = delete;

    const Context& GetContext() const { return owner_; }
    // True for a context made with a URL.
    bool ReachesOtherProcesses() const { return !url_.empty(); }
    // The way to other processes; null for an in-process context, and for a URL whose scheme no
    // transport serves.
    Transport* GetTransport() const { return transport_.get(); }
    // Before a launch: checks the system name and connects the transport, if any. False
    // (published) when it cannot.
    bool PrepareLaunch();

    // Running nodes, by name. A node is registered when launched and removed when it stops.
    void Register(const std::shared_ptr<NodeCore>& node);
    void Unregister(const NodeCore& node);
    // A registered node named `name`, picked as `criterion` asks, or null when none runs.
    std::shared_ptr<NodeCore> Select(const ZelUnicodeString& name, const Criterion& criterion);
    // Every registered node, proxies included, in no particular order.
    std::vector<std::shared_ptr<NodeCore>> AllNodes();
    // "in-process", or the kind of the transport the URL's scheme names.
    const std::string& GetKind() const { return kind_; }
    // Calls `call` for every registered node of this process (proxies are left out), in no
    // particular order, with no lock held: the nodes are collected first, so a node may stop or
    // another launch meanwhile.
    void ForEachLocalNode(const std::function<void(const std::shared_ptr<NodeCore>&)>& call);

    // One message more, or less, queued or being delivered.
    void BeginWork() { pending_.fetch_add(1, std::memory_order_relaxed); }
    void EndWork() {
        // Sequentially consistent with the waiter count below: either the waiter sees 0 pending,
        // or this sees the waiter and wakes it.
        if (pending_.fetch_sub(1) == 1 && idleWaiters_.load() > 0) {
            std::lock_guard<std::mutex> hold(idleMutex_);
            idle_.notify_all();
        }
    }
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

    // Hypervisors started and not yet destroyed, in the whole process.
    static std::atomic<int>& StartedHypervisors();

private:
    std::shared_ptr<NodeCore> Pick(const ZelUnicodeString& name, const Criterion& criterion);

    struct Pool {
        std::vector<std::shared_ptr<NodeCore>> nodes;  // in launch order
        std::size_t next = 0;                          // round-robin position
    };

    const Context& owner_;
    const std::string url_;
    const std::string system_;
    std::string kind_ = "in-process";
    std::unique_ptr<Transport> transport_;

    std::mutex registryMutex_;
    std::map<ZelUnicodeString, Pool> pools_;

    std::atomic<long> pending_{0};
    std::atomic<int> idleWaiters_{0};
    std::mutex idleMutex_;
    std::condition_variable idle_;
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_CONTEXTIMPL_H_

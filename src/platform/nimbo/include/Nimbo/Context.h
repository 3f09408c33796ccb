// Nimbo::Context: a registry of launched nodes.
//
// Applications usually have one; tests make as many as they like. Contexts never see each other's
// nodes: an id, a pool or an emission of one context does not reach a node of another. A Context
// must outlive every launcher, node pool and hypervisor made from it. Every operation is safe from
// any thread.
//
// A context made with a NATS URL (ContextSettings, or the environment variable NIMBO_URL) joins
// its nodes to those of every process connected to that server under the same system name; see
// ContextSettings.h. It connects when it launches its first node.
#ifndef NIMBO_CONTEXT_H_
#define NIMBO_CONTEXT_H_

#include <chrono>

namespace Nimbo {

class ContextImpl;
class ContextSettings;

class Context {
public:
    // Settings from the environment: in-process unless NIMBO_URL is set.
    Context();
    explicit Context(const ContextSettings& settings);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // True while a started hypervisor exists anywhere in the process.
    static bool HasHypervisor();

    // True when the context was made with a NATS URL: its nodes join those of other processes.
    bool ReachesOtherProcesses() const;

    // Waits until no message of this context is queued or being delivered; false when `timeout`
    // ran out first. A node that keeps sending to itself never lets its context become idle.
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

    // The kernel's own state of this context.
    ContextImpl& GetImpl() const { return *impl_; }

private:
    ContextImpl* impl_;
};

}  // namespace Nimbo

#endif  // NIMBO_CONTEXT_H_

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
//
// ListNodes and DescribeProcess show the system as this context knows it: its own nodes, the
// proxies of the nodes of every other process it has heard of, and this process itself.
#ifndef NIMBO_CONTEXT_H_
#define NIMBO_CONTEXT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/NodeId.h"
#include "ZelUnicodeString.h"

namespace Nimbo {

class ContextImpl;
class ContextSettings;

// One running node that a context knows: launched in it, or the proxy of a node of another
// process. A snapshot: the node may stop right after it was taken.
struct KnownNode {
    NodeId id;
    ZelUnicodeString name;
    // The process the node runs in, by its id among the processes of the system (the 16 hex
    // digits that NodeId::ToString prints before the dot); for a node of this process, this
    // process's ProcessInfo::id.
    std::uint64_t process = 0;
    // The node's number in its own process: what NodeId::ToString prints there.
    std::uint64_t serial = 0;
    bool local = true;
    // NodeId::GetQueuedMessages: for a node of another process, the count it last reported.
    std::size_t queued = 0;
};

// This process as a context shows it.
struct ProcessInfo {
    // The id the other processes know this one by (a NodeId of here prints it there); 0 for a
    // context that stays in-process.
    std::uint64_t id = 0;
    std::string host;  // the host name
    long pid = 0;
    // When the kernel was loaded into the process: its start, for a program linked with it.
    std::chrono::system_clock::time_point started;
    // What the context's nodes meet other processes through: "in-process" for none, else the
    // transport's kind ("nats").
    std::string kernel;
};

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

    // Every running node this context knows, its own first, then those of each other process it
    // has heard of, by process id; within a process by number. A context that reaches other
    // processes learns of them as they announce themselves, which each does at once when it
    // connects and at every heartbeat after: right after its own first launch it may know none.
    std::vector<KnownNode> ListNodes() const;
    ProcessInfo DescribeProcess() const;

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

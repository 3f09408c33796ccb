// Transport: the way the nodes of one context reach the nodes of other processes.
//
// A context made with a URL owns one, made by the factory that the transport table
// (TransportTable.h) gives for the URL's scheme; the kernel speaks to other processes through this
// interface only. A node of another process appears in the context as a proxy NodeCore
// (IsRemote): the transport makes it when it first hears of the node, registers it with
// ContextImpl::Register, and stops it (NodeCore::Stop) when the node stops or its process is
// lost, which delivers the notices that node armed here and the watches on it. What a local node
// queues for a proxy comes to Send, Arm or Subscribe; what arrives for a local node the transport
// queues with NodeCore::EnqueueFromRemote, Watch and AddSubscriber.
//
// Liveness is the transport's own: it finds out that a process is gone (it said so, or went
// silent) and stops that process's proxies.
//
// Every member is safe from any thread. The kernel calls none with a lock of its own held, and a
// transport holds none of its locks while it calls into a node.
#ifndef NIMBO_SRC_TRANSPORT_H_
#define NIMBO_SRC_TRANSPORT_H_

#include <cstdint>
#include <memory>

#include "ZelUnicodeString.h"

namespace Nimbo {

class Binary;
class Completion;
class ContextImpl;
class ContextSettings;
class NodeCore;

class Transport {
public:
    // Destroyed before the rest of its context: it halts its proxies without delivering anything
    // (every local node has finished by then).
    virtual ~Transport() = default;

    // Connects on first use; later calls return at once. False, with a published text that names
    // the URL without its credentials, when the others cannot be reached; the next call tries
    // again.
    virtual bool Start() = 0;
    // This process among the others: non-zero, and the process a proxy's GetRemoteProcess names.
    virtual std::uint64_t GetProcessId() const = 0;

    // A local node started, or finished (its proxies elsewhere stop and deliver what it armed).
    virtual void LocalLaunched(const std::shared_ptr<NodeCore>& node) = 0;
    virtual void LocalFinished(const NodeCore& node) = 0;

    // On behalf of the local `sender`, for the proxy `target`: queues `message` for the remote
    // OnBinary. `completion`, when given, is completed with that OnBinary's result, or with E_FAIL
    // when the target's process is lost or the connection drops first. E_FAIL when the message
    // cannot leave (too large, not connected).
    virtual long Send(const NodeCore& sender, const NodeCore& target, const Binary& message,
                      Completion* completion) = 0;
    // Waits for a `completion` that Send took, until the context's wait timeout; at expiry the
    // call is forgotten (its late answer changes nothing) and the result is E_FAIL.
    virtual long Await(Completion& completion) = 0;
    // Has the target's process keep `message`, to deliver to `target` as from `sender` when the
    // sender stops or this process is lost.
    virtual long Arm(const NodeCore& sender, const NodeCore& target, const Binary& message) = 0;
    // Subscribes the local `subscriber` to what the proxy `emitter` emits under `name`; returns
    // once the emitter's process answered, or E_FAIL at the context's subscribe timeout.
    virtual long Subscribe(const NodeCore& subscriber, const NodeCore& emitter,
                           const ZelUnicodeString& name) = 0;
    // Tells `process` that its `call` (given with a message that EnqueueFromRemote queued) ended
    // with `result`.
    virtual void Reply(std::uint64_t process, std::uint64_t call, long result) = 0;

    // Asks the other processes for nodes named `name`; true when one became known (registered as
    // a proxy) within a short wait.
    virtual bool Discover(const ZelUnicodeString& name) = 0;

    // Test hook: stops being alive for the others and leaves without a word, as a killed process
    // would.
    virtual void Abandon() = 0;

    // Around a local node's delivery of a message whose sender waits for the result (given with
    // EnqueueFromRemote), up to the Reply, on the node's thread: what the thread sends meanwhile
    // may be held back a little, to leave together with the reply. Nothing by default.
    virtual void HoldWrites() {}
    virtual void ReleaseWrites() {}
};

// Makes the transport of a context for its resolved settings (their URL names the others).
using TransportFactory = std::unique_ptr<Transport> (*)(ContextImpl& context,
                                                        const ContextSettings& settings);

}  // namespace Nimbo

#endif  // NIMBO_SRC_TRANSPORT_H_

// NatsTransport: the nodes of one context meeting the nodes of other processes through a NATS
// server or cluster; the transport of nats:// and tls:// URLs (Transport.h).
//
// Local nodes keep the in-process path among themselves; a node of another process appears here
// as a proxy NodeCore (IsRemote), made on first word of it and registered in the context under its
// name, so that node pools, ids, channels, watches and subscriptions treat it as any node.
// Whatever is queued for a proxy is published to its process.
//
// Subjects, under the system name S, name their sender: its identity I (the settings' identity,
// "default" unless set) and its process id P (16 hex digits):
//   S.p.<I to>.<P to>.<I from>.<P from>   what one process sends another (each process
//                                         subscribes to S.p.<I>.<P>.*.*)
//   S.all.<I from>.<P from>               announcements, heartbeats, hello, who and bye (each
//                                         process subscribes to S.all.*.*)
// A frame whose sender process differs from its subject's is refused, and a process keeps the
// identity it was first heard under. A server that lets the user of identity I publish only on
// S.p.*.*.I.* and S.all.I.* (and subscribe to S.p.I.> and S.all.>) thus makes posing as a process
// of another identity impossible: docs/nats-security.md has such a configuration. An unconfigured
// server lets any client publish anything, so any client can pose as any process. Frames are
// described in TransportFrame.h.
//
// Liveness: each process announces its nodes every kHeartbeat; a process not heard of for
// kSilenceLimit is lost, which stops its proxies here: the notices its nodes armed and the watches
// on them are delivered, as when they stop cleanly (kGone) or their process ends (kBye). Silence
// is counted only while this process runs: when its own liveness check comes more than
// kStallLimit late (the process was stopped or starved), the time it missed is not held against
// the others. A lost process that beats again is taken back at once, with new proxies; one that
// said goodbye, and a node that stopped, stay ignored (late frames may still be on their way).
//
// A wait for a remote OnBinary (SendBinaryAndWait, Subscribe) ends with the answer, or fails when
// the target's process is lost, when our connection drops, when the target's process says hello
// again after a reconnection (what we sent it meanwhile may have found no one subscribed), or at
// its deadline (the settings' wait and subscribe timeouts), after which its answer is ignored.
// In the same cases, and when the client library drops messages for us (slow consumer), the
// proxies of the processes concerned tell their watchers (the disconnect notices armed on them,
// here or by their nodes) without stopping: the calls between them end, as messages of theirs
// may have been lost.
//
// Select of a name that no known node carries asks every process (kWho) and waits up to
// kDiscoveryWait for one to announce such a node.
//
// Everything that arrives is untrusted: frames are bounds-checked, large ones are reassembled
// within fixed limits, and what is refused is published as an error with the reason. Texts about
// what arrives (refusals, lost processes, the connection's own errors) are published by a
// Reporter, off the threads that receive and beat, and at most one per kind every 10 s. A slow
// consumer signal (the client library dropped messages for us) fails the calls under way.
//
// What other processes make us keep is charged, at an estimate of its cost (its bytes plus a fixed
// overhead), to the sending process's Budget, whose limit is its share (the settings' memory
// budget B divided by kShareDivisor) and whose parent is the total, B. A frame that would go over
// either is refused (a subscription asked for with a call is answered E_FAIL); a process is known
// from the first node of it that we keep, and all it made us keep goes when it leaves (goodbye,
// silence, its nodes stopping): proxies stop, delivering the notices armed on them, and emitters
// forget their subscriptions. KeptBytes() is the total.
//
//   kind                               estimate              per process         in all
//   known process                      kProcessCost          share               B; 4096 processes
//   node proxy and its name            kProxyCost + 2 name   share; 16384 nodes  B
//   subscription of a proxy to a local 192 + 2 name          share               B
//     emitter (names up to 1024 bytes)
//   notice armed by a proxy            kNoticeCost + bytes   share               B
//   stopped node, for 30 s             kTombstoneCost        share               B
//   goodbye of a process, for 30 s     kTombstoneCost        one                 B
//   unfinished large messages          size + 128            one largest message 160 MiB
//
// Large messages are counted apart: one may be larger than B. A process never heard announcing a
// node is lost after kQuietLimit of silence, others after kSilenceLimit. Messages queued for a
// local node are its own to consume, and not counted here.
//
// Threads: what arrives is read and handled on one thread of ours (SocketLoop.h); over TLS, read
// by the client library's thread and handled on the delivery thread of each subscription. A frame
// leaves on the thread that publishes it.
//
// Locks: mutex_ guards the tables; it is never held while a node's locks are taken or user code
// runs, nor while publishing. publishMutex_ keeps the parts of one large frame together.
#ifndef NIMBO_TRANSPORTS_NATS_NATSTRANSPORT_H_
#define NIMBO_TRANSPORTS_NATS_NATSTRANSPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Budget.h"
#include "Nimbo/Binary.h"
#include "Nimbo/ContextSettings.h"
#include "Reporter.h"
#include "Transport.h"
#include "TransportFrame.h"
#include "ZelUnicodeString.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace Nimbo {

class Completion;
class ContextImpl;
class NodeCore;
class SocketLoop;

class NatsTransport final : public Transport {
public:
    // The largest message a node may send to another process, and the most bytes of unfinished
    // large messages kept at once.
    static constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
    static constexpr std::size_t kMaxReassembly = std::size_t{160} << 20;
    // A process reassembles at most one largest message's worth at once.
    static constexpr std::size_t kMaxReassemblyPerProcess =
        kMaxMessage + kFrameHeaderSize + kMaxNameLength;
    // The most processes, and nodes of one process, known at once: bounds what forged
    // announcements can make us keep.
    static constexpr std::size_t kMaxProcesses = 4096;
    static constexpr std::size_t kMaxNodesPerProcess = 16384;
    // The longest event name another process may subscribe to here (and we subscribe to there).
    static constexpr std::size_t kMaxEventNameLength = 1024;
    // Each process may make us keep at most a kShareDivisor-th of the memory budget.
    static constexpr std::size_t kShareDivisor = 8;
    // Estimates, in bytes, of what is kept for a known process, for each proxy (beyond its name,
    // kept twice) and for each node known to have stopped.
    static constexpr std::size_t kProcessCost = 512;
    static constexpr std::size_t kProxyCost = 1536;
    static constexpr std::size_t kTombstoneCost = 96;
    static constexpr std::chrono::milliseconds kHeartbeat{500};
    static constexpr std::chrono::milliseconds kSilenceLimit{3000};
    // A process known only from its nodes' messages, never from an announcement of its own, is
    // lost sooner.
    static constexpr std::chrono::milliseconds kQuietLimit{2 * kHeartbeat};
    // How long Select waits for an answer about a name it knows no node of.
    static constexpr std::chrono::milliseconds kDiscoveryWait{500};
    // The liveness check runs every kBeatPeriod; one later than that by over kStallLimit finds
    // this process stalled.
    static constexpr std::chrono::milliseconds kBeatPeriod{kHeartbeat / 2};
    static constexpr std::chrono::milliseconds kStallLimit{1000};

    NatsTransport(ContextImpl& context, const ContextSettings& settings);
    ~NatsTransport() override;
    NatsTransport(const NatsTransport&) = delete;
    NatsTransport& operator=(const NatsTransport&) = delete;

    // The factory of the transport table.
    static std::unique_ptr<Transport> Make(ContextImpl& context, const ContextSettings& settings);

    // Connects to the server on first use; see Transport::Start.
    bool Start() override;
    std::uint64_t GetProcessId() const override { return process_; }
    const std::string& GetSystemName() const { return system_; }
    // The URL with any user, password or token replaced by "***".
    const std::string& GetShownUrl() const { return shownUrl_; }
    bool IsConnected() const;
    // The bytes other processes make this one keep now, by the estimates above; at most the
    // settings' memory budget. Large messages being reassembled are counted apart.
    std::size_t KeptBytes() const { return total_->Used(); }
    std::size_t ReassemblingBytes();

    void LocalLaunched(const std::shared_ptr<NodeCore>& node) override;
    void LocalFinished(const NodeCore& node) override;

    // Send refuses a message above kMaxMessage with a published text.
    long Send(const NodeCore& sender, const NodeCore& target, const Binary& message,
              Completion* completion) override;
    long Arm(const NodeCore& sender, const NodeCore& target, const Binary& message) override;
    long Subscribe(const NodeCore& subscriber, const NodeCore& emitter,
                   const ZelUnicodeString& name) override;
    void Reply(std::uint64_t process, std::uint64_t call, long result) override;
    long Await(Completion& completion) override;

    // Asks every process for nodes named `name`; true when one became known within
    // kDiscoveryWait.
    bool Discover(const ZelUnicodeString& name) override;

    // Stops heartbeats and leaves the server without a word.
    void Abandon() override;

    // Held back: a node's sends (without a wait) and replies, up to SocketLoop::kHoldLimit.
    void HoldWrites() override;
    void ReleaseWrites() override;

private:
    struct Process {
        std::string identity;  // the one it was first heard under
        std::string subject;   // where to publish what is for it
        std::chrono::steady_clock::time_point lastSeen;
        std::map<std::uint64_t, std::shared_ptr<NodeCore>> nodes;             // by serial there
        std::map<std::uint64_t, std::chrono::steady_clock::time_point> born;  // proxies made
        // Its nodes known to have stopped, so that a late announcement does not bring them back.
        std::map<std::uint64_t, std::chrono::steady_clock::time_point> stopped;
        std::shared_ptr<Budget> budget;  // what it makes us keep, here and in local nodes
        std::size_t kept = 0;            // of which the tables above
        bool announced = false;          // an announcement of its own listed a node
    };
    // A process that said goodbye: its nodes up to `lastSerial` stay ignored.
    struct Departed {
        std::chrono::steady_clock::time_point at;
        std::uint64_t lastSerial = 0;
    };
    struct Pending {
        std::uint64_t process;
        Completion* completion;
    };
    struct Partial {
        std::string bytes;
        std::size_t total = 0;
        std::chrono::steady_clock::time_point touched;
    };
    // The known process `process`, made when new and within the limits; null (with the reason)
    // when not. With mutex_ held.
    Process* Known(std::uint64_t process, const std::string& identity, std::string* refused);
    // Takes `bytes` from `process`'s budget; false, with the reason, when over it.
    bool Charge(Process& process, std::uint64_t id, std::size_t bytes, std::string* refused);
    using Partials = std::map<std::pair<std::uint64_t, std::uint64_t>, Partial>;  // by sender, call
    // Drops an unfinished large message, with mutex_ held.
    Partials::iterator DropPartial(Partials::iterator it);

    // What one subscription's handler keeps of the messages it handled. They are freed a batch at
    // a time: the client library hands every freed message to a collector thread of its own, and
    // wakes it for each one that finds it idle, which costs more than the message. Made with its
    // subscription; deleted with what it kept when the subscription reports its end, or, read by
    // the loop, once the loop stopped.
    struct Inbox {
        static constexpr std::size_t kMessages = 64;
        static constexpr std::size_t kBytes = std::size_t{256} << 10;
        explicit Inbox(NatsTransport& owner) : transport(owner) { handled.reserve(kMessages); }
        // Keeps `msg`, freeing what is kept once it reaches kMessages or kBytes.
        void Keep(__natsMsg* msg);
        void Free();
        NatsTransport& transport;
        std::vector<__natsMsg*> handled;
        std::size_t bytes = 0;
    };

    static void OnMessage(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
    // On the loop's thread: handles what the subscriptions hold.
    void Drain();
    static void OnDisconnected(__natsConnection*, void* closure);
    static void OnReconnected(__natsConnection*, void* closure);
    static void OnClosed(__natsConnection*, void* closure);
    static void OnSubscriptionDone(void* closure);
    static void OnAsyncError(__natsConnection*, __natsSubscription*, int status, void* closure);

    // Who sent a message, as its subject says.
    struct Sender {
        std::string identity;
        bool direct = false;  // on this process's own subject, not everyone's
    };

    void Receive(const char* subject, const char* data, std::size_t size);
    // The sender named by `subject`, one of ours; false for any other subject.
    bool ParseSender(const std::string& subject, Sender& from, std::uint64_t& process) const;
    void Handle(const Frame& frame, const std::string& subject, const Sender& from);
    void Refuse(const std::string& subject, std::size_t size, const std::string& reason);
    void Publish(const std::string& subject, const std::string& frame);
    // One NATS message, sent at once (or held, when `hold` and the thread holds its writes);
    // false when it could not be.
    bool PublishMessage(const std::string& subject, const char* data, std::size_t size,
                        bool hold = false);
    // Publishes `frame` (split in parts when too large); false when not connected.
    bool PublishFrame(const std::string& subject, const std::string& frame, bool hold = false);
    // Tells the sender of `call` on `subject` its result; Reply, for a sender known by its id.
    void ReplyOn(const std::string& subject, std::uint64_t call, long result);
    // The subject of what is for `process` of `identity`.
    std::string SubjectOf(const std::string& identity, std::uint64_t process) const;
    // The subject of what is for the known `process`; empty when it is not known (any more).
    std::string DirectSubject(std::uint64_t process);
    Frame Header(FrameKind kind, const NodeCore* sender) const;
    std::string AnnounceFrame();

    // The proxy of node `serial` of `process`, made (and registered) when new and not known to
    // have stopped; null for a stopped one, and for one over the limits (with the reason). With
    // the budget that `process` is charged to.
    std::shared_ptr<NodeCore> ProxyFor(std::uint64_t process, const std::string& identity,
                                       std::uint64_t serial, const std::string& name,
                                       std::string* refused = nullptr,
                                       std::shared_ptr<Budget>* charge = nullptr);
    std::shared_ptr<NodeCore> LocalNode(std::uint64_t serial);
    void NodeGone(std::uint64_t process, std::uint64_t serial);
    void ProcessLost(std::uint64_t process, const char* why);
    void Announced(const Frame& frame, const Sender& from);
    void FailPending(std::uint64_t process);  // 0: all
    // Messages to or from `process` (0: any) may have been lost: the waits on it fail, and its
    // proxies tell their watchers, as their stop would, while they go on running.
    void Interrupted(std::uint64_t process);
    // Waits for the pending call of `completion` up to `timeout`, then forgets it (E_FAIL).
    long AwaitFor(Completion& completion, std::chrono::milliseconds timeout);
    void Beat();

    ContextImpl& context_;
    const ContextSettings settings_;
    const std::string system_;
    const std::string shownUrl_;
    const std::uint64_t process_;
    const std::string identity_;
    const std::string directPrefix_;  // S.p.<identity>.<process>. : what is for this process
    const std::string allPrefix_;     // S.all.
    const std::string allSubject_;    // S.all.<identity>.<process> : what this process tells all
    const std::chrono::milliseconds waitTimeout_;
    const std::chrono::milliseconds subscribeTimeout_;

    std::mutex startMutex_;  // one Start at a time
    __natsConnection* connection_ = nullptr;
    __natsSubscription* direct_ = nullptr;
    __natsSubscription* all_ = nullptr;
    // Reads the connection and drains the subscriptions, theirs the inboxes; none over TLS, where
    // the client library's threads read and deliver to OnMessage (SocketLoop.h).
    std::unique_ptr<SocketLoop> loop_;
    std::unique_ptr<Inbox> directInbox_;
    std::unique_ptr<Inbox> allInbox_;
    std::size_t maxPayload_ = 0;
    std::atomic<bool> started_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> reconnections_{0};

    std::mutex doneMutex_;
    std::condition_variable done_;
    int subscriptionsDone_ = 0;
    bool closed_ = false;

    std::mutex publishMutex_;

    std::mutex mutex_;
    std::condition_variable discovered_;
    std::map<std::uint64_t, Process> processes_;
    std::map<std::uint64_t, std::weak_ptr<NodeCore>> locals_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextCall_ = 0;
    Partials partials_;
    std::size_t partialBytes_ = 0;
    std::map<std::uint64_t, std::size_t> partialBytesBy_;  // by sender, while it has some
    // Processes that said goodbye, each charged kTombstoneCost to the total for kTombstoneLife.
    std::map<std::uint64_t, Departed> departed_;
    // The settings' memory budget: the parent of every process's budget.
    const std::shared_ptr<Budget> total_;
    std::chrono::steady_clock::time_point heardSince_;  // liveness counts from here

    std::mutex beatMutex_;
    std::condition_variable beat_;
    bool stopBeat_ = false;
    unsigned beats_ = 0;  // the beating thread's own, with lastBeat_
    std::chrono::steady_clock::time_point lastBeat_;
    std::thread beater_;

    // Last: destroyed first, after the destructor has stopped every thread that reports.
    Reporter reporter_;
};

}  // namespace Nimbo

#endif  // NIMBO_TRANSPORTS_NATS_NATSTRANSPORT_H_

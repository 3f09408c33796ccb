// NodeCore: the kernel's state of one node: its identity, its mailbox and delivery thread, the
// disconnect notices it armed and the nodes subscribed to what it emits.
//
// A NodeCore is shared between the Node that made it, its context's registry while it runs, and
// every NodeId and Channel that names it, so ids and channels stay safe after the node is gone; a
// stopped core only refuses. The user's Node is reached through a plain pointer, and only by the
// delivery thread (or an inline delivery on it), which has ended before the Node is destroyed.
//
// A node of another process is represented by a proxy NodeCore (IsRemote): running from its
// making until its transport learns that it stopped, with no Node, thread or queue of its own;
// whatever is queued for it is handed to the context's transport.
//
// Life: idle (constructed) -> running (launched) -> stopped. Stopping is done in two halves so a
// launcher can first halt all its nodes, releasing any that wait on each other, and then finish
// them one by one.
//
// What another process makes a node keep (a notice armed on a proxy, the subscription of a proxy
// to a local emitter) may be charged to that process's Budget, and is given back when dropped.
// An emitter forgets a subscriber, name and all, when either of them finishes.
//
// Locks: mailMutex_ guards the queue and every state change; linksMutex_ guards notices,
// subscribers and subscriptions; joinMutex_ serialises joining the thread. At most one of them is
// held at a time, the context's locks are taken only with none held, and none is held while user
// code runs.
#ifndef NIMBO_SRC_NODECORE_H_
#define NIMBO_SRC_NODECORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Budget.h"
#include "Nimbo/Binary.h"
#include "Nimbo/NodeSettings.h"
#include "ZelUnicodeString.h"

namespace Nimbo {

class ContextImpl;
class LauncherState;
class Node;

// One SendBinaryAndWait caller waiting for its message to be delivered. It lives on the caller's
// stack; the delivery thread completes it exactly once. A wait with a deadline that gives up must
// first make sure that nobody will complete it (a transport forgets the call), or else wait for
// the completion already under way.
class Completion {
public:
    explicit Completion(std::chrono::microseconds spin) : spin_(spin) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    void Complete(long result);
    // Polls for spin_, then sleeps until completed; returns the result.
    long Wait();
    // As Wait, until `deadline`: true, with `result`, when completed by then.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, long& result);

    // The transport's number for the call this completion waits on, for it to forget the call.
    void SetCall(std::uint64_t call) { call_ = call; }
    std::uint64_t GetCall() const { return call_; }

private:
    const std::chrono::microseconds spin_;
    std::uint64_t call_ = 0;
    std::atomic<bool> done_{false};
    long result_ = 0;
    bool sleeping_ = false;
    // Complete() finishes under the lock and Wait() always takes it last, so the completing thread
    // never touches a Completion whose caller has moved on.
    std::mutex mutex_;
    std::condition_variable wake_;
};

class NodeCore : public std::enable_shared_from_this<NodeCore> {
public:
    NodeCore(Node& node, const ZelUnicodeString& name, const NodeSettings& settings, bool callback);
    // The proxy of node `serial` of the process `process`, running in `context`.
    NodeCore(ContextImpl& context, const ZelUnicodeString& name, std::uint64_t process,
             std::uint64_t serial);
    ~NodeCore();
    NodeCore(const NodeCore&) = delete;
    NodeCore& operator=(const NodeCore&) = delete;

    std::uint64_t GetSerial() const { return serial_; }
    const ZelUnicodeString& GetName() const { return name_; }
    bool IsCallback() const { return callback_; }
    bool IsRunning() const { return state_.load(std::memory_order_acquire) == kRunning; }
    // True once the node stopped and its notices went out.
    bool IsFinished() const { return finished_.load(std::memory_order_acquire); }
    ContextImpl* GetContext() const { return context_.load(std::memory_order_acquire); }
    std::size_t QueuedCount() const { return queued_.load(std::memory_order_relaxed); }
    // The highest serial given so far in this process.
    static std::uint64_t LastSerial();

    bool IsRemote() const { return remoteProcess_ != 0; }
    std::uint64_t GetRemoteProcess() const { return remoteProcess_; }
    std::uint64_t GetRemoteSerial() const { return remoteSerial_; }
    // What the remote node last reported as queued, for least-loaded selection.
    void SetRemoteQueued(std::size_t queued) {
        if (IsRemote()) queued_.store(queued, std::memory_order_relaxed);
    }

    // Runs `call` on the user's Node from a thread that is not its delivery thread (a hypervisor
    // telling it about a console), while the node runs: stopping the node waits for the call to
    // return, unless the call itself stops it. False, without calling, for a proxy and for a node
    // that is not running. The call may run while OnBinary runs on the delivery thread.
    bool Visit(const std::function<void(Node&)>& call);

    // idle -> running: registers the node and starts its delivery thread. False when the node was
    // not idle or the thread could not start (the node is then idle again).
    bool Launch(ContextImpl& context, std::shared_ptr<LauncherState> launcher);

    // Sending, on behalf of this node. Each fails with E_FAIL when this node is not running or
    // the target is null, of another context, or not running.
    long Send(const std::shared_ptr<NodeCore>& target, const Binary& message);
    long SendAndWait(const std::shared_ptr<NodeCore>& target, const Binary& message);
    long ArmNotice(const std::shared_ptr<NodeCore>& target, const Binary& message);
    // Asks `target` to queue `message` for this node, as sent by `target`, when it finishes;
    // `charge`, when given, pays kNoticeCost plus the message's size while `target` keeps it, and
    // the watch fails when it cannot.
    long Watch(const std::shared_ptr<NodeCore>& target, const Binary& message,
               const std::shared_ptr<Budget>& charge = nullptr);
    long Emit(const ZelUnicodeString& name, const Binary& message);
    // Subscribes this node to `name` on `emitter`.
    long SubscribeTo(const std::shared_ptr<NodeCore>& emitter, const ZelUnicodeString& name);
    // Adds `subscriber` to what this node emits under `name`; `charge`, when given, pays
    // SubscriptionCost(name) while the subscription is kept, and it fails when it cannot.
    long AddSubscriber(const ZelUnicodeString& name, const std::shared_ptr<NodeCore>& subscriber,
                       const std::shared_ptr<Budget>& charge = nullptr);

    // How many event names others subscribed to on this node, for tests.
    std::size_t CountSubscribedNames();

    // Estimates, in bytes, of what a kept notice and a kept subscription cost beyond their bytes.
    static constexpr std::size_t kNoticeCost = 96;
    static constexpr std::size_t kSubscriptionOverhead = 192;
    // The name is kept twice: by the emitter and by the subscriber, which tells it when it goes.
    static std::size_t SubscriptionCost(const ZelUnicodeString& name) {
        return kSubscriptionOverhead + 2 * name.str().size();
    }

    // For a running proxy whose messages to or from its process may have been lost (a broken
    // connection): tells its watchers as its stop would, from it, and keeps them, since it still
    // runs. Nothing for a local node.
    void Interrupt();

    // Stopping, first half: from now on nothing is queued or taken from the queue; queued
    // messages are dropped and their waiting senders released. False when the node was already
    // stopped (or never launched).
    bool Halt();
    // Second half: waits for the delivery in progress (unless called on the delivery thread
    // itself), sends the armed disconnect notices and tells the launcher.
    void Finish();
    long Stop() {
        Halt();
        Finish();
        return 0;
    }

    // Queues a message from `sender`; `completion`, when given, is completed with OnBinary's
    // result or with E_FAIL when the message is dropped.
    long Enqueue(const Binary& message, std::shared_ptr<NodeCore> sender, Completion* completion);
    // Queues a message that arrived from the proxy `sender`; a non-zero `call` is answered to
    // `process` with OnBinary's result, or E_FAIL when the message is dropped.
    long EnqueueFromRemote(const Binary& message, std::shared_ptr<NodeCore> sender,
                           std::uint64_t process, std::uint64_t call);

private:
    enum State : int { kIdle, kRunning, kStopped };

    // A notice to deliver to `node` when this one finishes, and who pays for keeping it.
    struct Link {
        std::weak_ptr<NodeCore> node;
        Binary message;
        std::shared_ptr<Budget> charge;
    };
    struct Subscriber {
        std::weak_ptr<NodeCore> node;
        std::shared_ptr<Budget> charge;
    };
    using Subscribers = std::map<ZelUnicodeString, std::vector<Subscriber>>;

    struct Envelope {
        Binary message;
        std::shared_ptr<NodeCore> sender;
        Completion* completion = nullptr;
        std::uint64_t replyProcess = 0;  // with replyCall: a remote sender waits for the result
        std::uint64_t replyCall = 0;
    };

    bool CanSendTo(const std::shared_ptr<NodeCore>& target) const;
    // Subscriber side: remembers that `emitter` keeps this node under `name`; false when this node
    // no longer runs (it will not tell the emitter when it finishes).
    bool Remember(const std::shared_ptr<NodeCore>& emitter, const ZelUnicodeString& name);
    // Emitter side: forgets `subscriber` (and subscribers gone) under `name`.
    void Forget(const ZelUnicodeString& name, const NodeCore* subscriber);
    // Gives back the charges of links and subscribers being dropped.
    static void Release(const std::vector<Link>& links);
    static void Release(const Subscribers& subscribers);
    // Finishing: the emitters that keep this node forget it; the subscribers it kept are dropped.
    void DropLinks();
    // Empties the notices this node armed and its watchers, and gives them.
    std::vector<Link> TakeLinks();
    // Queues each link's message for its node, as sent by this one.
    void Tell(const std::vector<Link>& links);
    long Push(Envelope envelope);
    // Tells a remote sender waiting on `envelope` how its message ended.
    void Settle(const Envelope& envelope, long result);
    void Run(std::shared_ptr<NodeCore> self);
    void SpinUntilMail() const;
    // Calls the user's OnBinary with a channel back to `sender`; catches what it throws.
    long Deliver(const std::shared_ptr<NodeCore>& self, const Binary& message,
                 std::shared_ptr<NodeCore> sender);

    const std::uint64_t serial_;
    const ZelUnicodeString name_;
    const bool callback_;
    const std::chrono::microseconds spin_;
    Node* const node_;  // null for a proxy
    const std::uint64_t remoteProcess_ = 0;
    const std::uint64_t remoteSerial_ = 0;

    std::atomic<int> state_{kIdle};
    std::atomic<bool> finished_{false};
    std::atomic<ContextImpl*> context_{nullptr};
    std::shared_ptr<LauncherState> launcher_;  // set at launch, before the thread starts

    std::mutex mailMutex_;
    std::condition_variable mail_;
    std::deque<Envelope> queue_;
    bool sleeping_ = false;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
    // Threads inside Visit, one entry per call; Finish waits until only its own remain.
    std::vector<std::thread::id> visitors_;
    std::condition_variable visitorsLeft_;

    std::mutex joinMutex_;
    std::thread thread_;

    std::mutex linksMutex_;
    std::vector<Link> notices_;
    // Nodes to tell when this one finishes, each with what it asked to receive.
    std::vector<Link> watchers_;
    Subscribers subscribers_;
    // The local emitters this node subscribed to, and under which name.
    std::vector<std::pair<std::weak_ptr<NodeCore>, ZelUnicodeString>> subscriptions_;
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_NODECORE_H_

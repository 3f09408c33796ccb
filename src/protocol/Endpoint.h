// Endpoint: everything one node does with protocol messages.
//
// It is the node's incoming-message entry (OnIncoming, called on the kernel's delivery thread for
// every message) and owns what that entry and the application's calls share: the pending requests
// of the node's own calls, its subscriptions, the live calls it serves per channel, the reply
// header, the guids of calls it ended, and the notices it armed. Every call it makes ends with
// one outcome (CallCompletion); every call it serves ends with a revoke that carries the call's
// outcome when it is not ok. The commands it serves are
// reached through a CommandHost, which finds what serves a call when the call is created; the
// live call keeps it for the call's later messages. The kernel node it speaks through is set by
// its owner and cleared when the node is cut off. It counts the calls it serves (Statistics): a
// call finds its row once, when its instance is made, and keeps it.
//
// Thread safety: every operation may be called from any thread. `lock_` guards the tables; it is
// never held while user code or the host runs, nor while the kernel is called.
//
// Lifetime: the hosting node owns its endpoint through a shared_ptr; request handles keep a
// weak_ptr, so a handle that outlives its node (or the whole Commands) finds it gone and fails
// instead of touching freed state.
#ifndef TARN_SRC_PROTOCOL_ENDPOINT_H_
#define TARN_SRC_PROTOCOL_ENDPOINT_H_

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "Nimbo/Binary.h"
#include "Nimbo/Channel.h"
#include "Nimbo/NodeId.h"
#include "Tarn/Channel.h"
#include "Tarn/Parameters.h"
#include "declarations/CommandCallKey.h"
#include "protocol/CallCompletion.h"
#include "protocol/CommandHost.h"
#include "protocol/DeadlineTimer.h"
#include "protocol/ProtocolCodec.h"
#include "protocol/ResponseHandler.h"
#include "protocol/Statistics.h"

namespace Nimbo {
class Criterion;
class Node;
}  // namespace Nimbo

namespace Tarn {

class Message;
class Node;
class TypesImpl;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // How many ended guids a channel remembers, to refuse late phases of calls it has ended.
    static constexpr std::size_t kEndedGuidsPerChannel = 4096;
    // How many calls ended by their caller's disconnection are remembered.
    static constexpr std::size_t kDisconnectedGuids = 4096;

    Endpoint(const TypesImpl& types, Node& node, CommandHost& host);
    // Ends the calls still waiting for their outcome: the node that made them is gone.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The kernel node messages go out through; null cuts the endpoint off (it then refuses
    // incoming messages and every send fails).
    void SetKernelNode(Nimbo::Node* kernel) { kernel_.store(kernel, std::memory_order_release); }
    Nimbo::Node* GetKernelNode() const { return kernel_.load(std::memory_order_acquire); }
    const TypesImpl& GetTypes() const { return types_; }

    // --- Incoming messages (on the kernel's delivery thread) ------------------------------------
    long OnIncoming(const Nimbo::Binary& bytes, Nimbo::Channel& channel);

    // --- Requests of this node ------------------------------------------------------------------
    // Registers the handler and the completion of a request's guid (an existing one stays) and
    // makes sure this node hears when `target` goes away. Fails when it cannot.
    long AddPending(const ZelUnicodeString& guid, const ZelUnicodeString& command, int version,
                    const Nimbo::NodeId& target, std::shared_ptr<const ResponseHandler> handler,
                    const CallCompletionPtr& completion);
    std::size_t PendingCount() const;
    // Ends the call of `guid` with `outcome`, when `completion` is still its completion: nothing
    // more of it is delivered. With `abandon`, the serving node is told to drop the call unless
    // its end phase has left already.
    void EndRequest(const ZelUnicodeString& guid, const CallCompletionPtr& completion,
                    const Outcome& outcome, bool abandon);
    // Ends the call with "deadline exceeded" (and abandons it) at its completion's deadline.
    void WatchDeadline(const ZelUnicodeString& guid, const CallCompletionPtr& completion);
    // True on this node's delivery thread, inside the delivery of a message: a wait there for an
    // answer to this node would never end.
    bool IsDeliveryThread() const;

    // --- Calls this node serves
    // ------------------------------------------------------------------- The live calls, one key
    // per command instance, for people watching the node.
    std::vector<CommandCallKey> LiveCalls() const;
    // The counts of the calls this node served, per command version (Statistics).
    std::vector<CommandStatistics> GetStatistics() const { return statistics_->Snapshot(); }

    // --- Events and selection -------------------------------------------------------------------
    long Emit(const ZelUnicodeString& name, const Parameters& parameters) const;
    long Emit(const ZelUnicodeString& name, const Message& message) const;
    long Subscribe(const Nimbo::NodeId& source, const ZelUnicodeString& name,
                   ResponseHandler handler);
    // A live node of the pool, with a disconnect notice armed to it (once per target).
    long Select(const ZelUnicodeString& poolName, Nimbo::NodeId& id,
                const Nimbo::Criterion* criterion);
    long SelectMyself(Nimbo::NodeId& id);

private:
    // A call this node serves: its key, what serves it as the host found it at creation, and
    // the Channel its callbacks are given, made with the call and brought up to date (kernel
    // channel and reply identity) by each of its messages.
    struct LiveCall {
        LiveCall(const ZelUnicodeString& name, int version, const ZelUnicodeString& guid,
                 const Nimbo::Channel& kernel,
                 std::shared_ptr<const Protocol::ReplyIdentity> identity, const TypesImpl& types);

        CommandCallKey key;
        ServedCommand served;
        Channel channel;
        // The first failure of a callback; the call goes on, and its revoke reports it.
        Outcome failure;
        // When the caller's deadline passes, on this node's clock; the timer then has the node
        // drop the call.
        bool hasDeadline = false;
        std::chrono::steady_clock::time_point deadline;
        DeadlineTimer::Ticket ticket = 0;
        // The call's row of the node's statistics, or null when it counts nowhere; then when its
        // first message was read, and when its last phase was done.
        StatisticsRow* row = nullptr;
        std::chrono::steady_clock::time_point firstSeen, lastSeen;
    };
    // The live calls of one channel, in creation order. Only the delivery thread adds or removes
    // calls, so it uses one it found without the lock; list nodes never move.
    using ChannelCalls = std::list<LiveCall>;

    struct Pending {
        std::shared_ptr<const ResponseHandler> handler;
        CallCompletionPtr completion;
        ZelUnicodeString command;
        int version = 0;
        Nimbo::NodeId target;
    };
    // The guids of the calls a channel ended, oldest first, bounded. They are kept as hashes:
    // a collision could only refuse a later call of the same sender, and a hash costs no text.
    struct EndedGuids {
        std::deque<std::size_t> order;
        std::unordered_set<std::size_t> guids;
        // Remembers `guid`, forgetting the oldest beyond `limit`.
        void Add(std::size_t guid, std::size_t limit) {
            if (!guids.insert(guid).second) return;
            order.push_back(guid);
            if (order.size() > limit) {
                guids.erase(order.front());
                order.pop_front();
            }
        }
    };

    // The bag a phase received without parameters is handed, for one message: the node's own,
    // emptied afterwards, unless it is lent already (a callback made its node serve another
    // message at once, on the delivery thread, which alone uses it).
    class EmptyPhase {
    public:
        explicit EmptyPhase(Endpoint& owner) : owner_(owner) {}
        ~EmptyPhase();
        EmptyPhase(const EmptyPhase&) = delete;
        EmptyPhase& operator=(const EmptyPhase&) = delete;
        Parameters& Get();

    private:
        Endpoint& owner_;
        Parameters* bag_ = nullptr;
        std::optional<Parameters> own_;
    };

    // `size`: the bytes of the request message.
    long HandleRequest(const Protocol::RequestHeader& header, Nimbo::Channel& kernelChannel,
                       std::size_t size);
    // Records the request in the reply header and returns the identity its answers carry. Called
    // with the lock held.
    std::shared_ptr<const Protocol::ReplyIdentity> IdentifyLocked(
        const Protocol::RequestHeader& header);
    // The live call of the request on `channel`, or null. Called with the lock held.
    LiveCall* FindLiveLocked(const Nimbo::ChannelId& channel,
                             const Protocol::RequestHeader& header);
    // Deletes the instance of `call`, forgets the call and answers the revoke, with `outcome`, on
    // its channel.
    long Delete(LiveCall& call, const Outcome& outcome);
    // Forgets `call` and answers its revoke, with `outcome`; nothing is deleted.
    void Revoke(LiveCall& call, const Outcome& outcome);
    // Sends `call`'s caller a revoke with `outcome`, the call being out of the live calls.
    void SendRevoke(const LiveCall& call, const Outcome& outcome);
    // Counts the call, begun by a message of `size` bytes, in the row of its command version when
    // the node serves it (`served`), else in the unknown calls' row.
    void StartCounting(LiveCall& call, bool served, std::size_t size);
    // Counts the time since the call's last phase (or its message) as the time of `phase`.
    void CountPhase(LiveCall& call, Protocol::Phase phase);
    // Takes the deadline a request carries; false when it has passed already.
    bool TakeDeadline(LiveCall& call, long long timeout);
    // Has the delivery thread drop the calls whose deadline passed (once until it has).
    void PostExpire();
    long HandleExpire(const Nimbo::Channel& channel);
    long HandleDisconnect(const Nimbo::Channel& channel);
    // Ends, as a revoke would, the pending requests whose serving node has stopped, and those
    // sent to the peer of `interrupted` (when given) while it runs: messages between the two
    // may have been lost.
    void EndOrphanedRequests(const Nimbo::Channel* interrupted);
    // An answer or revoke counts only from the node the request went to.
    long ReceiveAnswer(const Protocol::IncomingMessage& message, const Nimbo::Channel& channel);
    // Publishes that `what` ("An answer", "A revoke") for `guid` came from a stranger; E_FAIL.
    long Refuse(const ZelUnicodeString& guid, const char* what) const;
    long ReceiveEmission(const ZelUnicodeString& name, const Parameters& message);
    // Arms `target`'s disconnect notice once; false when the kernel refuses.
    bool ArmNoticeOnce(Nimbo::Node& kernel, const Nimbo::NodeId& target);
    // Drops a deleted call from the live calls and remembers its guid as ended.
    void Forget(const LiveCall& call);
    // Hands the monitor line `before` name `middle` guid ">" to the kernel, when it has a node.
    void Log(const ZelUnicodeString& before, const LiveCall& call, const char* middle,
             long code) const;

    const TypesImpl& types_;
    Node& node_;
    CommandHost& host_;
    std::atomic<Nimbo::Node*> kernel_{nullptr};
    // Used on the delivery thread only: the reader of incoming messages and the bag of phases
    // without parameters, each lent to one message at a time (a message served while one is
    // lent, from a callback on the same thread, gets its own).
    Protocol::IncomingMessage incoming_;
    bool incomingLent_ = false;
    Parameters emptyPhase_;
    bool emptyPhaseLent_ = false;
    std::atomic<bool> expirePosted_{false};
    // Shared with the channels of the calls counted, which count their answers.
    const std::shared_ptr<Statistics> statistics_;

    mutable std::mutex lock_;
    // Shared with the channels of the requests it identified; replaced, never changed, when a
    // request changes it.
    std::shared_ptr<const Protocol::ReplyIdentity> replyHeader_;
    std::map<ZelUnicodeString, Pending> pending_;
    std::map<ZelUnicodeString, std::shared_ptr<const ResponseHandler>> subscriptions_;
    // A channel's entry stays once made (it is dropped with the channel's ended guids).
    std::map<Nimbo::ChannelId, ChannelCalls> liveCalls_;
    std::map<Nimbo::ChannelId, EndedGuids> endedGuids_;
    // Calls ended because their caller was taken for gone, whatever their channel: a caller that
    // comes back (on a new channel) cannot resume them on a fresh instance.
    EndedGuids disconnectedGuids_;
    std::set<Nimbo::NodeId> noticesArmed_;  // targets told when this node goes
    std::set<Nimbo::NodeId> watched_;       // targets whose going this node hears of
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_ENDPOINT_H_

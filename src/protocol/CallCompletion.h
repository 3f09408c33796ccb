// CallCompletion: the end of one call of this node, shared by its request handle and the node.
//
// The node completes it once: when the serving node revokes the call (with the outcome the revoke
// carries), when the serving node goes away, when the deadline passes, or when the caller abandons
// the call. Whoever completes it first decides the outcome; later completions change nothing.
// Completion callbacks run once, on the thread that completes, with no lock held; one added after
// the end runs at once on the caller's thread. Waiters wake, and the call counts as complete,
// once the callbacks have run: what a waiter frees next is no longer theirs.
//
// The handle reads `Ended` before each send: a call that has ended sends nothing more.
#ifndef TARN_SRC_PROTOCOL_CALLCOMPLETION_H_
#define TARN_SRC_PROTOCOL_CALLCOMPLETION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Tarn/Outcome.h"
#include "protocol/DeadlineTimer.h"

namespace Tarn {

class CallCompletion {
public:
    using Callback = std::function<void(const Outcome&)>;

    // True from the moment the outcome is decided (the handle then sends nothing more).
    bool Ended() const { return ended_.load(std::memory_order_acquire); }
    // True once the outcome is decided and the callbacks have run.
    bool Settled() const;
    // Ends the call with `outcome`; false when it had ended already.
    bool Complete(const Outcome& outcome);
    void OnCompletion(Callback callback);
    // True, with the outcome, once the call has ended; false when `timeout` ran out first.
    bool Wait(std::chrono::milliseconds timeout, Outcome* outcome) const;
    // The outcome; ok while the call goes on.
    Outcome Get() const;
    // The timer task of the deadline: a new one replaces the last, and the end cancels it.
    void SetTicket(DeadlineTimer::Ticket ticket);

    // Set once a message carrying the end phase has left: the serving node will end the call by
    // itself, so there is nothing to abandon.
    std::atomic<bool> endSent{false};
    // The call's deadline, when it has one (set before its first message leaves).
    bool hasDeadline = false;
    std::chrono::steady_clock::time_point deadline;

private:
    std::atomic<bool> ended_{false};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool done_ = false;     // guarded by lock_; set with ended_
    bool settled_ = false;  // guarded by lock_; the callbacks have run
    Outcome outcome_;
    std::vector<Callback> callbacks_;
    DeadlineTimer::Ticket ticket_ = 0;
};

using CallCompletionPtr = std::shared_ptr<CallCompletion>;

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_CALLCOMPLETION_H_

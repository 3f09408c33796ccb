/*
 * Decides a call's outcome once, under the lock. It then cancels the deadline ticket, runs the
 * gathered callbacks and only after that marks the call settled and wakes the waiters. Ended
 * becomes true as soon as the outcome is set, while Settled, and therefore Wait, become true only
 * after the callbacks have run.
 */
#include "protocol/CallCompletion.h"

#include "Nimbo/ResultCodes.h"

namespace Tarn {

bool CallCompletion::Complete(const Outcome& outcome) {
    std::vector<Callback> callbacks;
    DeadlineTimer::Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only the first completion gets past here. The callbacks and the ticket are taken out
        // under the lock so that the code below can use them with the lock free.
        if (done_) return false;
        done_ = true;
        outcome_ = outcome;
        ended_.store(true, std::memory_order_release);
        callbacks.swap(callbacks_);
        std::swap(ticket, ticket_);
    }
    DeadlineTimer::Instance().Cancel(ticket);
    // Since lock_ is free here, a callback may call Get or OnCompletion on this object.
    // OnCompletion then runs the new callback at once, because done_ is already set.
    for (Callback& callback : callbacks) callback(outcome);
    {
        std::lock_guard<std::mutex> hold(lock_);
        settled_ = true;
    }
    changed_.notify_all();
    return true;
}

bool CallCompletion::Settled() const {
    std::lock_guard<std::mutex> hold(lock_);
    return settled_;
}

void CallCompletion::OnCompletion(Callback callback) {
    if (!callback) return;
    Outcome outcome;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Before the end the callback is only queued. After the end it runs outside the lock with
        // a copy of the outcome.
        if (!done_) {
            callbacks_.push_back(std::move(callback));
            return;
        }
        outcome = outcome_;
    }
    callback(outcome);
}

bool CallCompletion::Wait(std::chrono::milliseconds timeout, Outcome* outcome) const {
    std::unique_lock<std::mutex> hold(lock_);
    auto done = [this] { return settled_; };
    // A wait of a year or more is a wait without end (and would overflow the clock).
    if (timeout >= std::chrono::hours(24 * 365)) {
        changed_.wait(hold, done);
    } else if (!changed_.wait_for(hold, timeout, done)) {
        return false;
    }
    if (outcome != nullptr) *outcome = outcome_;
    return true;
}

void CallCompletion::SetTicket(DeadlineTimer::Ticket ticket) {
    DeadlineTimer::Ticket replaced = ticket;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Once the call has ended, the new ticket is not kept but cancelled straight away, so no
        // deadline task outlives the call.
        if (!done_) std::swap(replaced, ticket_);
    }
    DeadlineTimer::Instance().Cancel(replaced);
}

Outcome CallCompletion::Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return outcome_;
}

}  // namespace Tarn

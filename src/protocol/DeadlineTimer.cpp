/*
 * Keeps one process-wide timer. Schedule files each task under a fresh ticket in a
 * deadline-ordered multimap, and in a ticket map that holds the task with its multimap position,
 * so Cancel can erase both directly. Run sleeps until the earliest deadline, takes that task out
 * of both maps, and calls it with the lock released.
 */
#include "protocol/DeadlineTimer.h"

namespace Tarn {

DeadlineTimer& DeadlineTimer::Instance() {
    static DeadlineTimer timer;
    return timer;
}

DeadlineTimer::~DeadlineTimer() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        order_.clear();
        tasks_.clear();
    }
    changed_.notify_all();
    if (!thread_.joinable()) return;
    // A task that ends the process runs on the timer's own thread, which cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

DeadlineTimer::Ticket DeadlineTimer::Schedule(Clock::time_point when, Task task) {
    Ticket ticket = 0;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Once destruction has begun, scheduling returns ticket 0, which Cancel ignores.
        if (stopping_) return 0;
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        ticket = next_++;
        auto at = order_.emplace(when, ticket);
        // Only a new head needs to wake the worker, whose wait_until targets the previous earliest
        // deadline.
        earliest = at == order_.begin();
        tasks_.emplace(ticket, std::make_pair(at, std::move(task)));
    }
    if (earliest) changed_.notify_all();
    return ticket;
}

void DeadlineTimer::Cancel(Ticket ticket) {
    if (ticket == 0) return;
    Task dropped;  // destroyed without the lock: it may hold the last reference to anything
    // Declared after `dropped`, so the lock is released before the task is destroyed.
    std::lock_guard<std::mutex> hold(lock_);
    auto found = tasks_.find(ticket);
    if (found == tasks_.end()) return;
    order_.erase(found->second.first);
    dropped = std::move(found->second.second);
    tasks_.erase(found);
}

std::size_t DeadlineTimer::Pending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return tasks_.size();
}

void DeadlineTimer::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        if (order_.empty()) {
            changed_.wait(hold);
            continue;
        }
        const Clock::time_point when = order_.begin()->first;
        if (Clock::now() < when) {
            // A wakeup may be spurious or bring an earlier task, so the loop rechecks the head.
            changed_.wait_until(hold, when);
            continue;
        }
        auto found = tasks_.find(order_.begin()->second);
        // Removed before running, so a Cancel for this ticket now finds nothing.
        order_.erase(order_.begin());
        Task task = std::move(found->second.second);
        tasks_.erase(found);
        hold.unlock();
        task();
        // Destroyed before relocking, for the same reason as in Cancel.
        task = nullptr;
        hold.lock();
    }
}

}  // namespace Tarn

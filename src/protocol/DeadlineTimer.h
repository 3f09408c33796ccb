// DeadlineTimer: runs a task when a call's deadline passes.
//
// One timer serves the process; its thread starts with the first task and stops when the process
// ends. Tasks run one at a time on that thread, in deadline order, with no lock held; a task
// cancelled before it ran never runs. Tasks must be short and must not wait: they reach nodes
// through weak references and hand the real work to the node's own thread.
#ifndef TARN_SRC_PROTOCOL_DEADLINETIMER_H_
#define TARN_SRC_PROTOCOL_DEADLINETIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Tarn {

class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    // Names a scheduled task; 0 names none.
    using Ticket = std::uint64_t;

    static DeadlineTimer& Instance();

    DeadlineTimer() = default;
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    Ticket Schedule(Clock::time_point when, Task task);
    // Forgets the task unless it has started already; a ticket of 0 does nothing.
    void Cancel(Ticket ticket);
    // How many tasks wait (tests).
    std::size_t Pending() const;

private:
    void Run();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, Ticket> order_;
    std::unordered_map<Ticket, std::pair<std::multimap<Clock::time_point, Ticket>::iterator, Task>>
        tasks_;
    Ticket next_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_DEADLINETIMER_H_

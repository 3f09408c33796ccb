// ConsoleMemory: the bytes a server holds for its consoles, every session together, against one
// budget (HypervisorSettings::GetConsoleMemoryBudget).
//
// Counted: the capacity of each session's read buffer (the message being read) beyond its first
// few kilobytes, and the frames queued for each client, the one being written included. Not
// counted: what every connection costs whatever it does (its socket, Beast's fixed frame buffers,
// a small scrap buffer, those first kilobytes), bounded by the connection limit, and a message
// while the service's OnText has it. Safe from any thread.
#ifndef NIMBO_WEBSERVER_CONSOLEMEMORY_H_
#define NIMBO_WEBSERVER_CONSOLEMEMORY_H_

#include <atomic>
#include <cstddef>

namespace Nimbo {

class ConsoleMemory {
public:
    explicit ConsoleMemory(std::size_t budget) : budget_(budget) {}
    ConsoleMemory(const ConsoleMemory&) = delete;
    ConsoleMemory& operator=(const ConsoleMemory&) = delete;

    std::size_t GetBudget() const { return budget_; }
    std::size_t GetHeld() const { return held_.load(std::memory_order_relaxed); }
    // The most held at once so far.
    std::size_t GetPeak() const { return peak_.load(std::memory_order_relaxed); }

    // Takes `bytes` when they fit in what is left of the budget; false, taking nothing, when not.
    bool TryTake(std::size_t bytes) { return TakeUpTo(bytes, bytes) == bytes; }
    // Takes as much of `bytes` as is left, but nothing when less than `least` is; how much.
    std::size_t TakeUpTo(std::size_t bytes, std::size_t least) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        std::size_t taken = 0;
        do {
            const std::size_t left = held < budget_ ? budget_ - held : 0;
            taken = bytes < left ? bytes : left;
            if (taken < least || taken == 0) return 0;
        } while (!held_.compare_exchange_weak(held, held + taken, std::memory_order_relaxed));
        NotePeak(held + taken);
        return taken;
    }
    // Takes `bytes` whatever is left: a frame with nothing before it goes out at any size.
    void Take(std::size_t bytes) {
        NotePeak(held_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
    }
    void Give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    void NotePeak(std::size_t held) {
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
        }
    }

    const std::size_t budget_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> peak_{0};
};

}  // namespace Nimbo

#endif  // NIMBO_WEBSERVER_CONSOLEMEMORY_H_

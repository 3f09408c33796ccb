// SpinGauge: whether a thread about to wait should poll first, learnt from how long the recent
// waits of its kind lasted.
//
// Polling for a short while saves the cost of sleeping and being woken when what the thread waits
// for comes within the poll: a node answering another of the same process, a burst of messages.
// When the waits outlast the poll (the answer of another process, a node sent to now and then), the
// poll only burns a processor that the sender, or the server in between, needs at that very moment;
// the gauge then skips it until a wait short enough to have been saved by it comes again.
//
// Shared by the threads that wait on behalf of one node: updates are relaxed and may overwrite one
// another, which only makes the estimate a little older.
#ifndef NIMBO_SRC_SPINGAUGE_H_
#define NIMBO_SRC_SPINGAUGE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Nimbo {

class SpinGauge {
public:
    explicit SpinGauge(std::chrono::microseconds spin) : spin_(spin) {}
    SpinGauge(const SpinGauge&) = delete;
    SpinGauge& operator=(const SpinGauge&) = delete;

    // How long to poll before the next wait: the whole poll while the recent waits were on average
    // shorter than it, none otherwise.
    std::chrono::microseconds Next() const {
        const std::chrono::nanoseconds spin = spin_;
        return average_.load(std::memory_order_relaxed) < spin.count()
                   ? spin_
                   : std::chrono::microseconds::zero();
    }

    // Counts a wait that lasted `waited` (zero when there was nothing to wait for). Each counts
    // for a quarter of the average, and as no more than twice the poll: one long pause after a
    // burst does not stop the polling, three in a row do, and three short waits bring it back.
    void Record(std::chrono::nanoseconds waited) {
        if (spin_.count() <= 0) return;
        const std::int64_t cap = 2 * std::chrono::nanoseconds(spin_).count();
        const std::int64_t sample =
            std::min<std::int64_t>(std::max<std::int64_t>(waited.count(), 0), cap);
        const std::int64_t average = average_.load(std::memory_order_relaxed);
        average_.store(average + (sample - average) / 4, std::memory_order_relaxed);
    }

private:
    const std::chrono::microseconds spin_;
    std::atomic<std::int64_t> average_{0};  // nanoseconds
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_SPINGAUGE_H_

// SpinGauge: whether a thread about to wait should poll first, learnt from how many of the recent
// waits of its kind ended within the poll.
//
// Polling for a short while saves the cost of sleeping and being woken when what the thread waits
// for comes within the poll: a node answering another of the same process, a node busy with many
// callers. Even one such wait in a few is worth the polls that fail in between. Where nearly every
// wait outlasts the poll (the answers of another process to one caller, a node sent to now and
// then), the poll only burns a processor that the sender, or the server in between, needs at that
// very moment: the gauge then skips it, until a wait short enough to have been saved comes again.
//
// Shared by the threads that wait on behalf of one node: updates are relaxed and may overwrite one
// another, which only makes the estimate a little older.
#ifndef NIMBO_SRC_SPINGAUGE_H_
#define NIMBO_SRC_SPINGAUGE_H_

#include <atomic>
#include <chrono>

namespace Nimbo {

class SpinGauge {
public:
    explicit SpinGauge(std::chrono::microseconds spin) : spin_(spin) {}
    SpinGauge(const SpinGauge&) = delete;
    SpinGauge& operator=(const SpinGauge&) = delete;

    // How long to poll before the next wait: the whole poll unless nearly all the recent waits
    // outlasted it, none then.
    std::chrono::microseconds Next() const {
        return missed_.load(std::memory_order_relaxed) < kStop ? spin_
                                                               : std::chrono::microseconds::zero();
    }

    // Counts a wait that lasted `waited` (zero when there was nothing to wait for). The share of
    // waits the poll missed moves an eighth of the way towards each: from polling that always
    // pays, sixteen misses in a row stop it, and the first wait it would have saved brings it back.
    void Record(std::chrono::nanoseconds waited) {
        if (spin_.count() <= 0) return;
        const int missed = waited > spin_ ? kWhole : 0;
        const int share = missed_.load(std::memory_order_relaxed);
        missed_.store(share + (missed - share) / 8, std::memory_order_relaxed);
    }

private:
    // The share missed, in 1024ths; polling stops at seven eighths.
    static constexpr int kWhole = 1024;
    static constexpr int kStop = kWhole / 8 * 7;

    const std::chrono::microseconds spin_;
    std::atomic<int> missed_{0};
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_SPINGAUGE_H_

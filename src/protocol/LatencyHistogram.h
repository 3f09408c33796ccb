// LatencyHistogram: how long something took, counted into fixed buckets.
//
// The buckets' upper bounds are fixed for every histogram of the process (kBounds, in seconds,
// roughly exponential from 5 microseconds to 10 seconds), so that histograms of different nodes
// and commands add up and export as Prometheus histograms as they are; a last bucket without
// bound takes what is slower than 10 seconds. A duration falls into the first bucket whose bound
// is at least that duration.
//
// Thread safety: Record and Snapshot may be called from any thread at once. Each bucket and the
// sum are relaxed atomics: a snapshot taken while durations are recorded may see a duration in
// its bucket and not yet in the sum, never a torn count.
#ifndef TARN_SRC_PROTOCOL_LATENCYHISTOGRAM_H_
#define TARN_SRC_PROTOCOL_LATENCYHISTOGRAM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Tarn {

// A histogram's counts copied out, as Prometheus reads them: cumulative counts per bound.
struct HistogramSnapshot {
    static constexpr std::size_t kBucketCount = 20;
    // The upper bounds of the buckets, in seconds, ascending.
    static const std::array<double, kBucketCount> kBounds;

    // cumulative[i]: the durations of at most kBounds[i] seconds. Nondecreasing; the durations
    // above the last bound are count - cumulative.back().
    std::array<std::uint64_t, kBucketCount> cumulative{};
    std::uint64_t count = 0;
    double sumSeconds = 0;

    // The duration below which a fraction `q` (0 to 1) of the durations lie, in seconds,
    // interpolated linearly inside the bucket that holds it (the first bucket starts at 0). A
    // quantile beyond the last bound is the last bound; an empty histogram gives 0.
    double Quantile(double q) const;
};

class LatencyHistogram {
public:
    LatencyHistogram() = default;
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    void Record(std::chrono::steady_clock::duration duration);
    HistogramSnapshot Snapshot() const;

private:
    // Per bucket, not cumulative; the last one above every bound.
    std::array<std::atomic<std::uint64_t>, HistogramSnapshot::kBucketCount + 1> buckets_{};
    std::atomic<std::uint64_t> sumNanoseconds_{0};
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_LATENCYHISTOGRAM_H_

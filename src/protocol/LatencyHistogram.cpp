/*
 * Counts durations into per-bucket atomic counters chosen by fixed nanosecond bounds, and turns
 * those counters into cumulative snapshots in seconds that Quantile interpolates. Record finds the
 * bucket by binary search over kBoundNanoseconds, which must match kBounds entry for entry, or
 * recorded buckets and exported bounds would disagree. Snapshot sums the buckets in order, and the
 * unbounded last bucket enters only the total count.
 */
#include "protocol/LatencyHistogram.h"

#include <algorithm>

namespace Tarn {
namespace {

constexpr std::size_t kBuckets = HistogramSnapshot::kBucketCount;

// The bounds in nanoseconds, as Record compares them.
constexpr std::array<std::int64_t, kBuckets> kBoundNanoseconds = {
    5'000,       10'000,        25'000,        50'000,        100'000,
    250'000,     500'000,       1'000'000,     2'500'000,     5'000'000,
    10'000'000,  25'000'000,    50'000'000,    100'000'000,   250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

}  // namespace

const std::array<double, kBuckets> HistogramSnapshot::kBounds = {
    5e-6,  10e-6, 25e-6, 50e-6,  100e-6, 250e-6, 500e-6, 1e-3, 2.5e-3, 5e-3,
    10e-3, 25e-3, 50e-3, 100e-3, 250e-3, 500e-3, 1,      2.5,  5,      10};

double HistogramSnapshot::Quantile(double q) const {
    if (count == 0) return 0;
    // Example: with count 10 and q 0.5 the rank is 5, the fifth smallest duration.
    const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(count);
    for (std::size_t i = 0; i < kBuckets; ++i) {
        // The first bucket that reaches the rank and holds a duration: it is not empty.
        if (cumulative[i] == 0 || static_cast<double>(cumulative[i]) < rank) continue;
        const double lower = i == 0 ? 0 : kBounds[i - 1];
        const double below = i == 0 ? 0 : static_cast<double>(cumulative[i - 1]);
        const double inside = static_cast<double>(cumulative[i]) - below;
        // Example: bucket 1 spans 5e-6 to 10e-6 s, with 4 durations below it and 8 up to it; rank
        // 5 gives 5e-6 + 5e-6 * 1/4 = 6.25e-6 s.
        return lower + (kBounds[i] - lower) * (rank - below) / inside;
    }
    // Reached only when the rank exceeds cumulative.back(), so the quantile lies in the unbounded
    // bucket.
    return kBounds.back();
}

void LatencyHistogram::Record(std::chrono::steady_clock::duration duration) {
    // A negative duration is clamped to 0 and lands in the first bucket.
    const std::int64_t nanoseconds =
        std::max<std::int64_t>(0, std::chrono::nanoseconds(duration).count());
    // lower_bound picks the first bound at or above the duration: 5'000 ns goes to bucket 0 and
    // 7'000 ns to bucket 1. Anything above 10 s gives kBuckets, the extra unbounded slot of
    // buckets_.
    const std::size_t bucket =
        std::lower_bound(kBoundNanoseconds.begin(), kBoundNanoseconds.end(), nanoseconds) -
        kBoundNanoseconds.begin();
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
}

HistogramSnapshot LatencyHistogram::Snapshot() const {
    HistogramSnapshot snapshot;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        snapshot.cumulative[i] = total;
    }
    // The unbounded bucket is left out of cumulative, as Prometheus expects, but counts in the
    // total.
    snapshot.count = total + buckets_[kBuckets].load(std::memory_order_relaxed);
    snapshot.sumSeconds =
        static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
    return snapshot;
}

}  // namespace Tarn

#include "protocol/Statistics.h"

#include <cstdlib>
#include <cstring>

namespace Tarn {
namespace {

// TARN_STATISTICS turns statistics off with "0", "off", "false" or "no"; anything else, or
// nothing, leaves them on.
bool EnabledByEnvironment() {
    const char* value = std::getenv("TARN_STATISTICS");
    if (value == nullptr) return true;
    for (const char* off : {"0", "off", "false", "no"}) {
        if (std::strcmp(value, off) == 0) return false;
    }
    return true;
}

}  // namespace

std::uint64_t CommandStatistics::EndedInAll() const {
    std::uint64_t total = 0;
    for (std::uint64_t count : ended) total += count;
    return total;
}

CommandStatistics StatisticsRow::Snapshot() const {
    CommandStatistics row;
    row.command = command_;
    row.version = version_;
    // Ends first: every call whose end is seen is seen started, and in the call histogram.
    for (std::size_t i = 0; i < ended_.size(); ++i) {
        row.ended[i] = ended_[i].load(std::memory_order_acquire);
    }
    row.started = started_.load(std::memory_order_relaxed);
    const std::uint64_t ended = row.EndedInAll();
    row.inFlight = row.started > ended ? row.started - ended : 0;
    row.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
    row.bytesAnswered = bytesAnswered_.load(std::memory_order_relaxed);
    row.calls = calls_.Snapshot();
    for (std::size_t i = 0; i < phases_.size(); ++i) row.phases[i] = phases_[i].Snapshot();
    return row;
}

std::atomic<bool>& Statistics::Switch() {
    static std::atomic<bool> on{EnabledByEnvironment()};
    return on;
}

StatisticsRow& Statistics::Row(const ZelUnicodeString& command, int version) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = rows_.find(RowView(command, version));
    if (found != rows_.end()) return *found->second;
    return *rows_
                .emplace(RowKey(command, version),
                         std::make_unique<StatisticsRow>(command, version))
                .first->second;
}

std::vector<CommandStatistics> Statistics::Snapshot() const {
    std::vector<const StatisticsRow*> rows;
    {
        std::lock_guard<std::mutex> hold(lock_);
        rows.reserve(rows_.size());
        for (const auto& row : rows_) rows.push_back(row.second.get());
    }
    // Copied without the lock: rows stay while the table lives, and their counts are atomic.
    std::vector<CommandStatistics> snapshot;
    snapshot.reserve(rows.size());
    for (const StatisticsRow* row : rows) snapshot.push_back(row->Snapshot());
    return snapshot;
}

}  // namespace Tarn

// Statistics: what one node counted of the calls it served, per command version.
//
// The table holds one row per command name and version that the node serves, made at the first
// call of that version, and one row for every call naming a command or version the node does not
// serve: command "" version 0 (IsUnknown). A peer sending names at random thus adds one row at
// most. A row counts the calls started and the calls ended, by outcome; the bytes of the request
// messages received and of the answers sent, as encoded; a histogram of whole calls, from the
// reading of the call's first message to its end, and one per phase of the time the node spent
// on that phase (its check and its callback; the first phase of a call also the making of the
// instance). A call ends with the outcome its revoke carries; one whose caller went away ends
// "unavailable", as the revoke says to a caller that only lost touch. A late message of a call
// that has ended counts nowhere.
//
// Statistics can be turned off for the whole process: TARN_STATISTICS=0 (or "off", "false",
// "no") in the environment, read once, or SetEnabled. A call counts, start to end, in the state
// the switch had when the call began; a call begun while it was off counts nowhere.
//
// Thread safety: every operation may be called from any thread. Rows are made under the table's
// lock and never removed while the table lives, so the endpoint finds a call's row once and keeps
// it with the call; its counts are relaxed atomics, bumped without the lock.
#ifndef TARN_SRC_PROTOCOL_STATISTICS_H_
#define TARN_SRC_PROTOCOL_STATISTICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Tarn/Outcome.h"
#include "ZelUnicodeString.h"
#include "protocol/LatencyHistogram.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

// One row copied out: plain values.
struct CommandStatistics {
    // One count per CallStatus, indexed by its value.
    static constexpr std::size_t kStatusCount = 7;

    ZelUnicodeString command;
    int version = 0;
    std::uint64_t started = 0;
    std::array<std::uint64_t, kStatusCount> ended{};
    // The calls started and not ended yet.
    std::uint64_t inFlight = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesAnswered = 0;
    // Whole calls, one duration per call ended.
    HistogramSnapshot calls;
    // The time spent on each phase (begin, send, end), one duration per phase run or refused.
    std::array<HistogramSnapshot, Protocol::kPhaseCount> phases;

    // The row of the calls to commands or versions the node does not serve.
    bool IsUnknown() const { return command.IsEmpty() && version == 0; }
    std::uint64_t Ended(CallStatus status) const { return ended[static_cast<int>(status)]; }
    std::uint64_t EndedInAll() const;
};

// The live counts of one row.
class StatisticsRow {
public:
    using Clock = std::chrono::steady_clock;

    StatisticsRow(const ZelUnicodeString& command, int version)
        : command_(command), version_(version) {}
    StatisticsRow(const StatisticsRow&) = delete;
    StatisticsRow& operator=(const StatisticsRow&) = delete;

    void Start() { started_.fetch_add(1, std::memory_order_relaxed); }
    // Released: a snapshot that sees the end sees the start.
    void End(CallStatus status, Clock::duration call) {
        calls_.Record(call);
        ended_[static_cast<int>(status)].fetch_add(1, std::memory_order_release);
    }
    void Phase(Protocol::Phase phase, Clock::duration spent) {
        phases_[static_cast<int>(phase)].Record(spent);
    }
    void Received(std::size_t bytes) { bytesReceived_.fetch_add(bytes, std::memory_order_relaxed); }
    void Answered(std::size_t bytes) { bytesAnswered_.fetch_add(bytes, std::memory_order_relaxed); }

    CommandStatistics Snapshot() const;

private:
    const ZelUnicodeString command_;
    const int version_;
    std::atomic<std::uint64_t> started_{0};
    std::array<std::atomic<std::uint64_t>, CommandStatistics::kStatusCount> ended_{};
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<std::uint64_t> bytesAnswered_{0};
    LatencyHistogram calls_;
    std::array<LatencyHistogram, Protocol::kPhaseCount> phases_;
};

class Statistics {
public:
    // The process-wide switch; on unless the environment turned it off.
    static bool Enabled() { return Switch().load(std::memory_order_relaxed); }
    static void SetEnabled(bool on) { Switch().store(on, std::memory_order_relaxed); }

    Statistics() = default;
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // The row of `command` version `version`, which the node serves; made on first use.
    StatisticsRow& Row(const ZelUnicodeString& command, int version);
    // The row of the calls to commands or versions the node does not serve.
    StatisticsRow& UnknownRow() { return Row(ZelUnicodeString(), 0); }
    // Every row, by command name then version (the unknown calls' row first).
    std::vector<CommandStatistics> Snapshot() const;

private:
    // By name, then version; looked up through a view of a call's name, which copies nothing.
    struct RowOrder {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            const int order = a.first.str().compare(b.first.str());
            return order != 0 ? order < 0 : a.second < b.second;
        }
    };
    using RowKey = std::pair<ZelUnicodeString, int>;
    using RowView = std::pair<const ZelUnicodeString&, int>;

    static std::atomic<bool>& Switch();

    mutable std::mutex lock_;
    std::map<RowKey, std::unique_ptr<StatisticsRow>, RowOrder> rows_;
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_STATISTICS_H_

/*
 * Publishes error texts on a thread of its own, at most one per kind per window. Report passes on
 * the first text of a kind and only counts the ones after it until the window ends. Run then
 * publishes a summary of that count, or forgets a kind that stayed quiet. The destructor's stop
 * makes Run flush every count and the queue before it returns.
 */
#include "Reporter.h"

#include <system_error>
#include <utility>

namespace Nimbo {

constexpr std::chrono::seconds Reporter::kWindow;
constexpr std::size_t Reporter::kMaxKinds;
constexpr std::size_t Reporter::kMaxQueued;

namespace {

// For example, first "x" with more 3 gives "x (3 more like it in the last N s)", where N is
// kWindow in seconds.
std::string Summary(const std::string& first, std::size_t more) {
    return first + " (" + std::to_string(more) + " more like it in the last " +
           std::to_string(Reporter::kWindow.count()) + " s)";
}

}  // namespace

Reporter::Reporter(std::function<void(const std::string&)> publish)
    : publish_(std::move(publish)) {}

Reporter::~Reporter() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The queue is bounded: a text past kMaxQueued is only counted, and Run later reports that count.
void Reporter::Queue(std::string text) {
    if (queue_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(text));
}

void Reporter::Report(const std::string& kind, std::string text) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    if (stop_) return;
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        // Once kMaxKinds - 1 kinds are tracked, any new kind shares the "*" entry, so the table
        // never grows past kMaxKinds.
        const std::string key = kinds_.size() < kMaxKinds - 1 ? kind : std::string("*");
        found = kinds_.emplace(key, Kind()).first;
    }
    Kind& entry = found->second;
    if (entry.windowEnd > now) {
        ++entry.more;
        return;
    }
    entry.windowEnd = now + kWindow;
    entry.more = 0;
    entry.first = text;
    Queue(std::move(text));
    // The thread starts on the first report. If it cannot start, the next report tries again.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&Reporter::Run, this);
        } catch (const std::system_error&) {
            queue_.clear();  // no thread: nothing will be told, and nothing piles up
        }
    }
    wake_.notify_one();
}

void Reporter::Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        // A window that ended tells its count, and opens the next; a quiet one is forgotten.
        for (auto it = kinds_.begin(); it != kinds_.end();) {
            Kind& kind = it->second;
            // Stopping counts as the end of every window, so counts still owed are told before Run
            // returns.
            if (kind.windowEnd <= now || stop_) {
                if (kind.more == 0) {
                    it = kinds_.erase(it);
                    continue;
                }
                Queue(Summary(kind.first, kind.more));
                kind.more = 0;
                kind.windowEnd = now + kWindow;
            }
            if (kind.windowEnd < next) next = kind.windowEnd;
            ++it;
        }
        if (dropped_ != 0 && queue_.size() < kMaxQueued) {
            queue_.push_back("Nimbo::NatsTransport dropped " + std::to_string(dropped_) +
                             " error text(s) while too many waited");
            dropped_ = 0;
        }
        if (!queue_.empty()) {
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked while publishing, so that Report is not blocked by a slow publish.
            hold.unlock();
            publish_(text);
            hold.lock();
            continue;
        }
        if (stop_) return;
        // With no kind tracked, only Report or the destructor wakes the thread.
        if (next == Clock::time_point::max()) {
            wake_.wait(hold);
        } else {
            wake_.wait_until(hold, next);
        }
    }
}

}  // namespace Nimbo

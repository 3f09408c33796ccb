// Reporter: publishes a transport's error texts from a thread of its own, so that the threads
// that receive frames and beat never wait for an error listener (one that blocks, or a full
// stderr), and keeps a flood of them short.
//
// Texts are grouped by kind, a short key chosen by the caller from a fixed set of templates (never
// from what a peer sent). Of each kind at most one text goes out per kWindow: the first as it
// came, then, at the end of its window, "<first text> (<N> more like it in the last 10 s)" when
// more came. At most kMaxKinds kinds are followed at once; the rest share one. Nothing is
// allocated without bound: at most kMaxQueued texts wait, beyond which they are only counted.
#ifndef NIMBO_TRANSPORTS_NATS_REPORTER_H_
#define NIMBO_TRANSPORTS_NATS_REPORTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Nimbo {

class Reporter {
public:
    static constexpr std::chrono::seconds kWindow{10};
    static constexpr std::size_t kMaxKinds = 64;
    static constexpr std::size_t kMaxQueued = 128;

    // `publish` runs on the reporter's thread, one text at a time.
    explicit Reporter(std::function<void(const std::string&)> publish);
    // Publishes what waits and the counts not yet told, then ends its thread.
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // From any thread; returns at once.
    void Report(const std::string& kind, std::string text);

private:
    using Clock = std::chrono::steady_clock;
    struct Kind {
        Clock::time_point windowEnd;
        std::size_t more = 0;
        std::string first;
    };

    void Queue(std::string text);  // with mutex_ held
    void Run();

    const std::function<void(const std::string&)> publish_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::map<std::string, Kind> kinds_;
    std::size_t dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;  // started by the first report
};

}  // namespace Nimbo

#endif  // NIMBO_TRANSPORTS_NATS_REPORTER_H_

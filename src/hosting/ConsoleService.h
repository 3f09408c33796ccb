// ConsoleService: what answers the consoles attached to the hypervisor of a Commands (the JSON
// protocol of docs/console.md, and the files of the web page).
//
// Requests come on the hypervisor's thread. Those that only read the Commands (pools, nodes, live
// instances, the monitor switch) are answered there at once; those that wait on other nodes
// (listings, calls, subscriptions) go to a worker thread of the service, which asks through a
// client node of its own, made on first need in pool "tarn.console". Answers, emissions, monitor
// lines and published errors reach the consoles through their sessions, from whichever thread
// they arrive on.
//
// Shutdown ends it all before the Commands is taken apart: calls still open are abandoned as a
// dropped request handle abandons them, subscriptions go quiet, the worker stops.
#ifndef TARN_SRC_HOSTING_CONSOLESERVICE_H_
#define TARN_SRC_HOSTING_CONSOLESERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Hypervisor.h"

namespace Tarn {

class CommandsImpl;
class IterativeRequest;
class Node;

class ConsoleService : public Nimbo::ConsoleService,
                       public std::enable_shared_from_this<ConsoleService> {
public:
    // Limits per console session.
    static constexpr std::size_t kMaxOpenCalls = 64;
    static constexpr std::size_t kMaxSubscriptions = 64;
    // Requests waiting for the worker: all sessions together, by count and by the size of their
    // text, and one session's share; more are refused as busy.
    static constexpr std::size_t kMaxQueuedTasks = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 32u << 20;
    static constexpr std::size_t kMaxQueuedPerSession = 256;
    // Event names: their length, and how many (event, emitter) subscriptions the client node may
    // hold for all consoles together; the kernel keeps a subscription for the node's life.
    static constexpr std::size_t kMaxEventNameLength = 256;
    static constexpr std::size_t kMaxEventSubscriptions = 1024;
    // How deep a request's JSON may nest.
    static constexpr int kMaxJsonDepth = 64;
    // The pool whose nodes answer getCommands and getTypes.
    static constexpr const char* kListingPool = "Main";
    // The pool of the service's own client node.
    static constexpr const char* kClientPool = "tarn.console";

    explicit ConsoleService(CommandsImpl& commands);
    ~ConsoleService() override;
    ConsoleService(const ConsoleService&) = delete;
    ConsoleService& operator=(const ConsoleService&) = delete;

    // Abandons the open calls, silences the subscriptions and stops the worker; from then on the
    // service touches the Commands no more. Called once the hypervisor no longer calls in.
    void Shutdown();

    void OnOpen(const std::shared_ptr<Nimbo::ConsoleSession>& session) override;
    void OnText(const std::shared_ptr<Nimbo::ConsoleSession>& session,
                const std::string& text) override;
    void OnClose(const std::shared_ptr<Nimbo::ConsoleSession>& session) override;
    bool FindAsset(const std::string& path, std::string& contentType, std::string& body) override;

    // How long a listing (getCommands, getTypes) may take.
    void SetListingTimeout(std::chrono::milliseconds timeout) { listingTimeout_ = timeout; }

private:
    struct Call;
    struct Subscription;
    struct Fanout;
    struct SessionState;
    using Json = nlohmann::json;
    using SessionPtr = std::shared_ptr<SessionState>;

    // --- Requests (on the hypervisor's thread)
    // -----------------------------------------------------
    // `size`: the request's text, counted against the worker's queue.
    void Dispatch(const SessionPtr& session, const Json& request, std::size_t size);
    Json Pools();
    Json Nodes();
    Json Instances();
    void Monitor(const SessionPtr& session, const Json& request);
    void Unsubscribe(const SessionPtr& session, const Json& request);

    // --- Requests (on the worker) ----------------------------------------------------------------
    void Listing(const SessionPtr& session, const Json& request, const char* command,
                 const char* filterName, const char* recordsName);
    void StartCall(const SessionPtr& session, const Json& request);
    void ContinueCall(const SessionPtr& session, const Json& request, bool end);
    void CancelCall(const SessionPtr& session, const Json& request);
    void Subscribe(const SessionPtr& session, const Json& request);
    // Calls getCommands or getTypes and waits for its one answer, as plain JSON.
    bool FetchListing(const char* command, const char* filterName, const Json& filter, Json& answer,
                      std::string& error);
    // The service's client node, made on first need; null when it cannot be made.
    Node* Client();
    // Ends the calls whose time ran out.
    void ExpireCalls();

    // --- The worker ----------------------------------------------------------------------------
    // Queues `task` for the worker; false when the queue is full or the service is stopping.
    // A request's task names its session and its size, within their shares of the queue.
    bool Post(std::function<void()> task, const SessionPtr& owner = nullptr, std::size_t size = 0);
    void Work();

    // --- Published errors and monitor lines
    // --------------------------------------------------------
    void Broadcast(const Json& event);

    static void Reply(const SessionPtr& session, const Json& id, Json reply);
    static void Fail(const SessionPtr& session, const Json& id, const std::string& error);

    CommandsImpl& commands_;
    std::chrono::milliseconds listingTimeout_{10000};

    std::mutex mutex_;  // the sessions, the worker's queue and the stop mark
    std::condition_variable changed_;
    std::map<std::uint64_t, SessionPtr> sessions_;
    struct Task {
        std::function<void()> run;
        SessionPtr owner;
        std::size_t size = 0;
    };
    std::deque<Task> tasks_;
    std::size_t queuedBytes_ = 0;
    std::size_t eventSubscriptions_ = 0;  // on the worker
    bool stopping_ = false;
    std::atomic<bool> stopped_{false};  // stopping_, read without the lock by waits
    // Request handles of ended calls, dropped by the worker.
    std::vector<std::shared_ptr<IterativeRequest>> leftovers_;
    std::thread worker_;

    // The worker's own: only it reads or writes these.
    Node* client_ = nullptr;
    std::map<std::string, std::shared_ptr<Fanout>> fanouts_;  // by event name

    std::uint64_t errorObserver_ = 0;
    std::uint64_t monitorObserver_ = 0;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_CONSOLESERVICE_H_

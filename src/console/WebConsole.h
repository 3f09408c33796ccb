// WebConsole: what answers the consoles attached to the hypervisor of a Commands (the JSON
// protocol of docs/console.md, and the files of the web page).
//
// Requests come on the hypervisor's thread. Those that only read the Commands (pools, nodes, live
// instances, the monitor switch) are answered there at once; those that wait on other nodes
// (listings, calls, subscriptions) go to a worker thread of the service, which asks through a
// client node of its own, made on first need in pool "tarn.console". Answers, emissions, monitor
// lines and published errors reach the consoles through their sessions, from whichever thread
// they arrive on.
//
// Every call ends once, with the outcome its request handle reports (OnCompletion), which the
// console passes on in its "ended" event. Shutdown ends it all before the Commands is taken
// apart: calls still open are cancelled, subscriptions go quiet, the worker stops.
#ifndef TARN_SRC_CONSOLE_WEBCONSOLE_H_
#define TARN_SRC_CONSOLE_WEBCONSOLE_H_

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
#include "Nimbo/NodeId.h"
#include "console/Console.h"
#include "hosting/CommandsImpl.h"

namespace Tarn {

class IterativeRequest;
class Node;

class WebConsole : public HostedConsole, public std::enable_shared_from_this<WebConsole> {
public:
    // Limits per console session.
    static constexpr std::size_t kMaxOpenCalls = 64;
    static constexpr std::size_t kMaxSubscriptions = 64;
    // Requests waiting for the worker: all sessions together, by count and by the memory they
    // hold, and one session's share; more are refused as busy.
    static constexpr std::size_t kMaxQueuedTasks = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 32u << 20;
    static constexpr std::size_t kMaxQueuedPerSession = 256;
    // Event names: their length, and how many (event, emitter) subscriptions the client node may
    // hold for all consoles together; the kernel keeps a subscription for the node's life.
    static constexpr std::size_t kMaxEventNameLength = 256;
    static constexpr std::size_t kMaxEventSubscriptions = 1024;
    // How deep a request's JSON may nest.
    static constexpr int kMaxJsonDepth = 64;
    // What one request may take to hold (its document and the bags typed from it): this many
    // times its size, or the floor when that is more.
    static constexpr std::size_t kRequestMemoryFactor = 8;
    static constexpr std::size_t kRequestMemoryFloor = 8u << 20;
    // Listings of getCommands and getTypes are shared by every request for this long, unless a
    // pool or a node is added in the process meanwhile.
    static constexpr std::chrono::seconds kListingFresh{5};
    // Subscriptions waiting for their emitter's word at once.
    static constexpr std::size_t kMaxBusWaits = 16;
    // The pool whose nodes answer getCommands and getTypes.
    static constexpr const char* kListingPool = "Main";
    // The pool of the service's own client node.
    static constexpr const char* kClientPool = "tarn.console";
    // How long each other process may take to say what it runs (getNodes); a survey of them all
    // is shared by every request for kSurveyFresh.
    static constexpr std::chrono::milliseconds kSurveyTimeout{2000};
    static constexpr std::chrono::milliseconds kSurveyFresh{1000};
    // The statistics of every process are shared for this long: pages poll them every second or
    // two.
    static constexpr std::chrono::milliseconds kStatisticsFresh{500};

    explicit WebConsole(CommandsImpl& commands);
    ~WebConsole() override;
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Cancels the open calls, silences the subscriptions and stops the worker; from then on the
    // service touches the Commands no more. Called once the hypervisor no longer calls in.
    void Shutdown() override;

    void OnOpen(const std::shared_ptr<Nimbo::ConsoleSession>& session) override;
    void OnText(const std::shared_ptr<Nimbo::ConsoleSession>& session,
                const std::string& text) override;
    void OnClose(const std::shared_ptr<Nimbo::ConsoleSession>& session) override;
    bool FindAsset(const std::string& path, std::string& contentType, std::string& body) override;

    // How long a listing (getCommands, getTypes) may take.
    void SetListingTimeout(std::chrono::milliseconds timeout) { listingTimeout_ = timeout; }
    // How long a subscription waits for its emitter's word before the console is told (5 s).
    void SetSubscribeTimeout(std::chrono::milliseconds timeout) { subscribeTimeout_ = timeout; }

private:
    struct Call;
    struct Subscription;
    struct Fanout;
    struct SessionState;
    struct BusWait;
    using Json = nlohmann::json;
    using SessionPtr = std::shared_ptr<SessionState>;

    // --- Requests (on the hypervisor's thread)
    // -----------------------------------------------------
    // `size`: the request's text, counted against the worker's queue.
    void Dispatch(const SessionPtr& session, Json request, std::size_t size);
    Json Pools();
    Json Nodes();
    Json Instances();
    void Monitor(const SessionPtr& session, const Json& request);
    void Unsubscribe(const SessionPtr& session, const Json& request);

    // --- Requests (on the worker) ----------------------------------------------------------------
    enum { kCommandsListing = 0, kTypesListing = 1 };
    void Listing(const SessionPtr& session, const Json& request, int kind);
    void StartCall(const SessionPtr& session, const std::shared_ptr<const Json>& request);
    // Types and sends the phases of a call whose listings are in.
    void SendCall(const SessionPtr& session, const Json& request, const Json& id,
                  const Nimbo::NodeId& target, const TarnJson::JsonCall& typing, double timeout);
    void ContinueCall(const SessionPtr& session, const Json& request, bool end);
    void CancelCall(const SessionPtr& session, const Json& request);
    void Subscribe(const SessionPtr& session, const Json& request);
    // The other processes of the system and their nodes (SurveyProcesses), or what every
    // process's nodes counted (LocalStatistics and SurveyStatistics): a survey of `kind`.
    enum { kProcessesSurvey = 0, kStatisticsSurvey = 1 };
    void Survey(const SessionPtr& session, const Json& request, int kind);
    void CompleteSurvey(int kind, std::uint64_t survey, Json document, const std::string& error);
    // Replies to one request of a survey with its cached answer.
    void ReplySurvey(int kind, const SessionPtr& session, const Json& id, bool rows);
    void AddSubscription(const SessionPtr& session, const Json& id, const std::string& event,
                         const std::shared_ptr<Fanout>& fanout, const std::string& emitterId);
    // Ends a call whose phase `phase` could not be sent (result `result`), unless the request
    // ended it already, and abandons it.
    static void EndUnsent(Call& call, IterativeRequest& handle, long result,
                          const std::string& phase);
    // The service's client node, made on first need; null when it cannot be made.
    Node* Client();

    // --- Listings: one fetch of each at a time, its answer shared while fresh -------------------
    // Called with the answer (null when the listing failed, with the reason).
    using ListingWaiter = std::function<void(const Json* answer, const std::string& error)>;
    struct ListingCache {
        bool have = false;
        Json answer;
        std::chrono::steady_clock::time_point fetched;
        std::size_t generation = 0;
        std::uint64_t fetch = 0;  // the fetch on its way, 0 when none
        std::chrono::steady_clock::time_point deadline;
        std::vector<ListingWaiter> waiters;
        std::shared_ptr<IterativeRequest> request;
    };
    // Calls `then` on the worker with the listing `kind`, at once when fresh, else once fetched.
    void WithListing(int kind, ListingWaiter then);
    void CompleteListing(int kind, std::uint64_t fetch, const Json* answer,
                         const std::string& error);
    void ExpireListings();
    // Changes whenever a pool or a node is added.
    std::size_t Generation();
    // Answers the subscriptions whose kernel wait ended or whose time ran out; `all` waits for
    // every one (at shutdown).
    void FinishBusWaits(bool all);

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
    std::chrono::milliseconds subscribeTimeout_{5000};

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
    // Requests of closed sessions, for the worker to cancel.
    std::vector<std::shared_ptr<IterativeRequest>> cancels_;
    std::thread worker_;

    // The worker's own: only it reads or writes these.
    Node* client_ = nullptr;
    std::map<std::string, std::shared_ptr<Fanout>> fanouts_;  // by event name
    ListingCache listings_[2];
    struct SurveyCache {
        bool have = false;
        Json answer;
        std::chrono::steady_clock::time_point surveyed;
        std::uint64_t survey = 0;  // the survey on its way, 0 when none
        std::chrono::steady_clock::time_point deadline;
        struct Waiter {
            SessionPtr session;
            Json id;
            bool rows = false;  // a statistics request that wants every process's rows
        };
        std::vector<Waiter> waiters;
    };
    SurveyCache surveys_[2];
    std::uint64_t nextFetch_ = 1;
    std::vector<std::shared_ptr<BusWait>> busWaits_;

    std::uint64_t errorObserver_ = 0;
    std::uint64_t monitorObserver_ = 0;
};

}  // namespace Tarn

#endif  // TARN_SRC_CONSOLE_WEBCONSOLE_H_

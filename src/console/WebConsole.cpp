#include "console/WebConsole.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Nimbo/NodeId.h"
#include "Nimbo/PrivateServices.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Node.h"
#include "Tarn/Outcome.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "console/Console.h"
#include "console/ConsoleAssets.h"
#include "hosting/CommandsImpl.h"
#include "hosting/NodeImpl.h"
#include "hosting/PoolImpl.h"

namespace Tarn {

using Json = nlohmann::json;

namespace {

const char* const kPhaseNames[] = {"begin", "send", "end"};

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Texts from bags and from other processes may hold bytes that are not UTF-8: they are replaced,
// never thrown about.
std::string Dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What a request's text costs to hold: a pass over it without building it (a SAX parse) that
// checks its syntax and its depth and estimates the memory its document and its typed bags take.
// The estimate is generous: nodes of the document, the heap blocks behind objects, arrays and
// long strings, and one bag per object, which typing may make of it.
class RequestCost : public nlohmann::json_sax<Json> {
public:
    explicit RequestCost(int maxDepth) : maxDepth_(maxDepth) {}

    std::size_t bytes = 0;
    std::string error;  // why the text is refused; empty when it is not

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t& value) override { return Value() && Text(value); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override {
        bytes += kObject + kBag;
        return Value() && Enter();
    }
    bool key(string_t& name) override {
        bytes += kMember;
        return Text(name);
    }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override {
        bytes += kArray;
        return Value() && Enter();
    }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        std::string reason = e.what();
        auto bracket = reason.find("] ");
        if (reason.compare(0, 1, "[") == 0 && bracket != std::string::npos) {
            reason.erase(0, bracket + 2);
        }
        error = "malformed JSON: " + reason;
        return false;
    }

private:
    static constexpr std::size_t kValue = 24;   // a node, with the slack of its array
    static constexpr std::size_t kObject = 64;  // the map behind an object
    static constexpr std::size_t kMember = 80;  // a member's tree node and its key
    static constexpr std::size_t kArray = 32;   // the vector behind an array
    static constexpr std::size_t kBag = 1792;   // the Parameters an object may become

    bool Value() {
        bytes += kValue;
        return true;
    }
    bool Text(const std::string& text) {
        if (text.size() > 15) bytes += text.size() + 32;
        return true;
    }
    bool Enter() {
        if (++depth_ <= maxDepth_) return true;
        error = "malformed JSON: nested deeper than " + std::to_string(maxDepth_) + " levels";
        return false;
    }
    bool Leave() {
        --depth_;
        return true;
    }

    int maxDepth_;
    int depth_ = 0;
};

// The typed JSON rendering of the library, as a JSON value (its text when it does not parse).
Json TypedJson(const Parameters& parameters) {
    ZelUnicodeString text;
    parameters.ToJSON(text);
    Json value = Json::parse(text.str(), nullptr, false);
    return value.is_discarded() ? Json(text.str()) : value;
}

// One answer or emission as (domain, plain value, typed value): a Message gives one per domain,
// in its domain order; anything else one with an empty domain.
struct Rendered {
    std::string domain;
    Json value;
    Json typed;
};

std::vector<Rendered> Render(const Parameters& answer) {
    std::vector<Rendered> out;
    Json plain = TarnJson::ToPlainJson(answer);
    bool domains = plain.is_object() && plain.contains("domainNames") &&
                   plain["domainNames"].is_array() && plain.contains("domains") &&
                   plain["domains"].is_object();
    if (!domains) {
        out.push_back({"", std::move(plain), TypedJson(answer)});
        return out;
    }
    Parameters* all = nullptr;
    answer.ReadParameters("domains", all);
    std::unique_ptr<Parameters> owned(all);
    for (const auto& name : plain["domainNames"]) {
        if (!name.is_string()) continue;
        std::string domain = name.get<std::string>();
        if (!plain["domains"].contains(domain)) continue;
        Json typed;
        Parameters* one = nullptr;
        if (owned && owned->ReadParameters(domain, one) >= 0 && one != nullptr) {
            typed = TypedJson(*one);
            delete one;
        }
        out.push_back({domain, plain["domains"][domain], std::move(typed)});
    }
    return out;
}

// A duration in seconds, as short as it goes: "5", "0.25".
std::string Seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", duration.count() / 1000.0);
    return text;
}

std::string ContentType(const std::string& path) {
    auto ends = [&path](const char* suffix) {
        std::size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

// Request members, checked: each fills `error` with the text the console shows.
bool StringMember(const Json& request, const char* name, std::string& out, std::string& error,
                  bool required = true) {
    auto it = request.find(name);
    if (it == request.end() && !required) return true;
    if (it == request.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        error = std::string("\"") + name + "\" must be a non-empty string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool NumberMember(const Json& request, const char* name, long& out, std::string& error) {
    auto it = request.find(name);
    if (it == request.end()) return true;
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 1000000000) {
        error = std::string("\"") + name + "\" must be a whole number";
        return false;
    }
    out = static_cast<long>(it->get<long long>());
    return true;
}

bool StringArrayMember(const Json& request, const char* name, Json& out, std::string& error) {
    auto it = request.find(name);
    if (it == request.end() || it->is_null()) return true;
    bool ok = it->is_array();
    for (const auto& item : ok ? *it : Json::array()) ok = ok && item.is_string();
    if (!ok) {
        error = std::string("\"") + name + "\" must be an array of strings";
        return false;
    }
    out = *it;
    return true;
}

// The members of an "ended" event that say how the call ended: the status's name, the result
// code behind it, the phase whose check or callback failed (null for none) and the reason, a text
// that may come from another node.
void AddOutcome(Json& event, const Outcome& outcome) {
    const int phase = outcome.GetPhase();
    event["status"] = Outcome::StatusName(outcome.GetStatus());
    event["code"] = outcome.GetCode();
    event["phase"] = phase >= 0 && phase < 3 ? Json(kPhaseNames[phase]) : Json();
    event["reason"] = outcome.GetReason().str();
}

// A timeout in seconds as a request's deadline: whole milliseconds, at least one.
std::chrono::milliseconds Milliseconds(double seconds) {
    return std::chrono::milliseconds(
        std::max(1LL, static_cast<long long>(std::ceil(seconds * 1000))));
}

}  // namespace

// --- State shared with the node threads
// ------------------------------------------------------------

struct WebConsole::SessionState {
    std::shared_ptr<Nimbo::ConsoleSession> link;
    std::mutex mutex;  // everything below
    std::map<long, std::shared_ptr<Call>> calls;
    std::map<long, std::shared_ptr<Subscription>> subscriptions;
    long nextCall = 1;
    long nextSubscription = 1;
    std::size_t queued = 0;  // requests waiting for the worker; under the service's mutex_
    bool monitor = false;
    bool closed = false;

    bool Send(const Json& message) const { return link->Send(Dump(message)); }
};

// One call of a console. Its answers come on the client node's thread, its end on whichever
// thread ends it (OnCompletion of its request); its phases are sent from the worker, which alone
// operates its request handle (sends, cancel). No lock is held while the handle is operated: the
// handle may end the call, and run Finish, on the thread that operates it.
struct WebConsole::Call {
    long number = 0;
    std::weak_ptr<SessionState> session;
    // Types the later phases, by the declaration found when the call started.
    std::shared_ptr<const TarnJson::JsonCall> typing;

    std::mutex mutex;                           // the members below
    std::shared_ptr<IterativeRequest> request;  // from its making to the call's end
    bool endSent = false;
    bool abandoned = false;  // its session closed: the worker cancels the request
    bool ended = false;
    int answers = 0;

    void Answer(const Parameters& answer) {
        auto owner = session.lock();
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (ended) return;
            ++answers;
        }
        if (!owner) return;
        for (auto& one : Render(answer)) {
            owner->Send({{"event", "answer"},
                         {"call", number},
                         {"domain", one.domain},
                         {"value", std::move(one.value)},
                         {"typed", std::move(one.typed)}});
        }
    }

    // The request handle while the call goes on and its session is open; null otherwise.
    std::shared_ptr<IterativeRequest> Handle() {
        std::lock_guard<std::mutex> hold(mutex);
        return ended || abandoned ? nullptr : request;
    }

    // Ends the call once with `outcome`: tells the console and forgets the call. The handle goes
    // with it, on this thread: an ended call's handle sends nothing when dropped.
    void Finish(const Outcome& outcome) {
        std::shared_ptr<IterativeRequest> handle;
        int count;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (ended) return;
            ended = true;
            count = answers;
            handle = std::move(request);
        }
        if (auto owner = session.lock()) {
            Json event{{"event", "ended"}, {"call", number}, {"answers", count}};
            AddOutcome(event, outcome);
            owner->Send(event);
            std::lock_guard<std::mutex> hold(owner->mutex);
            owner->calls.erase(number);
        }
    }
};

// A subscription waiting for its emitter: the kernel's wait runs on `thread`; the worker answers
// the console when it ends, or when the deadline passes first.
struct WebConsole::BusWait {
    SessionPtr session;
    Json id;
    std::string event;
    std::string pool;
    std::string emitterId;
    std::shared_ptr<Fanout> fanout;
    std::vector<std::pair<SessionPtr, Json>> followers;  // the same subscription, asked meanwhile
    std::chrono::steady_clock::time_point deadline;
    std::atomic<int> result{0};  // 0 waiting, 1 subscribed, -1 failed
    bool answered = false;
    std::thread thread;
};

struct WebConsole::Subscription {
    long number = 0;
    std::string event;
    std::weak_ptr<SessionState> session;
    std::atomic<bool> active{true};
};

// The client node subscribes once per (emitter, event); every console subscription of the event
// hears its emissions.
struct WebConsole::Fanout {
    std::mutex mutex;
    std::vector<std::weak_ptr<Subscription>> subscriptions;
    std::set<std::string> emitters;

    void Emit(const std::string& event, const Parameters& emission) {
        std::vector<std::shared_ptr<Subscription>> live;
        {
            std::lock_guard<std::mutex> hold(mutex);
            for (auto it = subscriptions.begin(); it != subscriptions.end();) {
                auto subscription = it->lock();
                if (!subscription || !subscription->active) {
                    it = subscriptions.erase(it);
                    continue;
                }
                live.push_back(std::move(subscription));
                ++it;
            }
        }
        if (live.empty()) return;
        Json value = TarnJson::ToPlainJson(emission);
        Json typed = TypedJson(emission);
        for (const auto& subscription : live) {
            if (auto owner = subscription->session.lock()) {
                owner->Send({{"event", "emission"},
                             {"subscription", subscription->number},
                             {"name", event},
                             {"value", value},
                             {"typed", typed}});
            }
        }
    }
};

// --- Life
// ------------------------------------------------------------------------------------------

namespace {

std::shared_ptr<HostedConsole> MakeWebConsole(CommandsImpl& commands) {
    return std::make_shared<WebConsole>(commands);
}

// Every hypervisor that a Commands of this library starts answers its consoles with a WebConsole.
const bool installed = (CommandsImpl::SetConsoleMaker(&MakeWebConsole), true);

}  // namespace

WebConsole::WebConsole(CommandsImpl& commands) : commands_(commands) {
    worker_ = std::thread([this] { Work(); });
}

WebConsole::~WebConsole() { Shutdown(); }

void WebConsole::Shutdown() {
    std::map<std::uint64_t, SessionPtr> sessions;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_ && !worker_.joinable()) return;
        stopping_ = true;
        stopped_.store(true);
        sessions.swap(sessions_);
        tasks_.clear();
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    // The requests of sessions that closed before the worker came to them.
    std::vector<std::shared_ptr<IterativeRequest>> cancels;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        cancels.swap(cancels_);
    }
    for (auto& handle : cancels) handle->Cancel();
    if (errorObserver_ != 0) Nimbo::PrivateServices::RemoveObserver(errorObserver_);
    if (monitorObserver_ != 0) Nimbo::PrivateServices::RemoveObserver(monitorObserver_);
    errorObserver_ = monitorObserver_ = 0;
    for (auto& entry : sessions) {
        std::map<long, std::shared_ptr<Call>> calls;
        {
            std::lock_guard<std::mutex> hold(entry.second->mutex);
            entry.second->closed = true;
            calls.swap(entry.second->calls);
            for (auto& subscription : entry.second->subscriptions) {
                subscription.second->active = false;
            }
            entry.second->subscriptions.clear();
        }
        for (auto& call : calls) {
            if (auto handle = call.second->Handle()) handle->Cancel();
            // A call whose request was never made ends here too.
            call.second->Finish(Outcome(CallStatus::Cancelled, E_FAIL, "the console closed"));
        }
    }
    // Subscriptions still waiting for their emitter end with the kernel's wait.
    FinishBusWaits(true);
    for (auto& cache : listings_) {
        cache.waiters.clear();
        if (cache.request) cache.request->Cancel();
        cache.request.reset();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    fanouts_.clear();
}

// --- The hypervisor's calls ----------------------------------------------------------------------

void WebConsole::OnOpen(const std::shared_ptr<Nimbo::ConsoleSession>& link) {
    auto session = std::make_shared<SessionState>();
    session->link = link;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_) return;
        sessions_[link->GetId()] = session;
    }
    if (errorObserver_ == 0) {
        // The observers hold the service weakly: a line published while it goes is dropped.
        std::weak_ptr<WebConsole> self = weak_from_this();
        errorObserver_ = Nimbo::PrivateServices::AddErrorObserver(
            [self](const ZelUnicodeString& message, const ZelUnicodeString& source) {
                if (auto service = self.lock()) {
                    service->Broadcast({{"event", "error"},
                                        {"source", source.str()},
                                        {"message", message.str()},
                                        {"time", Now()}});
                }
            });
        monitorObserver_ = Nimbo::PrivateServices::AddMonitorObserver(
            [self](const ZelUnicodeString& node, const ZelUnicodeString& text, long code) {
                if (auto service = self.lock()) {
                    service->Broadcast({{"event", "monitor"},
                                        {"node", node.str()},
                                        {"text", text.str()},
                                        {"code", code},
                                        {"time", Now()}});
                }
            });
    }
    session->Send({{"event", "hello"},
                   {"protocol", 1},
                   {"pid", static_cast<long>(getpid())},
                   {"library", TARN_VERSION},
                   {"embedded", !commands_.GetContext().ReachesOtherProcesses()}});
}

void WebConsole::OnClose(const std::shared_ptr<Nimbo::ConsoleSession>& link) {
    SessionPtr session;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = sessions_.find(link->GetId());
        if (found == sessions_.end()) return;
        session = found->second;
        sessions_.erase(found);
    }
    std::map<long, std::shared_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        session->closed = true;
        calls.swap(session->calls);
        for (auto& subscription : session->subscriptions) subscription.second->active = false;
        session->subscriptions.clear();
    }
    // The open calls are cancelled by the worker, which alone operates their requests: they end
    // "cancelled", and their serving nodes drop them unless their end was sent.
    std::vector<std::shared_ptr<IterativeRequest>> handles;
    for (auto& call : calls) {
        std::lock_guard<std::mutex> hold(call.second->mutex);
        call.second->abandoned = true;
        if (call.second->request && !call.second->ended) handles.push_back(call.second->request);
    }
    if (handles.empty()) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        cancels_.insert(cancels_.end(), handles.begin(), handles.end());
    }
    changed_.notify_one();
}

void WebConsole::OnText(const std::shared_ptr<Nimbo::ConsoleSession>& link,
                        const std::string& text) {
    SessionPtr session;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = sessions_.find(link->GetId());
        if (found == sessions_.end()) return;
        session = found->second;
    }
    // The text is weighed before it is built: a request that would take much more memory than
    // its size (a million empty objects, say) is refused before it takes it.
    RequestCost cost(kMaxJsonDepth);
    Json::sax_parse(text, &cost);
    if (!cost.error.empty()) return Fail(session, nullptr, cost.error);
    const std::size_t allowed = std::max(kRequestMemoryFactor * text.size(), kRequestMemoryFloor);
    if (cost.bytes > allowed) {
        return Fail(session, nullptr,
                    "the request would take about " + std::to_string((cost.bytes >> 20) + 1) +
                        " MiB to hold, more than " + std::to_string(kRequestMemoryFactor) +
                        " times its size; split it into smaller requests");
    }
    Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded()) return Fail(session, nullptr, "malformed JSON");
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
        Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
        Fail(session, id, "a request is an object with a string \"op\"");
        return;
    }
    Dispatch(session, std::move(request), cost.bytes);
}

bool WebConsole::FindAsset(const std::string& path, std::string& contentType, std::string& body) {
    std::string wanted = path.substr(0, path.find_first_of("?#"));
    if (wanted.empty() || wanted == "/") wanted = "/index.html";
    for (const ConsoleAssets::Asset* asset = ConsoleAssets::kAssets; asset->path != nullptr;
         ++asset) {
        if (wanted == asset->path) {
            contentType = ContentType(wanted);
            body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
            return true;
        }
    }
    return false;
}

// --- Requests
// --------------------------------------------------------------------------------------

void WebConsole::Reply(const SessionPtr& session, const Json& id, Json reply) {
    reply["id"] = id;
    reply["ok"] = true;
    session->Send(reply);
}

void WebConsole::Fail(const SessionPtr& session, const Json& id, const std::string& error) {
    session->Send({{"id", id}, {"ok", false}, {"error", error}});
}

void WebConsole::Dispatch(const SessionPtr& session, Json message, std::size_t size) {
    // The request is moved into the task, never copied: a large one is held once.
    auto request = std::make_shared<const Json>(std::move(message));
    const std::string& op = (*request)["op"].get_ref<const std::string&>();
    Json id = request->contains("id") ? (*request)["id"] : Json();
    if (op == "pools") return Reply(session, id, {{"pools", Pools()}});
    if (op == "nodes") return Reply(session, id, {{"nodes", Nodes()}});
    if (op == "instances") return Reply(session, id, {{"instances", Instances()}});
    if (op == "monitor") return Monitor(session, *request);
    if (op == "unsubscribe") return Unsubscribe(session, *request);

    // The others reach nodes: the worker runs them in order, and never waits on a node there.
    std::function<void()> task;
    if (op == "commands") {
        task = [this, session, request] { Listing(session, *request, kCommandsListing); };
    } else if (op == "types") {
        task = [this, session, request] { Listing(session, *request, kTypesListing); };
    } else if (op == "call") {
        task = [this, session, request] { StartCall(session, request); };
    } else if (op == "send" || op == "end") {
        bool end = op == "end";
        task = [this, session, request, end] { ContinueCall(session, *request, end); };
    } else if (op == "cancel") {
        task = [this, session, request] { CancelCall(session, *request); };
    } else if (op == "subscribe") {
        task = [this, session, request] { Subscribe(session, *request); };
    } else if (op == "processes") {
        task = [this, session, request] { Survey(session, *request, kProcessesSurvey); };
    } else if (op == "statistics") {
        task = [this, session, request] { Survey(session, *request, kStatisticsSurvey); };
    } else {
        return Fail(session, id, "unknown operation \"" + op + "\"");
    }
    if (!Post(std::move(task), session, size)) Fail(session, id, "the console is busy; try again");
}

Json WebConsole::Nodes() {
    Json nodes = Json::array();
    for (Node* node : commands_.GetNodes()) {
        NodeImpl& impl = NodeInternal::Impl(*node);
        Nimbo::NodeId id;
        Nimbo::Node* kernel = impl.GetKernelNode();
        if (kernel != nullptr) kernel->SelectMyself(id);
        nodes.push_back({{"name", kernel != nullptr ? kernel->GetName().str() : std::string()},
                         {"id", id.ToString()},
                         {"pool", impl.GetPool().GetName().str()},
                         {"status", id.GetStatus()},
                         {"queued", id.GetQueuedMessages()},
                         {"instances", impl.GetEndpoint().LiveCalls().size()}});
    }
    return nodes;
}

Json WebConsole::Pools() {
    Json nodes = Nodes();
    Json pools = Json::array();
    for (const auto& name : commands_.GetPoolNames()) {
        Json members = Json::array();
        for (const auto& node : nodes) {
            if (node["pool"] == name.str()) members.push_back(node);
        }
        pools.push_back({{"name", name.str()}, {"nodes", std::move(members)}});
    }
    return pools;
}

Json WebConsole::Instances() {
    Json instances = Json::array();
    for (Node* node : commands_.GetNodes()) {
        NodeImpl& impl = NodeInternal::Impl(*node);
        Nimbo::NodeId id;
        if (Nimbo::Node* kernel = impl.GetKernelNode()) kernel->SelectMyself(id);
        for (const auto& call : impl.GetEndpoint().LiveCalls()) {
            instances.push_back({{"node", id.ToString()},
                                 {"pool", impl.GetPool().GetName().str()},
                                 {"command", call.name.str()},
                                 {"version", call.version},
                                 {"guid", call.guid.GetGuid().str()}});
        }
    }
    return instances;
}

void WebConsole::Monitor(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    auto on = request.find("on");
    if (on == request.end() || !on->is_boolean())
        return Fail(session, id, "\"on\" must be a boolean");
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        session->monitor = on->get<bool>();
    }
    Reply(session, id, Json::object());
}

void WebConsole::Unsubscribe(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    long number = 0;
    std::string error;
    if (!request.contains("subscription") ||
        !NumberMember(request, "subscription", number, error)) {
        return Fail(session, id, error.empty() ? "\"subscription\" must be a whole number" : error);
    }
    std::shared_ptr<Subscription> subscription;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        auto found = session->subscriptions.find(number);
        if (found != session->subscriptions.end()) {
            subscription = found->second;
            session->subscriptions.erase(found);
        }
    }
    if (!subscription) return Fail(session, id, "no subscription " + std::to_string(number));
    subscription->active = false;
    Reply(session, id, Json::object());
}

// --- Requests on the worker ----------------------------------------------------------------------

Node* WebConsole::Client() {
    if (client_ == nullptr) client_ = commands_.GetPool(kClientPool).CreateCallbackNode();
    return client_;
}

// --- Listings, fetched once and shared
// ------------------------------------------------------------

namespace {

struct ListingKind {
    const char* command;
    const char* filterName;
    const char* recordsName;
    const char* filterField;  // the record member that the filter names
};
const ListingKind kListingKinds[] = {{"getCommands", "pools", "commands", "pool"},
                                     {"getTypes", "categories", "types", "category"}};

}  // namespace

std::size_t WebConsole::Generation() {
    // Pools and nodes are only added while the Commands lives: their counts change with them.
    return commands_.GetPoolNames().size() * 1000003u + commands_.GetNodes().size();
}

void WebConsole::WithListing(int kind, ListingWaiter then) {
    ListingCache& cache = listings_[kind];
    const auto now = std::chrono::steady_clock::now();
    if (cache.have && now - cache.fetched < kListingFresh && cache.generation == Generation()) {
        return then(&cache.answer, std::string());
    }
    cache.waiters.push_back(std::move(then));
    if (cache.fetch != 0) return;  // a fetch is on its way; the waiter joins it

    const ListingKind& what = kListingKinds[kind];
    const std::uint64_t fetch = nextFetch_++;
    cache.fetch = fetch;
    cache.deadline = now + listingTimeout_;
    cache.generation = Generation();
    Node* client = Client();
    Nimbo::NodeId target;
    if (client == nullptr || client->Select(kListingPool, target) < 0) {
        return CompleteListing(
            kind, fetch, nullptr,
            std::string("no node in pool ") + kListingPool + " answers " + what.command);
    }
    // The answer and the end come on the client node's thread: they are handed to the worker,
    // in that order; an end after the answer finds the fetch complete.
    std::weak_ptr<WebConsole> self = weak_from_this();
    Node::Callable callback([self, kind, fetch](const Parameters& p) -> long {
        auto service = self.lock();
        if (!service) return 0;
        auto answer = std::make_shared<Json>(TarnJson::ToPlainJson(p));
        service->Post([service, kind, fetch, answer] {
            service->CompleteListing(kind, fetch, answer.get(), std::string());
        });
        return 0;
    });
    auto request = std::make_shared<IterativeRequest>(
        client->CreateIterativeRequest(target, what.command, 1, callback));
    callback = Node::Callable();
    request->OnCompletion([self, kind, fetch, what](const Outcome& outcome) {
        auto service = self.lock();
        if (!service) return;
        std::string error = std::string(what.command);
        if (outcome.GetStatus() == CallStatus::DeadlineExceeded) {
            error += " timed out";
        } else if (outcome.IsOk()) {
            error += " gave no answer";
        } else {
            error += " failed: " + outcome.ToString().str();
        }
        service->Post([service, kind, fetch, error] {
            service->CompleteListing(kind, fetch, nullptr, error);
        });
    });
    // The serving node drops the listing when the console gives it up.
    request->SetTimeout(listingTimeout_);
    Parameters empty = client->CreateParameters();
    if (request->Begin(empty) < 0 || request->Send(empty) < 0 || request->End(empty) < 0) {
        const Outcome outcome = request->GetOutcome();
        return CompleteListing(kind, fetch, nullptr,
                               std::string(what.command) + " could not be sent" +
                                   (outcome.IsOk() ? "" : ": " + outcome.ToString().str()));
    }
    cache.request = std::move(request);
}

void WebConsole::CompleteListing(int kind, std::uint64_t fetch, const Json* answer,
                                 const std::string& error) {
    ListingCache& cache = listings_[kind];
    if (cache.fetch != fetch) return;  // late: that fetch was given up
    cache.fetch = 0;
    // Dropped here, on the worker: a fetch given up is abandoned.
    std::shared_ptr<IterativeRequest> done = std::move(cache.request);
    if (answer != nullptr) {
        cache.have = true;
        cache.answer = *answer;
        cache.fetched = std::chrono::steady_clock::now();
    }
    std::vector<ListingWaiter> waiters;
    waiters.swap(cache.waiters);
    for (auto& waiter : waiters) {
        if (answer != nullptr) {
            waiter(&cache.answer, std::string());
        } else {
            waiter(nullptr, error);
        }
    }
}

void WebConsole::ExpireListings() {
    const auto now = std::chrono::steady_clock::now();
    for (int kind = 0; kind < 2; ++kind) {
        if (surveys_[kind].survey != 0 && now >= surveys_[kind].deadline) {
            CompleteSurvey(kind, surveys_[kind].survey, Json(),
                           "the processes gave no outcome in time");
        }
    }
    for (int kind = 0; kind < 2; ++kind) {
        ListingCache& cache = listings_[kind];
        if (cache.fetch != 0 && now >= cache.deadline) {
            CompleteListing(kind, cache.fetch, nullptr,
                            std::string(kListingKinds[kind].command) + " timed out");
        }
    }
}

void WebConsole::Listing(const SessionPtr& session, const Json& request, int kind) {
    Json id = request.contains("id") ? request["id"] : Json();
    const ListingKind& what = kListingKinds[kind];
    Json filter = Json::array();
    std::string error;
    if (!StringArrayMember(request, what.filterName, filter, error)) {
        return Fail(session, id, error);
    }
    WithListing(kind, [session, id, filter, what](const Json* answer, const std::string& failed) {
        if (answer == nullptr) return Fail(session, id, failed);
        Json records = Json::array();
        auto all = answer->find(what.recordsName);
        for (const auto& record : all != answer->end() && all->is_array() ? *all : Json::array()) {
            bool wanted = filter.empty();
            for (const auto& name : filter) {
                wanted = wanted || TarnJson::RecordText(record, what.filterField) == name;
            }
            if (wanted) records.push_back(record);
        }
        Reply(session, id,
              {{what.recordsName, std::move(records)},
               {"errors", TarnJson::RecordText(*answer, "errors")}});
    });
}

// --- The other processes -------------------------------------------------------------------------

void WebConsole::Survey(const SessionPtr& session, const Json& request, int kind) {
    Json id = request.contains("id") ? request["id"] : Json();
    bool rows = false;
    if (kind == kStatisticsSurvey && request.contains("rows")) {
        if (!request["rows"].is_boolean()) return Fail(session, id, "\"rows\" must be a boolean");
        rows = request["rows"].get<bool>();
    }
    SurveyCache& cache = surveys_[kind];
    const auto now = std::chrono::steady_clock::now();
    if (cache.have &&
        now - cache.surveyed < (kind == kStatisticsSurvey ? kStatisticsFresh : kSurveyFresh)) {
        return ReplySurvey(kind, session, id, rows);
    }
    cache.waiters.push_back({session, id, rows});
    if (cache.survey != 0) return;  // on its way: the request joins it
    Node* client = Client();
    if (client == nullptr) {
        return CompleteSurvey(kind, 0, Json(), "the console has no client node");
    }
    const std::uint64_t survey = nextFetch_++;
    cache.survey = survey;
    // Every call ends by its deadline; the margin covers an end that never comes.
    cache.deadline = now + kSurveyTimeout + std::chrono::seconds(5);
    TarnJson::ProcessSurveyOptions options;
    options.timeout = kSurveyTimeout;
    std::weak_ptr<WebConsole> self = weak_from_this();
    auto done = [self, survey, kind](Json document) {
        auto service = self.lock();
        if (!service) return;
        auto shared = std::make_shared<Json>(std::move(document));
        service->Post([service, survey, kind, shared] {
            service->CompleteSurvey(kind, survey, std::move(*shared), std::string());
        });
    };
    if (kind == kStatisticsSurvey) {
        TarnJson::SurveyStatistics(*client, options, std::move(done));
    } else {
        TarnJson::SurveyProcesses(*client, options, std::move(done));
    }
}

void WebConsole::CompleteSurvey(int kind, std::uint64_t survey, Json document,
                                const std::string& error) {
    SurveyCache& cache = surveys_[kind];
    if (survey != cache.survey) return;  // late: that survey was given up
    cache.survey = 0;
    if (error.empty()) {
        if (kind == kStatisticsSurvey) {
            // This process's counts are read here, once the others' are in, so that all are of
            // about the same moment.
            Json& processes = document["processes"];
            processes.insert(processes.begin(), TarnJson::LocalStatistics(commands_));
            document["commands"] = TarnJson::SummarizeStatistics(processes);
            document["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        }
        cache.have = true;
        cache.answer = std::move(document);
        cache.surveyed = std::chrono::steady_clock::now();
    }
    std::vector<SurveyCache::Waiter> waiters;
    waiters.swap(cache.waiters);
    for (auto& waiter : waiters) {
        if (error.empty()) {
            ReplySurvey(kind, waiter.session, waiter.id, waiter.rows);
        } else {
            Fail(waiter.session, waiter.id, error);
        }
    }
}

void WebConsole::ReplySurvey(int kind, const SessionPtr& session, const Json& id, bool rows) {
    const Json& answer = surveys_[kind].answer;
    if (kind != kStatisticsSurvey || rows) return Reply(session, id, answer);
    // The page needs the sums only: the rows of every node stay here unless asked for.
    Json reply = answer;
    for (Json& process : reply["processes"]) process.erase("rows");
    Reply(session, id, std::move(reply));
}

// --- Calls
// ----------------------------------------------------------------------------------------

void WebConsole::StartCall(const SessionPtr& session, const std::shared_ptr<const Json>& message) {
    const Json& request = *message;
    Json id = request.contains("id") ? request["id"] : Json();
    std::string pool, command, error;
    long version = 0;
    if (!StringMember(request, "pool", pool, error) ||
        !StringMember(request, "command", command, error) ||
        !NumberMember(request, "version", version, error)) {
        return Fail(session, id, error);
    }
    for (const char* member : {"begin", "end"}) {
        auto it = request.find(member);
        if (it != request.end() && !it->is_object()) {
            return Fail(session, id, std::string("\"") + member + "\" must be an object");
        }
    }
    if (request.contains("send")) {
        bool ok = request["send"].is_array();
        for (const auto& item : ok ? request["send"] : Json::array()) ok = ok && item.is_object();
        if (!ok) return Fail(session, id, "\"send\" must be an array of objects");
    }
    double timeout = 30;
    if (request.contains("timeout")) {
        const Json& value = request["timeout"];
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 86400) {
            return Fail(session, id, "\"timeout\" must be a number of seconds, at most 86400");
        }
        timeout = value.get<double>();
    }
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        if (session->closed) return;
        if (session->calls.size() >= kMaxOpenCalls) return Fail(session, id, "too many open calls");
    }
    // A pool without a node is refused before any parameter is typed.
    Node* client = Client();
    if (client == nullptr) return Fail(session, id, "the console has no client node");
    Nimbo::NodeId target;
    if (client->Select(pool, target) < 0) return Fail(session, id, "no node in pool " + pool);

    // The declaration types the phases; where the deployment cannot be listed, the rule for
    // undeclared values does, as in tarn call.
    WithListing(kCommandsListing, [this, session, message, id, pool, command, version, timeout,
                                   target](const Json* commands, const std::string&) {
        std::shared_ptr<const Json> records;
        if (commands != nullptr) {
            records = std::make_shared<Json>(commands->value("commands", Json::array()));
        }
        WithListing(
            kTypesListing, [this, session, message, id, pool, command, version, timeout, target,
                            records](const Json* types, const std::string& failure) {
                Json typeRecords = types != nullptr ? types->value("types", Json::array()) : Json();
                TarnJson::JsonCall typing(records.get(), types != nullptr ? &typeRecords : nullptr,
                                          failure, pool, command, static_cast<int>(version));
                SendCall(session, *message, id, target, typing, timeout);
            });
    });
}

void WebConsole::SendCall(const SessionPtr& session, const Json& request, const Json& id,
                          const Nimbo::NodeId& target, const TarnJson::JsonCall& typing,
                          double timeout) {
    if (stopped_.load()) return;
    // The node selected before the listings came: selecting again would skip a node of the pool
    // each call. Should it have gone meanwhile, its begin fails and the call ends "failed".
    Node* client = Client();
    if (client == nullptr) return Fail(session, id, "the console has no client node");
    // The phases in order: (phase, label, value).
    static const Json kEmpty = Json::object();
    std::vector<std::tuple<int, std::string, const Json*>> phases;
    auto begin = request.find("begin");
    phases.emplace_back(0, "begin", begin != request.end() ? &*begin : &kEmpty);
    if (auto sends = request.find("send"); sends != request.end()) {
        // Named as the page's form numbers its send boxes, from 1.
        for (std::size_t i = 0; i < sends->size(); ++i) {
            phases.emplace_back(1, "send[" + std::to_string(i + 1) + "]", &(*sends)[i]);
        }
    }
    if (auto end = request.find("end"); end != request.end()) phases.emplace_back(2, "end", &*end);

    // Every phase is typed once before anything is sent, so that a value that does not fit
    // refuses the whole call; each bag is dropped at once, and typed again when it is sent.
    for (const auto& [phase, label, value] : phases) {
        Parameters scratch = client->CreateParameters();
        std::string problem;
        if (!typing.Type(phase, *value, scratch, problem)) {
            return Fail(session, id, label + ": " + problem);
        }
    }

    auto call = std::make_shared<Call>();
    const bool deployed = !typing.IsListed() || typing.IsDeployed();
    call->typing = std::make_shared<TarnJson::JsonCall>(typing);
    call->session = session;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        if (session->closed) return;
        if (session->calls.size() >= kMaxOpenCalls) return Fail(session, id, "too many open calls");
        call->number = session->nextCall++;
        session->calls[call->number] = call;
    }
    std::weak_ptr<Call> weak = call;
    Node::Callable callback([weak](const Parameters& answer) -> long {
        if (auto live = weak.lock()) live->Answer(answer);
        return 0;
    });
    auto handle = std::make_shared<IterativeRequest>(client->CreateIterativeRequest(
        target, typing.GetCommand().c_str(), typing.GetVersion(), callback));
    callback = Node::Callable();
    bool abandoned;
    {
        std::lock_guard<std::mutex> hold(call->mutex);
        // The session may have closed meanwhile: then nothing is sent.
        abandoned = call->abandoned;
        if (!abandoned) call->request = handle;
    }
    if (abandoned) {
        handle->Cancel();
        return;
    }
    Reply(session, id,
          {{"call", call->number}, {"version", typing.GetVersion()}, {"deployed", deployed}});
    // The call's end, however it comes; at once when it came already (a node that is not
    // running).
    handle->OnCompletion([weak](const Outcome& outcome) {
        if (auto ended = weak.lock()) ended->Finish(outcome);
    });
    // The console's time limit is the call's deadline, which the serving node learns too.
    handle->SetTimeout(Milliseconds(timeout));

    for (const auto& [phase, label, value] : phases) {
        Parameters parameters = client->CreateParameters();
        std::string problem;
        typing.Type(phase, *value, parameters, problem);
        if (!call->Handle()) break;  // ended meanwhile, or its session closed
        const long result = phase == 0   ? handle->Begin(parameters)
                            : phase == 1 ? handle->Send(parameters)
                                         : handle->End(parameters);
        if (phase == 2) {
            std::lock_guard<std::mutex> hold(call->mutex);
            call->endSent = true;
        }
        if (result < 0) {
            EndUnsent(*call, *handle, result, label);
            break;
        }
    }
}

void WebConsole::EndUnsent(Call& call, IterativeRequest& handle, long result,
                           const std::string& phase) {
    // A message that cannot leave ends the call in the node (unavailable), and a phase sent
    // after the call's end fails: either way the call has its outcome. Should it still go on,
    // the console ends it and abandons it.
    if (handle.IsComplete()) return;
    call.Finish(Outcome(CallStatus::Unavailable, result, phase + " could not be sent"));
    handle.Cancel();
}

void WebConsole::ContinueCall(const SessionPtr& session, const Json& request, bool end) {
    Json id = request.contains("id") ? request["id"] : Json();
    long number = 0;
    std::string error;
    if (!request.contains("call") || !NumberMember(request, "call", number, error)) {
        return Fail(session, id, error.empty() ? "\"call\" must be a whole number" : error);
    }
    static const Json kEmpty = Json::object();
    auto parameters = request.find("parameters");
    if (parameters != request.end() && !parameters->is_object()) {
        return Fail(session, id, "\"parameters\" must be an object");
    }
    if (!end && parameters == request.end()) {
        return Fail(session, id, "\"parameters\" must be an object");
    }
    const Json& value = parameters != request.end() ? *parameters : kEmpty;
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        auto found = session->calls.find(number);
        if (found != session->calls.end()) call = found->second;
    }
    if (!call) return Fail(session, id, "no call " + std::to_string(number));

    int phase = end ? 2 : 1;
    Node* client = Client();
    if (client == nullptr) return Fail(session, id, "the console has no client node");
    Parameters typed = client->CreateParameters();
    std::string problem;
    if (!call->typing->Type(phase, value, typed, problem)) {
        return Fail(session, id, std::string(kPhaseNames[phase]) + ": " + problem);
    }
    std::shared_ptr<IterativeRequest> handle;
    {
        std::lock_guard<std::mutex> hold(call->mutex);
        if (!call->ended && !call->endSent) handle = call->request;
        if (handle && end) call->endSent = true;
    }
    if (!handle) {
        return Fail(session, id, "call " + std::to_string(number) + " has ended its phases");
    }
    const long result = end ? handle->End(typed) : handle->Send(typed);
    if (result < 0) {
        // A call that ended meanwhile has said how in its end event.
        const bool over = handle->IsComplete();
        EndUnsent(*call, *handle, result, kPhaseNames[phase]);
        return Fail(session, id,
                    over ? "call " + std::to_string(number) + " has ended"
                         : std::string(kPhaseNames[phase]) + " could not be sent");
    }
    Reply(session, id, Json::object());
}

void WebConsole::CancelCall(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    long number = 0;
    std::string error;
    if (!request.contains("call") || !NumberMember(request, "call", number, error)) {
        return Fail(session, id, error.empty() ? "\"call\" must be a whole number" : error);
    }
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        auto found = session->calls.find(number);
        if (found != session->calls.end()) call = found->second;
    }
    if (!call) return Fail(session, id, "no call " + std::to_string(number));
    std::shared_ptr<IterativeRequest> handle = call->Handle();
    Reply(session, id, Json::object());
    // Its end event follows: "cancelled", unless the call ended first.
    if (handle) handle->Cancel();
}

void WebConsole::Subscribe(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    std::string pool, event, error;
    if (!StringMember(request, "pool", pool, error) ||
        !StringMember(request, "event", event, error)) {
        return Fail(session, id, error);
    }
    if (event.size() > kMaxEventNameLength) {
        return Fail(session, id,
                    "\"event\" must be at most " + std::to_string(kMaxEventNameLength) +
                        " characters long");
    }
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        if (session->closed) return;
        if (session->subscriptions.size() >= kMaxSubscriptions) {
            return Fail(session, id, "too many subscriptions");
        }
    }
    Node* client = Client();
    Nimbo::NodeId emitter;
    if (client == nullptr || client->Select(pool, emitter) < 0) {
        return Fail(session, id, "no node in pool " + pool);
    }
    std::string emitterId = emitter.ToString();
    auto existing = fanouts_.find(event);
    const bool known = existing != fanouts_.end() && existing->second->emitters.count(emitterId);
    if (!known && eventSubscriptions_ >= kMaxEventSubscriptions) {
        return Fail(session, id,
                    "the console subscribes to at most " + std::to_string(kMaxEventSubscriptions) +
                        " events of nodes; subscribe to one it already hears");
    }
    if (known) return AddSubscription(session, id, event, existing->second, emitterId);

    // The kernel's subscription waits for the emitter's word, which a node elsewhere may never
    // give: it runs on a thread of its own, and the console answers by the deadline either way.
    if (busWaits_.size() >= kMaxBusWaits)
        return Fail(session, id, "the console is busy; try again");
    auto wait = std::make_shared<BusWait>();
    wait->session = session;
    wait->id = id;
    wait->event = event;
    wait->pool = pool;
    wait->emitterId = emitterId;
    wait->deadline = std::chrono::steady_clock::now() + subscribeTimeout_;
    for (auto& pending : busWaits_) {
        if (pending->event == event && pending->emitterId == emitterId && !pending->answered) {
            pending->followers.emplace_back(session, id);  // answered with the first
            return;
        }
    }
    std::shared_ptr<Fanout>& slot = fanouts_[event];
    if (!slot) slot = std::make_shared<Fanout>();
    std::shared_ptr<Fanout> fanout = slot;
    wait->fanout = fanout;
    Node::Callable callback([fanout, event](const Parameters& emission) -> long {
        fanout->Emit(event, emission);
        return 0;
    });
    std::weak_ptr<WebConsole> self = weak_from_this();
    wait->thread = std::thread([client, emitter, event, callback, wait, self]() mutable {
        long result = client->Subscribe(emitter, event.c_str(), callback);
        callback = Node::Callable();
        wait->result.store(result < 0 ? -1 : 1);
        if (auto service = self.lock()) service->Post([] {});  // wakes the worker
    });
    busWaits_.push_back(wait);
}

void WebConsole::AddSubscription(const SessionPtr& session, const Json& id,
                                 const std::string& event, const std::shared_ptr<Fanout>& fanout,
                                 const std::string& emitterId) {
    auto subscription = std::make_shared<Subscription>();
    subscription->event = event;
    subscription->session = session;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        if (session->closed) return;
        if (session->subscriptions.size() >= kMaxSubscriptions) {
            return Fail(session, id, "too many subscriptions");
        }
        subscription->number = session->nextSubscription++;
        session->subscriptions[subscription->number] = subscription;
    }
    {
        // Consoles that subscribe and unsubscribe again and again to an event that never comes
        // leave their ended subscriptions here: they go as new ones come.
        std::lock_guard<std::mutex> hold(fanout->mutex);
        auto& list = fanout->subscriptions;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const std::weak_ptr<Subscription>& weak) {
                                      auto live = weak.lock();
                                      return !live || !live->active;
                                  }),
                   list.end());
        list.push_back(subscription);
    }
    Reply(session, id, {{"subscription", subscription->number}, {"node", emitterId}});
}

void WebConsole::FinishBusWaits(bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = busWaits_.begin(); it != busWaits_.end();) {
        BusWait& wait = **it;
        const int result = wait.result.load();
        if (result == 0 && !wait.answered && now >= wait.deadline) {
            wait.answered = true;
            const std::string error = "cannot subscribe to " + wait.event + " on pool " +
                                      wait.pool + ": node " + wait.emitterId +
                                      " did not answer within " + Seconds(subscribeTimeout_) + " s";
            Fail(wait.session, wait.id, error);
            for (auto& [session, id] : wait.followers) Fail(session, id, error);
        }
        if (result == 0 && !all) {
            ++it;
            continue;
        }
        if (wait.thread.joinable()) wait.thread.join();
        if (wait.result.load() > 0) {
            // The kernel now delivers the event to the fanout, answered or not in time.
            if (wait.fanout->emitters.insert(wait.emitterId).second) ++eventSubscriptions_;
            if (!wait.answered) {
                wait.answered = true;
                AddSubscription(wait.session, wait.id, wait.event, wait.fanout, wait.emitterId);
                for (auto& [session, id] : wait.followers) {
                    AddSubscription(session, id, wait.event, wait.fanout, wait.emitterId);
                }
            }
        } else if (!wait.answered) {
            wait.answered = true;
            const std::string error = "cannot subscribe to " + wait.event + " on pool " + wait.pool;
            Fail(wait.session, wait.id, error);
            for (auto& [session, id] : wait.followers) Fail(session, id, error);
        }
        it = busWaits_.erase(it);
    }
}

// --- The worker
// --------------------------------------------------------------------------------------

bool WebConsole::Post(std::function<void()> task, const SessionPtr& owner, std::size_t size) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_ || tasks_.size() >= kMaxQueuedTasks) return false;
        if (owner) {
            // One request may be as large as a frame; more wait only within the budget.
            if (queuedBytes_ > 0 && queuedBytes_ + size > kMaxQueuedBytes) return false;
            if (owner->queued >= kMaxQueuedPerSession) return false;
            ++owner->queued;
            queuedBytes_ += size;
        }
        tasks_.push_back(Task{std::move(task), owner, size});
    }
    changed_.notify_one();
    return true;
}

void WebConsole::Work() {
    for (;;) {
        std::function<void()> task;
        std::vector<std::shared_ptr<IterativeRequest>> cancels;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(250),
                              [this] { return stopping_ || !tasks_.empty() || !cancels_.empty(); });
            if (stopping_) break;
            if (!tasks_.empty()) {
                Task& next = tasks_.front();
                task = std::move(next.run);
                if (next.owner) {
                    --next.owner->queued;
                    queuedBytes_ -= next.size;
                }
                tasks_.pop_front();
            }
            cancels.swap(cancels_);
        }
        for (auto& handle : cancels) handle->Cancel();
        cancels.clear();
        if (task) {
            try {
                task();
            } catch (const std::exception& e) {
                Nimbo::PrivateServices::PublishError(
                    commands_.GetContext(), std::string("console request failed: ") + e.what(),
                    "Tarn::WebConsole");
            }
        }
        ExpireListings();
        FinishBusWaits(false);
    }
}

void WebConsole::Broadcast(const Json& event) {
    // A line published while a line is being sent (a session closing as it overflows, say) is
    // not sent again, so that lines never feed on themselves.
    thread_local bool broadcasting = false;
    if (broadcasting) return;
    broadcasting = true;
    std::vector<SessionPtr> listeners;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& entry : sessions_) listeners.push_back(entry.second);
    }
    std::string text;
    for (auto& session : listeners) {
        bool on;
        {
            std::lock_guard<std::mutex> hold(session->mutex);
            on = session->monitor && !session->closed;
        }
        if (!on) continue;
        if (text.empty()) text = Dump(event);
        session->link->Send(text);
    }
    broadcasting = false;
}

}  // namespace Tarn

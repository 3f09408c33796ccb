/*
 * Serves the in-process console: the hypervisor hands over each console session's open, text and
 * close, and the service answers JSON requests on those sessions. Cheap queries about pools, nodes
 * and live instances are answered at once on the caller's thread. Requests that wait on nodes are
 * queued to one worker thread, which reaches the nodes through a callback client node. A session's
 * open calls and subscriptions live in a SessionState under its own mutex. Answers, call ends and
 * event emissions arrive on the client node's thread and go back to the console through Call and
 * Fanout. Shutdown stops the worker, removes the observers and ends every open call.
 */
#include "hosting/ConsoleService.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbo/NodeId.h"
#include "Nimbo/PrivateServices.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "hosting/CommandsImpl.h"
#include "hosting/ConsoleAssets.h"
#include "hosting/JsonTyping.h"
#include "hosting/NodeImpl.h"
#include "hosting/PoolImpl.h"

namespace Tarn {

using Json = nlohmann::json;

namespace {

// Indexed by phase number (0 begin, 1 send, 2 end), the same numbering StartCall and ContinueCall
// use; ContinueCall only reads entries 1 and 2, for its error texts.
const char* const kPhaseNames[] = {"begin", "send", "end"};

// Wall-clock milliseconds since the epoch, stamped on the error and monitor lines that Broadcast
// sends.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Texts from bags and from other processes may hold bytes that are not UTF-8: they are replaced,
// never thrown about.
std::string Dump(const Json& value) {
    // An indent of -1 gives compact one-line text, and ensure_ascii false keeps non-ASCII
    // characters as raw UTF-8 instead of escaping them.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How deep the JSON text nests, counted without parsing it; stops counting past `limit`.
int NestingDepth(const std::string& text, int limit) {
    // Keeps the current depth and the deepest seen so far. Brackets inside string literals are
    // skipped, so "[" as a value does not count.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // A backslash skips the next byte, so an escaped quote does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // deepest is only updated when depth passes it, and counting stops once it exceeds
            // limit. With limit 2, the text "[[[" reaches depth 3 and breaks there, returning 3.
            if (++depth > deepest && (deepest = depth) > limit) break;
        } else if (c == ']' || c == '}') {
            // Stray closers can push depth below zero, but only the peak is returned.
            --depth;
        }
    }
    // When the scan was cut short this is limit + 1, which is why callers test with > limit.
    return deepest;
}

// The typed JSON rendering of the library, as a JSON value (its text when it does not parse).
Json TypedJson(const Parameters& parameters) {
    ZelUnicodeString text;
    parameters.ToJSON(text);
    // Parses with exceptions off, so bad text yields a discarded value rather than throwing.
    Json value = Json::parse(text.str(), nullptr, false);
    // Text that does not parse is kept as a JSON string, so the console still shows it.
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
    // A Message is recognised only by its plain shape: an object with an array "domainNames" and
    // an object "domains". Anything else is rendered as one entry with an empty domain.
    bool domains = plain.is_object() && plain.contains("domainNames") &&
                   plain["domainNames"].is_array() && plain.contains("domains") &&
                   plain["domains"].is_object();
    if (!domains) {
        out.push_back({"", std::move(plain), TypedJson(answer)});
        return out;
    }
    Parameters* all = nullptr;
    answer.ReadParameters("domains", all);
    // Whatever ReadParameters hands back is taken into a unique_ptr, so it is freed when Render
    // returns.
    std::unique_ptr<Parameters> owned(all);
    // Follows the order of domainNames and skips names that are not strings or are absent from
    // "domains". With domainNames ["a","b"] and domains holding only "a", one entry results.
    for (const auto& name : plain["domainNames"]) {
        if (!name.is_string()) continue;
        std::string domain = name.get<std::string>();
        if (!plain["domains"].contains(domain)) continue;
        Json typed;
        Parameters* one = nullptr;
        // typed stays null when the domain's typed bag cannot be read. A read counts as done when
        // it returns a non-negative result and a non-null bag.
        if (owned && owned->ReadParameters(domain, one) >= 0 && one != nullptr) {
            typed = TypedJson(*one);
            // Each domain's bag is freed once its typed rendering is taken.
            delete one;
        }
        out.push_back({domain, plain["domains"][domain], std::move(typed)});
    }
    return out;
}

std::string ContentType(const std::string& path) {
    auto ends = [&path](const char* suffix) {
        std::size_t n = std::strlen(suffix);
        // Checks the size first, so a path shorter than the suffix never gets a negative offset.
        // "/app.js" matches ".js", while "/a.json" falls through to octet-stream.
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
    // An optional member that is absent succeeds and leaves out unchanged. A member that is
    // present but empty or not a string fails even when optional.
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
    // An absent member succeeds and keeps the caller's default, so version stays 0 in StartCall.
    if (it == request.end()) return true;
    // Accepts integers from 0 through 1000000000 only. Floats such as 1.5, negatives and larger
    // values fail.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 1000000000) {
        error = std::string("\"") + name + "\" must be a whole number";
        return false;
    }
    // The bound of 1000000000 fits a 32-bit long, so the cast keeps the value.
    out = static_cast<long>(it->get<long long>());
    return true;
}

bool ObjectMember(const Json& request, const char* name, Json& out, std::string& error) {
    auto it = request.find(name);
    // An absent member leaves out as it was; StartCall relies on this to keep "end" null, meaning
    // no end phase.
    if (it == request.end()) return true;
    if (!it->is_object()) {
        error = std::string("\"") + name + "\" must be an object";
        return false;
    }
    out = *it;
    return true;
}

bool StringArrayMember(const Json& request, const char* name, Json& out, std::string& error) {
    auto it = request.find(name);
    // null counts as absent.
    if (it == request.end() || it->is_null()) return true;
    bool ok = it->is_array();
    // A non-array iterates over an empty array, so ok stays false. Any non-string item turns ok
    // false for good.
    for (const auto& item : ok ? *it : Json::array()) ok = ok && item.is_string();
    if (!ok) {
        error = std::string("\"") + name + "\" must be an array of strings";
        return false;
    }
    out = *it;
    return true;
}

}  // namespace

// --- State shared with the node threads
// ------------------------------------------------------------

struct ConsoleService::SessionState {
    // The hypervisor's session, through which every event and reply for this console is written.
    std::shared_ptr<Nimbo::ConsoleSession> link;
    std::mutex mutex;  // everything below
    std::map<long, std::shared_ptr<Call>> calls;
    std::map<long, std::shared_ptr<Subscription>> subscriptions;
    // Call and subscription numbers start at 1 in each session and are never reused within it.
    long nextCall = 1;
    long nextSubscription = 1;
    std::size_t queued = 0;  // requests waiting for the worker; under the service's mutex_
    // When set, Broadcast sends this session the error and monitor lines.
    bool monitor = false;
    // Set by OnClose and Shutdown. Worker tasks that find it set return without replying or
    // registering anything.
    bool closed = false;

    // The link's result is returned, but no caller in this file looks at it.
    bool Send(const Json& message) const { return link->Send(Dump(message)); }
};

// One call of a console. Its answers and its end come on the client node's thread; its phases
// are sent from the worker.
struct ConsoleService::Call {
    long number = 0;
    // Held weakly, so answers or an end that arrive after the session has gone are counted but not
    // sent.
    std::weak_ptr<SessionState> session;
    Json record;  // the command's declaration, null when none was found
    // Set when the pool's deployment was listed and does not declare the command: an end without
    // answers is then most likely its serving node not knowing it, which the console says.
    std::string undeclared;
    TarnJson::TypeCatalog catalog;
    // Checked by ExpireCalls after each worker turn; once it passes, the call ends with reason
    // "timeout".
    std::chrono::steady_clock::time_point deadline;

    std::mutex mutex;                           // the members below
    std::unique_ptr<IterativeRequest> request;  // until the end phase is sent or the call ends
    // Once set, ContinueCall refuses any further send or end for this call.
    bool endSent = false;
    bool ended = false;
    // Counted under the call mutex and reported as "answers" in the ended event.
    int answers = 0;

    void Answer(const Parameters& answer) {
        auto owner = session.lock();
        {
            std::lock_guard<std::mutex> hold(mutex);
            // Answers that come after End are dropped and not counted.
            if (ended) return;
            ++answers;
        }
        if (!owner) return;
        // Each domain of a Message becomes its own "answer" event under the same call number, so a
        // three-domain answer sends three events.
        for (auto& one : Render(answer)) {
            owner->Send({{"event", "answer"},
                         {"call", number},
                         {"domain", one.domain},
                         {"value", std::move(one.value)},
                         {"typed", std::move(one.typed)}});
        }
    }

    // Ends the call once and tells the console; the request handle, when still held, is handed
    // back so that the caller drops it where no node lock is held.
    std::unique_ptr<IterativeRequest> End(const char* reason) {
        std::unique_ptr<IterativeRequest> handle;
        int count;
        {
            std::lock_guard<std::mutex> hold(mutex);
            // Only the first End sends the ended event and hands out the handle; later calls get
            // an empty handle.
            if (ended) return handle;
            ended = true;
            count = answers;
            handle = std::move(request);
        }
        if (auto owner = session.lock()) {
            Json event{{"event", "ended"}, {"call", number}, {"answers", count}, {"reason", reason}};
            // The undeclared text is attached only to a revoked end that had no answers.
            if (count == 0 && !undeclared.empty() && std::string_view(reason) == "revoked") {
                event["error"] = undeclared;
            }
            owner->Send(event);
            // The call's own lock is already released here, so the call and session locks are
            // never held together in End.
            std::lock_guard<std::mutex> hold(owner->mutex);
            owner->calls.erase(number);
        }
        // A caller that ignores the result destroys the handle at once on its own thread.
        return handle;
    }
};

// Dies with the last copy of a request's callback, which the client node drops when the serving
// node revokes the call (or when the request could not be set up): the sign that a call ended.
struct CallEndSignal {
    std::function<void()> onEnd;
    ~CallEndSignal() {
        // The makers reset their own pointer right after building the callback. From then on the
        // signal lives only in the callback's copies, so this fires when the client node drops the
        // last one.
        if (onEnd) onEnd();
    }
};

struct ConsoleService::Subscription {
    long number = 0;
    std::string event;
    std::weak_ptr<SessionState> session;
    // Written by Unsubscribe, OnClose and Shutdown, and read on the client node's thread without
    // the session mutex, hence atomic.
    std::atomic<bool> active{true};
};

// The client node subscribes once per (emitter, event); every console subscription of the event
// hears its emissions.
struct ConsoleService::Fanout {
    std::mutex mutex;
    // Weak entries, so dropped or inactive subscriptions are removed lazily by Emit and Subscribe.
    std::vector<std::weak_ptr<Subscription>> subscriptions;
    // Ids of the emitter nodes the client node already subscribed to for this event. Subscribe
    // uses them to avoid subscribing the client node twice.
    std::set<std::string> emitters;

    // Runs on the client node's thread for each emission of the event.
    void Emit(const std::string& event, const Parameters& emission) {
        std::vector<std::shared_ptr<Subscription>> live;
        {
            std::lock_guard<std::mutex> hold(mutex);
            // Prunes dead and inactive entries while collecting strong references, so sending
            // happens after the fanout mutex is released.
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
        // Skips rendering when nobody listens.
        if (live.empty()) return;
        // Rendered once and shared by every listening subscription.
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

ConsoleService::ConsoleService(CommandsImpl& commands) : commands_(commands) {
    // The worker starts with the service and captures this, so it must be joined before the
    // service goes; the destructor calls Shutdown for that.
    worker_ = std::thread([this] { Work(); });
}

ConsoleService::~ConsoleService() { Shutdown(); }

void ConsoleService::Shutdown() {
    std::map<std::uint64_t, SessionPtr> sessions;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A second Shutdown, including the one from the destructor, finds the worker already
        // joined and returns.
        if (stopping_ && !worker_.joinable()) return;
        stopping_ = true;
        // stopped_ is read without mutex_ by FetchListing's wait loop and by StartCall, so a stop
        // cuts listing waits short.
        stopped_.store(true);
        sessions.swap(sessions_);
        // Queued tasks are dropped unrun, releasing the sessions and request handles they
        // captured.
        tasks_.clear();
    }
    changed_.notify_all();
    // Joined only after the wake-up, so the worker sees stopping_ and leaves its loop.
    if (worker_.joinable()) worker_.join();
    if (errorObserver_ != 0) Nimbo::PrivateServices::RemoveObserver(errorObserver_);
    if (monitorObserver_ != 0) Nimbo::PrivateServices::RemoveObserver(monitorObserver_);
    errorObserver_ = monitorObserver_ = 0;
    // Sessions were swapped out under mutex_, so each is closed and its calls ended without that
    // lock.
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
        // The worker is gone, so each handle End returns is destroyed right here instead of being
        // posted.
        for (auto& call : calls) call.second->End("cancelled");
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Cleared last, after the join; callbacks still held by the client node keep their own Fanout
    // references.
    fanouts_.clear();
}

// --- The hypervisor's calls ----------------------------------------------------------------------

void ConsoleService::OnOpen(const std::shared_ptr<Nimbo::ConsoleSession>& link) {
    auto session = std::make_shared<SessionState>();
    session->link = link;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Once Shutdown has begun, the session is not registered and gets no hello.
        if (stopping_) return;
        // Keyed by the link id, which OnText and OnClose look up.
        sessions_[link->GetId()] = session;
    }
    // Installed once, with the first session that opens. Their ids are kept for removal in
    // Shutdown, where 0 means none installed.
    if (errorObserver_ == 0) {
        // The observers hold the service weakly: a line published while it goes is dropped.
        std::weak_ptr<ConsoleService> self = weak_from_this();
        errorObserver_ = Nimbo::PrivateServices::AddErrorObserver(
            [self](const ZelUnicodeString& message, const ZelUnicodeString& source) {
                if (auto service = self.lock()) {
                    // Broadcast sends only to sessions that turned monitoring on.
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
    // The greeting sent on every open. "embedded" is true when the context reaches no other
    // process.
    session->Send({{"event", "hello"},
                   {"protocol", 1},
                   {"pid", static_cast<long>(getpid())},
                   {"library", TARN_VERSION},
                   {"embedded", !commands_.GetContext().ReachesOtherProcesses()}});
}

void ConsoleService::OnClose(const std::shared_ptr<Nimbo::ConsoleSession>& link) {
    SessionPtr session;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = sessions_.find(link->GetId());
        // A link that is not registered, whether never opened or already taken by Shutdown, is
        // ignored.
        if (found == sessions_.end()) return;
        session = found->second;
        sessions_.erase(found);
    }
    std::map<long, std::shared_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        // Marking the session closed stops worker tasks already queued for it from registering new
        // calls or subscriptions.
        session->closed = true;
        calls.swap(session->calls);
        for (auto& subscription : session->subscriptions) subscription.second->active = false;
        session->subscriptions.clear();
    }
    // The open calls are abandoned: their handles are dropped on the worker, where the requests
    // live, and the serving nodes see their client go.
    for (auto& call : calls) {
        // The handle becomes a shared_ptr so the empty task can hold it; the request is destroyed
        // when the worker disposes of that task. A task posted without an owner skips the
        // per-session and byte budgets. If posting fails, the handle goes here with the rejected
        // lambda.
        auto handle = std::shared_ptr<IterativeRequest>(call.second->End("cancelled"));
        if (handle) Post([handle] {});
    }
}

void ConsoleService::OnText(const std::shared_ptr<Nimbo::ConsoleSession>& link,
                            const std::string& text) {
    SessionPtr session;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = sessions_.find(link->GetId());
        // Text from a link that is not registered is ignored.
        if (found == sessions_.end()) return;
        session = found->second;
    }
    // Depth is measured before parsing, so overly nested text never reaches the parser.
    if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
        Fail(session, nullptr,
             "malformed JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return;
    }
    Json request;
    try {
        request = Json::parse(text);
    } catch (const Json::exception& e) {
        std::string reason = e.what();
        auto bracket = reason.find("] ");
        if (reason.compare(0, 1, "[") == 0 && bracket != std::string::npos) {
            reason.erase(0, bracket + 2);
        }
        Fail(session, nullptr, "malformed JSON: " + reason);
        return;
    }
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
        // The id is echoed only when the request is an object that has one.
        Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
        Fail(session, id, "a request is an object with a string \"op\"");
        return;
    }
    // The text size is charged against the worker queue's byte budget.
    Dispatch(session, request, text.size());
}

bool ConsoleService::FindAsset(const std::string& path, std::string& contentType,
                               std::string& body) {
    // Cuts any query or fragment, so "/app.js?v=2" looks up "/app.js".
    std::string wanted = path.substr(0, path.find_first_of("?#"));
    // The root and an empty path both serve "/index.html".
    if (wanted.empty() || wanted == "/") wanted = "/index.html";
    // The asset table ends with an entry whose path is null.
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

void ConsoleService::Reply(const SessionPtr& session, const Json& id, Json reply) {
    // An id or ok the reply already held is overwritten. id is null when the request had none.
    reply["id"] = id;
    reply["ok"] = true;
    session->Send(reply);
}

void ConsoleService::Fail(const SessionPtr& session, const Json& id, const std::string& error) {
    session->Send({{"id", id}, {"ok", false}, {"error", error}});
}

void ConsoleService::Dispatch(const SessionPtr& session, const Json& request,
                              std::size_t size) {
    const std::string& op = request["op"].get_ref<const std::string&>();
    Json id = request.contains("id") ? request["id"] : Json();
    // These five read in-process state and are answered at once on the thread that delivered the
    // text.
    if (op == "pools") return Reply(session, id, {{"pools", Pools()}});
    if (op == "nodes") return Reply(session, id, {{"nodes", Nodes()}});
    if (op == "instances") return Reply(session, id, {{"instances", Instances()}});
    if (op == "monitor") return Monitor(session, request);
    if (op == "unsubscribe") return Unsubscribe(session, request);

    // The others wait on nodes: the worker runs them, one after the other.
    std::function<void()> task;
    if (op == "commands") {
        task = [this, session, request] {
            Listing(session, request, "getCommands", "pools", "commands");
        };
    } else if (op == "types") {
        task = [this, session, request] {
            Listing(session, request, "getTypes", "categories", "types");
        };
    } else if (op == "call") {
        task = [this, session, request] { StartCall(session, request); };
    } else if (op == "send" || op == "end") {
        // "send" and "end" share ContinueCall; end selects phase 2 instead of 1.
        bool end = op == "end";
        task = [this, session, request, end] { ContinueCall(session, request, end); };
    } else if (op == "cancel") {
        task = [this, session, request] { CancelCall(session, request); };
    } else if (op == "subscribe") {
        task = [this, session, request] { Subscribe(session, request); };
    } else {
        // Unknown operations fail at once and are never queued.
        return Fail(session, id, "unknown operation \"" + op + "\"");
    }
    // Post refuses when stopping, when the queue is full, or when the byte or per-session budget
    // is spent.
    if (!Post(std::move(task), session, size)) Fail(session, id, "the console is busy; try again");
}

Json ConsoleService::Nodes() {
    Json nodes = Json::array();
    for (Node* node : commands_.GetNodes()) {
        NodeImpl& impl = NodeInternal::Impl(*node);
        // Left as constructed when the node has no kernel node; the row then has an empty name.
        Nimbo::NodeId id;
        Nimbo::Node* kernel = impl.GetKernelNode();
        // Fills id with this node's own identity, from which the id text, status and queue length
        // are read.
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

Json ConsoleService::Pools() {
    Json nodes = Nodes();
    Json pools = Json::array();
    for (const auto& name : commands_.GetPoolNames()) {
        Json members = Json::array();
        for (const auto& node : nodes) {
            // Nodes are matched to pools by pool name, so a pool with no nodes still appears with
            // an empty list.
            if (node["pool"] == name.str()) members.push_back(node);
        }
        pools.push_back({{"name", name.str()}, {"nodes", std::move(members)}});
    }
    return pools;
}

Json ConsoleService::Instances() {
    Json instances = Json::array();
    for (Node* node : commands_.GetNodes()) {
        NodeImpl& impl = NodeInternal::Impl(*node);
        Nimbo::NodeId id;
        if (Nimbo::Node* kernel = impl.GetKernelNode()) kernel->SelectMyself(id);
        // One row per live call of every node, tagged with the node's id and pool.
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

void ConsoleService::Monitor(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    auto on = request.find("on");
    if (on == request.end() || !on->is_boolean())
        return Fail(session, id, "\"on\" must be a boolean");
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        // Broadcast reads this flag under the same mutex.
        session->monitor = on->get<bool>();
    }
    Reply(session, id, Json::object());
}

void ConsoleService::Unsubscribe(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    long number = 0;
    std::string error;
    // The contains check is needed because NumberMember accepts an absent member. In that case
    // error stays empty and the generic text is used.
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
            // Removed from the session under its mutex and marked inactive afterwards.
            session->subscriptions.erase(found);
        }
    }
    if (!subscription) return Fail(session, id, "no subscription " + std::to_string(number));
    // The Fanout drops it on its next Emit or Subscribe. The client node's own event subscription
    // is kept.
    subscription->active = false;
    Reply(session, id, Json::object());
}

// --- Requests on the worker ----------------------------------------------------------------------

Node* ConsoleService::Client() {
    // Made on the worker at first use in kClientPool and reused from then on; a null result is
    // retried on the next call.
    if (client_ == nullptr) client_ = commands_.GetPool(kClientPool).CreateCallbackNode();
    return client_;
}

bool ConsoleService::FetchListing(const char* command, const char* filterName, const Json& filter,
                                  Json& answer, std::string& error) {
    Node* client = Client();
    Nimbo::NodeId target;
    // Select picks a node of kListingPool to answer the listing.
    if (client == nullptr || client->Select(kListingPool, target) < 0) {
        error = std::string("no node in pool ") + kListingPool + " answers " + command;
        return false;
    }
    // Shared by the callbacks and this thread, so it survives if an answer or the end signal
    // arrives after this call has returned.
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Json> answer;
        bool ended = false;
    };
    auto wait = std::make_shared<Wait>();
    {
        auto signal = std::make_shared<CallEndSignal>();
        signal->onEnd = [wait] {
            std::lock_guard<std::mutex> hold(wait->mutex);
            wait->ended = true;
            wait->changed.notify_all();
        };
        Node::Callable callback([wait, signal](const Parameters& p) -> long {
            Json plain = TarnJson::ToPlainJson(p);
            std::lock_guard<std::mutex> hold(wait->mutex);
            // Only the first answer is kept; later ones only wake the waiter.
            if (!wait->answer) wait->answer = std::move(plain);
            wait->changed.notify_all();
            return 0;
        });
        // From here the signal lives only in the callback, so its onEnd marks the wait ended when
        // the client node drops the callback.
        signal.reset();
        IterativeRequest request = client->CreateIterativeRequest(target, command, 1, callback);
        // Drops the local copy of the callback, so only the request's copies remain.
        callback = Node::Callable();
        Parameters empty = client->CreateParameters();
        Parameters filtered = client->CreateParameters();
        // The filter goes into the send phase only when it has items; otherwise the send carries
        // an empty bag.
        if (filter.is_array() && !filter.empty()) {
            std::vector<ZelUnicodeString> values;
            for (const auto& item : filter) values.emplace_back(item.get<std::string>());
            filtered.WriteStringArray(filterName, values);
        }
        // Begin, send and end are sent in order and stop at the first failure.
        if (request.Begin(empty) < 0 || request.Send(filtered) < 0 || request.End(empty) < 0) {
            error = std::string(command) + " could not be sent";
            return false;
        }
    }
    // Wakes at least every 100 ms so a stop is noticed. It gives up only once the deadline set by
    // listingTimeout_ has passed.
    auto deadline = std::chrono::steady_clock::now() + listingTimeout_;
    std::unique_lock<std::mutex> lock(wait->mutex);
    while (!wait->answer && !wait->ended && !stopped_.load()) {
        if (wait->changed.wait_until(lock,
                                     std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(100))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (!wait->answer) {
        // "gave no answer" when the request ended without one. Otherwise "timed out", which also
        // covers a stop.
        error = std::string(command) + (wait->ended ? " gave no answer" : " timed out");
        return false;
    }
    answer = std::move(*wait->answer);
    return true;
}

void ConsoleService::Listing(const SessionPtr& session, const Json& request, const char* command,
                             const char* filterName, const char* recordsName) {
    Json id = request.contains("id") ? request["id"] : Json();
    Json filter = Json::array();
    std::string error;
    if (!StringArrayMember(request, filterName, filter, error)) return Fail(session, id, error);
    Json answer;
    if (!FetchListing(command, filterName, filter, answer, error)) return Fail(session, id, error);
    // A missing or non-array records member replies with an empty list.
    Json records = answer.contains(recordsName) && answer[recordsName].is_array()
                       ? answer[recordsName]
                       : Json::array();
    Reply(session, id,
          {{recordsName, std::move(records)}, {"errors", TarnJson::RecordText(answer, "errors")}});
}

void ConsoleService::StartCall(const SessionPtr& session, const Json& request) {
    Json id = request.contains("id") ? request["id"] : Json();
    std::string pool, command, error;
    long version = 0;
    // begin defaults to an empty object, so Begin is always sent. end stays null unless given, and
    // then no End is sent until a later "end" request.
    Json begin = Json::object();
    Json end;
    if (!StringMember(request, "pool", pool, error) ||
        !StringMember(request, "command", command, error) ||
        !NumberMember(request, "version", version, error) ||
        !ObjectMember(request, "begin", begin, error) ||
        !ObjectMember(request, "end", end, error)) {
        return Fail(session, id, error);
    }
    Json sends = Json::array();
    if (request.contains("send")) {
        bool ok = request["send"].is_array();
        for (const auto& item : ok ? request["send"] : Json::array()) ok = ok && item.is_object();
        if (!ok) return Fail(session, id, "\"send\" must be an array of objects");
        sends = request["send"];
    }
    // Seconds; the default is 30 and the accepted range is above 0 up to 86400.
    double timeout = 30;
    if (request.contains("timeout")) {
        const Json& value = request["timeout"];
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 86400) {
            return Fail(session, id, "\"timeout\" must be a number of seconds, at most 86400");
        }
        timeout = value.get<double>();
    }
    {
        // An early check before the slow listings. It is repeated before registering, because the
        // session may close while they are awaited.
        std::lock_guard<std::mutex> hold(session->mutex);
        if (session->closed) return;
        if (session->calls.size() >= kMaxOpenCalls) return Fail(session, id, "too many open calls");
    }

    // The declaration types the phases; where the deployment cannot be listed, the rule for
    // undeclared values does, as in tarn call.
    auto call = std::make_shared<Call>();
    Json listing, types;
    std::string ignored;
    // Two listings: the command records of this pool, then every type for the catalog. A failure
    // of either leaves record null or the catalog empty, and the call still goes out.
    if (FetchListing("getCommands", "pools", Json::array({pool}), listing, ignored)) {
        if (FetchListing("getTypes", "categories", Json::array(), types, ignored)) {
            call->catalog = TarnJson::CatalogOfTypes(types.value("types", Json::array()));
        }
        const Json records = listing.value("commands", Json::array());
        if (const Json* record = TarnJson::FindCommandRecord(records, pool, command, version)) {
            call->record = *record;
        }
    }
    if (stopped_.load()) return;  // the listings were cut short by the stop
    // An absent version becomes the declared one, or 1 when no record was found.
    if (version == 0) version = call->record.is_null() ? 1 : TarnJson::RecordVersion(call->record);
    // Only a listing that succeeded without a record marks the call undeclared. An unreachable
    // deployment reports "deployed" true.
    if (listing.is_object() && call->record.is_null()) {
        call->undeclared = "no answer: " + command + " version " + std::to_string(version) +
                           " is not deployed in pool " + pool;
    }

    Node* client = Client();
    std::vector<std::pair<int, Parameters>> phases;
    // Types one phase against the declared "in" block when the record resolves it, else passes a
    // null block. The first failure is kept in error, which stops the loops below.
    auto type = [&](int phase, const Json& value, const std::string& label) {
        TarnJson::DeclaredBlock declared;
        const TarnJson::DeclaredBlock* block = nullptr;
        if (!call->record.is_null()) {
            std::string problem;
            auto resolved = TarnJson::PhaseBlock(call->record, phase, "in", call->catalog, problem);
            if (resolved) {
                declared = *resolved;
                block = &declared;
            }
        }
        Parameters parameters = client->CreateParameters();
        std::string problem;
        if (!TarnJson::WriteTyped(value, block, call->catalog, parameters, problem)) {
            error = label + ": " + problem;
            return;
        }
        phases.emplace_back(phase, std::move(parameters));
    };
    if (client == nullptr) return Fail(session, id, "the console has no client node");
    type(0, begin, "begin");
    for (std::size_t i = 0; i < sends.size() && error.empty(); ++i) {
        type(1, sends[i], "send[" + std::to_string(i) + "]");
    }
    if (error.empty() && !end.is_null()) type(2, end, "end");
    if (!error.empty()) return Fail(session, id, error);

    Nimbo::NodeId target;
    // The target is chosen before the call is registered, so a pool without nodes leaves nothing
    // behind.
    if (client->Select(pool, target) < 0) return Fail(session, id, "no node in pool " + pool);

    call->session = session;
    // Fractional seconds are kept: a timeout of 1.5 gives a deadline 1500 ms from now.
    call->deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(timeout));
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        if (session->closed) return;
        if (session->calls.size() >= kMaxOpenCalls) return Fail(session, id, "too many open calls");
        // Numbered under the session mutex, so each session's numbers stay distinct.
        call->number = session->nextCall++;
        session->calls[call->number] = call;
    }
    {
        auto signal = std::make_shared<CallEndSignal>();
        std::weak_ptr<Call> weak = call;
        std::weak_ptr<ConsoleService> self = weak_from_this();
        // Runs on the client node's thread when it drops the callback.
        signal->onEnd = [self, weak] {
            auto ended = weak.lock();
            if (!ended) return;
            auto handle = std::shared_ptr<IterativeRequest>(ended->End("revoked"));
            // Dropped on the worker, never under the client node's locks; the node may outlive
            // the service at teardown, and then drops it itself.
            auto service = self.lock();
            // A failed post, as at stop, keeps the handle in leftovers_ so it is not destroyed
            // under the client node's locks.
            if (handle && service && !service->Post([handle] {})) {
                std::lock_guard<std::mutex> hold(service->mutex_);
                service->leftovers_.push_back(handle);
            }
        };
        // Holds the call only weakly, so answers for a call that is gone are ignored.
        Node::Callable callback([weak, signal](const Parameters& answer) -> long {
            if (auto live = weak.lock()) live->Answer(answer);
            return 0;
        });
        signal.reset();
        // Made on the heap so it can be moved into the call, and handed back by End.
        auto handle = std::make_unique<IterativeRequest>(client->CreateIterativeRequest(
            target, command.c_str(), static_cast<int>(version), callback));
        callback = Node::Callable();
        std::lock_guard<std::mutex> hold(call->mutex);
        // The session may have closed meanwhile and ended the call: then nothing is sent, and the
        // handle, never begun, goes here.
        if (!call->ended) call->request = std::move(handle);
    }
    // Replies before sending the phases, so the console knows the call number before any answer or
    // ended event arrives.
    Reply(session, id,
          {{"call", call->number}, {"version", version}, {"deployed", call->undeclared.empty()}});

    bool sent = true;
    for (auto& phase : phases) {
        // Each phase is sent under the call mutex, so an End on another thread cannot take the
        // request in the middle of a send.
        std::lock_guard<std::mutex> hold(call->mutex);
        if (call->ended || !call->request) break;  // ended meanwhile
        long result = phase.first == 0   ? call->request->Begin(phase.second)
                      : phase.first == 1 ? call->request->Send(phase.second)
                                         : call->request->End(phase.second);
        // endSent is set even when End fails.
        if (phase.first == 2) call->endSent = true;
        if (result < 0) {
            sent = false;
            break;
        }
    }
    if (!sent) {
        // The failed call is ended here, and its handle is destroyed on the worker.
        auto handle = call->End("failed");
        handle.reset();
    }
}

void ConsoleService::ContinueCall(const SessionPtr& session, const Json& request, bool end) {
    Json id = request.contains("id") ? request["id"] : Json();
    long number = 0;
    std::string error;
    Json value = Json::object();
    if (!request.contains("call") || !NumberMember(request, "call", number, error)) {
        return Fail(session, id, error.empty() ? "\"call\" must be a whole number" : error);
    }
    if (!ObjectMember(request, "parameters", value, error)) return Fail(session, id, error);
    // Parameters are optional for "end", which then sends an empty object, but required for
    // "send".
    if (!end && !request.contains("parameters")) {
        return Fail(session, id, "\"parameters\" must be an object");
    }
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        auto found = session->calls.find(number);
        if (found != session->calls.end()) call = found->second;
    }
    if (!call) return Fail(session, id, "no call " + std::to_string(number));

    int phase = end ? 2 : 1;
    TarnJson::DeclaredBlock declared;
    const TarnJson::DeclaredBlock* block = nullptr;
    if (!call->record.is_null()) {
        std::string problem;
        auto resolved = TarnJson::PhaseBlock(call->record, phase, "in", call->catalog, problem);
        if (resolved) {
            declared = *resolved;
            block = &declared;
        }
    }
    Node* client = Client();
    if (client == nullptr) return Fail(session, id, "the console has no client node");
    Parameters parameters = client->CreateParameters();
    std::string problem;
    // Typed against the same declaration StartCall resolved, using the call's catalog.
    if (!TarnJson::WriteTyped(value, block, call->catalog, parameters, problem)) {
        return Fail(session, id, std::string(kPhaseNames[phase]) + ": " + problem);
    }
    long result;
    {
        std::lock_guard<std::mutex> hold(call->mutex);
        // Fails when the call has ended, its request was never set, or its end was already sent.
        if (!call->request || call->endSent) {
            return Fail(session, id, "call " + std::to_string(number) + " has ended its phases");
        }
        result = end ? call->request->End(parameters) : call->request->Send(parameters);
        if (end) call->endSent = true;
    }
    if (result < 0) {
        // A failed phase ends the call. The handle End returns is dropped on the worker.
        call->End("failed");
        return Fail(session, id, std::string(kPhaseNames[phase]) + " could not be sent");
    }
    Reply(session, id, Json::object());
}

void ConsoleService::CancelCall(const SessionPtr& session, const Json& request) {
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
    // The ok reply goes before End, so it precedes the ended event on the session.
    Reply(session, id, Json::object());
    call->End("cancelled");  // the handle dropped here abandons the call
}

void ConsoleService::Subscribe(const SessionPtr& session, const Json& request) {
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
        // An early check. The closed state is checked again before registering, because finding
        // the emitter can take time.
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
    // fanouts_ is used here on the worker without mutex_. Shutdown clears it only after joining
    // the worker.
    auto existing = fanouts_.find(event);
    // known means the client node already subscribed to this event on this emitter node.
    const bool known = existing != fanouts_.end() && existing->second->emitters.count(emitterId);
    // eventSubscriptions_ counts distinct (emitter, event) subscriptions of the client node. New
    // ones beyond the limit are refused, while known ones are always allowed.
    if (!known && eventSubscriptions_ >= kMaxEventSubscriptions) {
        return Fail(session, id, "the console subscribes to at most " +
                                     std::to_string(kMaxEventSubscriptions) +
                                     " events of nodes; subscribe to one it already hears");
    }
    // There is one Fanout per event name. Subscribing to "tick" in pool A on node X, then in pool
    // B on node Y, gives one fanout with emitters {X, Y} and a count of 2. Each console
    // subscription to "tick" then hears both nodes.
    std::shared_ptr<Fanout> fanout =
        existing != fanouts_.end() ? existing->second : std::make_shared<Fanout>();
    if (!known) {
        std::shared_ptr<Fanout> target = fanout;
        // Holds the Fanout strongly, so it lives as long as the client node keeps the callback.
        Node::Callable callback([target, event](const Parameters& emission) -> long {
            target->Emit(event, emission);
            return 0;
        });
        // On failure nothing is recorded and the count is unchanged.
        if (client->Subscribe(emitter, event.c_str(), callback) < 0) {
            return Fail(session, id, "cannot subscribe to " + event + " on pool " + pool);
        }
        fanout->emitters.insert(emitterId);
        fanouts_[event] = fanout;
        ++eventSubscriptions_;
    }
    auto subscription = std::make_shared<Subscription>();
    subscription->event = event;
    subscription->session = session;
    {
        std::lock_guard<std::mutex> hold(session->mutex);
        // If the session closed meanwhile, nothing is replied, but the client node's subscription
        // stays counted.
        if (session->closed) return;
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
    // The reply carries the subscription number and the id of the emitter node chosen.
    Reply(session, id, {{"subscription", subscription->number}, {"node", emitterId}});
}

void ConsoleService::ExpireCalls() {
    std::vector<SessionPtr> sessions;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Sessions are copied out, so mutex_ is not held while calls end.
        for (auto& entry : sessions_) sessions.push_back(entry.second);
    }
    auto now = std::chrono::steady_clock::now();
    for (auto& session : sessions) {
        std::vector<std::shared_ptr<Call>> expired;
        {
            std::lock_guard<std::mutex> hold(session->mutex);
            for (auto& call : session->calls) {
                // Expired calls are collected under the session mutex and ended outside it, since
                // End takes that mutex itself.
                if (call.second->deadline <= now) expired.push_back(call.second);
            }
        }
        for (auto& call : expired) call->End("timeout");  // abandons it
    }
}

// --- The worker
// --------------------------------------------------------------------------------------

bool ConsoleService::Post(std::function<void()> task, const SessionPtr& owner, std::size_t size) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The task count limit holds for every task, with or without an owner.
        if (stopping_ || tasks_.size() >= kMaxQueuedTasks) return false;
        // Only tasks with an owning session count against the byte and per-session budgets; handle
        // drops are posted without one. When nothing is queued, a single request is accepted at
        // any size.
        if (owner) {
            // One request may be as large as a frame; more wait only within the budget.
            if (queuedBytes_ > 0 && queuedBytes_ + size > kMaxQueuedBytes) return false;
            if (owner->queued >= kMaxQueuedPerSession) return false;
            ++owner->queued;
            queuedBytes_ += size;
        }
        // The task holds its session, keeping it alive until the task runs or is dropped.
        tasks_.push_back(Task{std::move(task), owner, size});
    }
    changed_.notify_one();
    return true;
}

void ConsoleService::Work() {
    for (;;) {
        std::function<void()> task;
        std::vector<std::shared_ptr<IterativeRequest>> leftovers;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Waits at most 250 ms, so ExpireCalls also runs when no request comes.
            changed_.wait_for(lock, std::chrono::milliseconds(250),
                              [this] { return stopping_ || !tasks_.empty(); });
            // Checked before taking a task; Shutdown has already cleared the queue.
            if (stopping_) break;
            if (!tasks_.empty()) {
                Task& next = tasks_.front();
                task = std::move(next.run);
                if (next.owner) {
                    // The budgets are released when a task is taken, before it runs.
                    --next.owner->queued;
                    queuedBytes_ -= next.size;
                }
                tasks_.pop_front();
            }
            // Handles parked by failed posts are swapped out and destroyed just below, on this
            // thread without mutex_.
            leftovers.swap(leftovers_);
        }
        leftovers.clear();
        if (task) {
            // A task that throws a standard exception has its text published as an error, and the
            // worker carries on.
            try {
                task();
            } catch (const std::exception& e) {
                Nimbo::PrivateServices::PublishError(
                    commands_.GetContext(), std::string("console request failed: ") + e.what(),
                    "Tarn::ConsoleService");
            }
        }
        // Runs after every turn, with or without a task.
        ExpireCalls();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Drops handles parked after the loop ended.
    leftovers_.clear();
}

void ConsoleService::Broadcast(const Json& event) {
    // A line published while a line is being sent (a session closing as it overflows, say) is
    // not sent again, so that lines never feed on themselves.
    thread_local bool broadcasting = false;
    // The flag is per thread, so only re-entry on the same thread is stopped.
    if (broadcasting) return;
    broadcasting = true;
    std::vector<SessionPtr> listeners;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The sessions are copied out under mutex_, and the sending happens without it.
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
        // Serialized at most once, and only when some session listens.
        if (text.empty()) text = Dump(event);
        session->link->Send(text);
    }
    broadcasting = false;
}

}  // namespace Tarn

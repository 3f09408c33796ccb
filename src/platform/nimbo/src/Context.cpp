/*
 * Builds a Context from its settings and runs the shared state behind it. Resolved fills each
 * unset setting from the environment, then from fixed defaults. ContextImpl picks a transport by
 * the URL's scheme but connects it only in PrepareLaunch. The registry keeps local nodes and
 * proxies in per-name pools under one mutex; Select picks from them round-robin or least-loaded,
 * asking the transport to discover a name once when none is found. Idle waiting pairs a
 * pending-message counter with a waiter count and a condition variable.
 */
#include "Nimbo/Context.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <tuple>

#include "ContextImpl.h"
#include "Nimbo/Environment.h"
#include "Nimbo/PrivateServices.h"
#include "NodeCore.h"
#include "NodeInternal.h"
#include "Transport.h"
#include "TransportTable.h"

namespace Nimbo {

// Works on a copy, so the caller's settings stay as set. A value already set wins; otherwise the
// environment variable is read, unless ignoreEnvironment_ is set, and then a default applies.
ContextSettings ContextSettings::Resolved() const {
    ContextSettings resolved(*this);
    auto fill = [this](ZelUnicodeString& value, const char* variable) {
        if (value.str().empty() && !ignoreEnvironment_) value = getEnv(variable);
    };
    fill(resolved.url_, "NIMBO_URL");
    fill(resolved.system_, "NIMBO_SYSTEM");
    fill(resolved.caFile_, "NIMBO_TLS_CA");
    fill(resolved.certificateFile_, "NIMBO_TLS_CERT");
    fill(resolved.keyFile_, "NIMBO_TLS_KEY");
    fill(resolved.identity_, "NIMBO_IDENTITY");
    // These defaults apply also when the environment was ignored or its variable is empty, so
    // system and identity are never empty after this.
    if (resolved.system_.str().empty()) resolved.system_ = "nimbo";
    if (resolved.identity_.str().empty()) resolved.identity_ = "default";
    auto fillTime = [this](std::chrono::milliseconds& value, const char* variable,
                           std::chrono::milliseconds fallback) {
        // A positive value already set wins. Otherwise the fallback stands unless the variable is
        // a whole positive decimal: "250" gives 250 ms, while "0", "-5", "250ms" and an empty text
        // keep the fallback, since end must reach the terminator and parsed must be above 0.
        if (value.count() > 0) return;
        value = fallback;
        if (ignoreEnvironment_) return;
        const std::string text = getEnv(variable).str();
        char* end = nullptr;
        const long long parsed = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && end != nullptr && *end == '\0' && parsed > 0) {
            value = std::chrono::milliseconds(parsed);
        }
    };
    fillTime(resolved.waitTimeout_, "NIMBO_WAIT_TIMEOUT_MS", std::chrono::seconds(30));
    fillTime(resolved.subscribeTimeout_, "NIMBO_SUBSCRIBE_TIMEOUT_MS", std::chrono::seconds(5));
    // 0 means unset. The default is 64 << 20 = 67108864 bytes (64 MiB), replaced by
    // NIMBO_MEMORY_BUDGET when that is a whole positive decimal.
    if (resolved.memoryBudget_ == 0) {
        resolved.memoryBudget_ = std::size_t{64} << 20;
        const std::string text =
            ignoreEnvironment_ ? std::string() : getEnv("NIMBO_MEMORY_BUDGET").str();
        char* end = nullptr;
        const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
        // A leading '-' is refused on its own because strtoull accepts a minus sign and negates
        // the result, which would turn "-1" into a huge budget.
        if (!text.empty() && text[0] != '-' && end != nullptr && *end == '\0' && parsed > 0) {
            resolved.memoryBudget_ = static_cast<std::size_t>(parsed);
        }
    }
    return resolved;
}

Context::Context() : Context(ContextSettings()) {}

// Settings are resolved before ContextImpl sees them, so the impl only ever works with filled-in
// values; impl_ is deleted by ~Context.
Context::Context(const ContextSettings& settings)
    : impl_(new ContextImpl(*this, settings.Resolved())) {}

namespace {

// The scheme of a URL, or of the first of a comma-separated list, in lower case; empty when it
// names none ("host:4222").
std::string UrlScheme(const std::string& url) {
    const std::size_t end = url.find("://");
    if (end == std::string::npos || url.find_first_of(",/@", 0) < end) return std::string();
    std::string scheme = url.substr(0, end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// A URL without a scheme takes the first table entry. A scheme not in the table, or an empty
// table, gives null, which PrepareLaunch later reports.
const TransportEntry* FindTransport(const std::string& scheme) {
    if (kTransportTableSize == 0) return nullptr;
    if (scheme.empty()) return &kTransportTable[0];
    for (std::size_t i = 0; i < kTransportTableSize; ++i) {
        if (scheme == kTransportTable[i].scheme) return &kTransportTable[i];
    }
    return nullptr;
}

// Set while the kernel's library loads, as the process starts.
const std::chrono::system_clock::time_point kLoaded = std::chrono::system_clock::now();

std::string HostName() {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
    // stays a terminator even when a long name is cut. A failing call gives an empty host.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

}  // namespace

// Without a URL the context stays in-process with no transport. With an unknown scheme, kind_
// stays "in-process" and transport_ stays null, yet ReachesOtherProcesses is true; the error is
// published only by PrepareLaunch.
ContextImpl::ContextImpl(const Context& owner, const ContextSettings& settings)
    : owner_(owner), url_(settings.GetUrl().str()), system_(settings.GetSystemName().str()) {
    if (url_.empty()) return;
    if (const TransportEntry* entry = FindTransport(UrlScheme(url_))) {
        kind_ = entry->kind;
        transport_ = entry->make(*this, settings);
    }
}

// The transport goes first: its proxies leave the registry as it ends.
ContextImpl::~ContextImpl() { transport_.reset(); }

// An in-process context passes at once. The system name allows only ASCII letters, digits, '-' and
// '_': "my.sys" fails on the dot, and an empty name fails too.
bool ContextImpl::PrepareLaunch() {
    if (url_.empty()) return true;
    const std::string& system = system_;
    const bool valid = !system.empty() && std::all_of(system.begin(), system.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!valid) {
        PrivateServices::PublishError(owner_,
                                      "Nimbo::NodesLauncher::Launch() system name <" + system +
                                          "> is not letters, digits, '-' and '_'",
                                      "Nimbo");
        return false;
    }
    if (transport_ == nullptr) {
        PrivateServices::PublishError(owner_,
                                      "Nimbo::NodesLauncher::Launch() knows no transport for "
                                      "URLs of scheme <" +
                                          UrlScheme(url_) + ">",
                                      "Nimbo");
        return false;
    }
    // The transport connects only here, so its result decides whether the launch may go on.
    return transport_->Start();
}

Context::~Context() { delete impl_; }

// The counter is shared by every context in the process, so this is true when any context has
// started a hypervisor.
bool Context::HasHypervisor() { return ContextImpl::StartedHypervisors().load() > 0; }

bool Context::ReachesOtherProcesses() const { return impl_->ReachesOtherProcesses(); }

std::vector<KnownNode> Context::ListNodes() const {
    // Local nodes get this process's transport id, or 0 in-process, and their own serial; proxies
    // report the process and serial they have there.
    const std::uint64_t here = impl_->GetTransport() ? impl_->GetTransport()->GetProcessId() : 0;
    std::vector<KnownNode> nodes;
    for (const std::shared_ptr<NodeCore>& core : impl_->AllNodes()) {
        KnownNode node;
        node.name = core->GetName();
        node.local = !core->IsRemote();
        node.process = node.local ? here : core->GetRemoteProcess();
        node.serial = node.local ? core->GetSerial() : core->GetRemoteSerial();
        node.queued = core->QueuedCount();
        node.id = NodeInternal::MakeId(core);
        nodes.push_back(std::move(node));
    }
    // Local nodes come first (the key negates local), then nodes are ordered by process id and
    // serial: any local node precedes every proxy, and proxy (5, 2) precedes (5, 9).
    std::sort(nodes.begin(), nodes.end(), [](const KnownNode& a, const KnownNode& b) {
        return std::make_tuple(!a.local, a.process, a.serial) <
               std::make_tuple(!b.local, b.process, b.serial);
    });
    return nodes;
}

ProcessInfo Context::DescribeProcess() const {
    ProcessInfo process;
    process.id = impl_->GetTransport() ? impl_->GetTransport()->GetProcessId() : 0;
    process.host = HostName();
    process.pid = static_cast<long>(getpid());
    // kLoaded is set during static initialisation of the library, so every context of the process
    // reports the same start time.
    process.started = kLoaded;
    process.kernel = impl_->GetKind();
    return process;
}

bool Context::WaitUntilIdle(std::chrono::milliseconds timeout) const {
    return impl_->WaitUntilIdle(timeout);
}

// A function-local static is initialised once, on first use and thread-safely, and is shared by
// all contexts.
std::atomic<int>& ContextImpl::StartedHypervisors() {
    static std::atomic<int> started{0};
    return started;
}

void ContextImpl::Register(const std::shared_ptr<NodeCore>& node) {
    std::lock_guard<std::mutex> hold(registryMutex_);
    // operator[] makes the pool on a name's first launch; appending keeps the launch order that
    // the round-robin position indexes.
    pools_[node->GetName()].nodes.push_back(node);
}

// Removes by address, so only this core leaves even when other nodes share its name; an unknown
// name changes nothing.
void ContextImpl::Unregister(const NodeCore& node) {
    std::lock_guard<std::mutex> hold(registryMutex_);
    auto pool = pools_.find(node.GetName());
    if (pool == pools_.end()) return;
    auto& nodes = pool->second.nodes;
    nodes.erase(
        std::remove_if(nodes.begin(), nodes.end(),
                       [&node](const std::shared_ptr<NodeCore>& n) { return n.get() == &node; }),
        nodes.end());
    // An empty name is forgotten, so that many short-lived names do not pile up.
    if (nodes.empty()) pools_.erase(pool);
}

std::shared_ptr<NodeCore> ContextImpl::Select(const ZelUnicodeString& name,
                                              const Criterion& criterion) {
    // On a miss, the transport is asked to discover the name, and Pick runs again only when
    // Discover reports success; a second miss gives null.
    std::shared_ptr<NodeCore> picked = Pick(name, criterion);
    // A name known nowhere yet may run in a process not heard of: ask around once.
    if (picked == nullptr && transport_ != nullptr && transport_->Discover(name)) {
        picked = Pick(name, criterion);
    }
    return picked;
}

// A snapshot taken under the registry lock; nodes may stop or launch as soon as it is returned.
std::vector<std::shared_ptr<NodeCore>> ContextImpl::AllNodes() {
    std::vector<std::shared_ptr<NodeCore>> nodes;
    std::lock_guard<std::mutex> hold(registryMutex_);
    for (const auto& pool : pools_) {
        nodes.insert(nodes.end(), pool.second.nodes.begin(), pool.second.nodes.end());
    }
    return nodes;
}

void ContextImpl::ForEachLocalNode(
    const std::function<void(const std::shared_ptr<NodeCore>&)>& call) {
    std::vector<std::shared_ptr<NodeCore>> nodes;
    {
        std::lock_guard<std::mutex> hold(registryMutex_);
        for (const auto& pool : pools_) {
            for (const auto& node : pool.second.nodes) {
                if (!node->IsRemote()) nodes.push_back(node);
            }
        }
    }
    // The lock is released before calling, so a call may run user code or reach Register and
    // Unregister, which take registryMutex_ themselves.
    for (const auto& node : nodes) call(node);
}

std::shared_ptr<NodeCore> ContextImpl::Pick(const ZelUnicodeString& name,
                                            const Criterion& criterion) {
    std::lock_guard<std::mutex> hold(registryMutex_);
    auto found = pools_.find(name);
    if (found == pools_.end() || found->second.nodes.empty()) return nullptr;
    Pool& pool = found->second;
    const std::size_t count = pool.nodes.size();
    // Round-robin: with 3 nodes and next at 4, pick is 1 and next becomes 2. next is stored
    // unreduced and taken modulo on each use, so it stays in range after the pool shrinks.
    std::size_t pick = pool.next % count;
    if (criterion.GetPolicy() == Criterion::kLeastLoaded) {
        // Scanning from the round-robin position makes ties rotate too.
        std::size_t least = pool.nodes[pick]->QueuedCount();
        // The scan visits the other nodes in rotation order and stops once a node with nothing
        // queued is held; strict < keeps the earliest of equals. With queued [2,0,0] and next 0 it
        // picks 1 and sets next to 2; the following call starts at 2, finds 0 there and picks 2,
        // so idle nodes take turns.
        for (std::size_t step = 1; step < count && least > 0; ++step) {
            const std::size_t at = (pool.next + step) % count;
            const std::size_t queued = pool.nodes[at]->QueuedCount();
            if (queued < least) {
                least = queued;
                pick = at;
            }
        }
    }
    pool.next = pick + 1;
    return pool.nodes[pick];
}

bool ContextImpl::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(idleMutex_);
    // The waiter count rises under idleMutex_ before the predicate is checked, and EndWork
    // notifies under the same mutex, so a count reaching 0 between the check and the wait still
    // wakes this caller. False means the timeout passed with work still pending.
    idleWaiters_.fetch_add(1);
    const bool idle = idle_.wait_for(hold, timeout, [this] { return pending_.load() == 0; });
    idleWaiters_.fetch_sub(1);
    return idle;
}

}  // namespace Nimbo

#include "hosting/CommandsImpl.h"

#include <algorithm>
#include <atomic>

#include "Nimbo/NodeId.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/HostedNodes.h"
#include "hosting/MetricsExposition.h"
#include "hosting/NodeAdapter.h"
#include "hosting/NodeImpl.h"
#include "hosting/PoolImpl.h"

namespace Tarn {

namespace {

std::atomic<CommandsImpl::ConsoleMaker> consoleMaker{nullptr};

// What the library's getNodes says of the nodes made through the pools of a Commands.
std::vector<HostedNode> NodesOfCommands(Node& asked) {
    std::vector<HostedNode> nodes;
    for (Node* node : NodeInternal::Impl(asked).GetCommands().GetNodes()) {
        NodeImpl& impl = NodeInternal::Impl(*node);
        Nimbo::Node* kernel = impl.GetKernelNode();
        HostedNode hosted;
        if (kernel == nullptr || kernel->SelectMyself(hosted.id) < 0) continue;
        hosted.pool = impl.GetPool().GetName();
        hosted.instances = impl.GetEndpoint().LiveCalls().size();
        nodes.push_back(std::move(hosted));
    }
    return nodes;
}

HostedHistogram Histogram(const HistogramSnapshot& histogram) {
    HostedHistogram hosted;
    hosted.counts.reserve(HistogramSnapshot::kBucketCount + 1);
    std::uint64_t below = 0;
    for (std::uint64_t cumulative : histogram.cumulative) {
        hosted.counts.push_back(cumulative - below);
        below = cumulative;
    }
    hosted.counts.push_back(histogram.count - below);
    hosted.sum = histogram.sumSeconds;
    return hosted;
}

// What the library's getStatistics says of the nodes made through the pools of a Commands.
std::vector<HostedStatisticsRow> StatisticsOfCommands(Node& asked) {
    std::vector<HostedStatisticsRow> rows;
    for (const NodeStatistics& node : NodeInternal::Impl(asked).GetCommands().GetStatistics()) {
        for (const CommandStatistics& row : node.commands) {
            HostedStatisticsRow hosted;
            hosted.node = node.id;
            hosted.name = node.node;
            hosted.pool = node.pool;
            hosted.command = row.command;
            hosted.version = row.version;
            hosted.started = row.started;
            std::copy(row.ended.begin(), row.ended.end(), hosted.ended.begin());
            hosted.inFlight = row.inFlight;
            hosted.bytesReceived = row.bytesReceived;
            hosted.bytesAnswered = row.bytesAnswered;
            hosted.bounds.assign(HistogramSnapshot::kBounds.begin(),
                                 HistogramSnapshot::kBounds.end());
            hosted.calls = Histogram(row.calls);
            for (int phase = 0; phase < Protocol::kPhaseCount; ++phase) {
                hosted.phases[phase] = Histogram(row.phases[phase]);
            }
            hosted.p50 = row.calls.Quantile(0.50);
            hosted.p90 = row.calls.Quantile(0.90);
            hosted.p99 = row.calls.Quantile(0.99);
            rows.push_back(std::move(hosted));
        }
    }
    return rows;
}

const bool hostedNodesInstalled = (InstallHostedNodesHook(&NodesOfCommands),
                                   InstallHostedStatisticsHook(&StatisticsOfCommands), true);

}  // namespace

void CommandsImpl::SetConsoleMaker(ConsoleMaker maker) { consoleMaker.store(maker); }

CommandsImpl::CommandsImpl(const Nimbo::Context* context)
    : ownedContext_(context == nullptr ? std::make_unique<Nimbo::Context>() : nullptr),
      context_(context != nullptr ? context : ownedContext_.get()),
      types_(std::make_unique<Types>(*context_)),
      launcher_(std::make_unique<Nimbo::NodesLauncher>(*context_)) {}

CommandsImpl::~CommandsImpl() {
    // 0. The consoles go first: their calls are abandoned, and nothing they do reaches the nodes
    // that the steps below take apart.
    Nimbo::Hypervisor* hypervisor = GetHypervisor();
    if (hypervisor != nullptr) hypervisor->SetConsoleService(nullptr);
    if (console_) console_->Shutdown();
    std::vector<Node*> nodes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        tearingDown_ = true;  // no node is launched from here on
        nodes = nodes_;
    }
    // 1. No message reaches a node from here on.
    for (Node* node : nodes) NodeInternal::Impl(*node).DetachAll();
    // 2. The kernel stops its nodes, waits for deliveries under way, and releases them. A command
    // still running may ask for pools meanwhile; they are taken below with the others.
    launcher_.reset();
    // 3 and 4. Nodes, then pools.
    std::map<ZelUnicodeString, Pool*> pools;
    {
        std::lock_guard<std::mutex> hold(lock_);
        nodes.swap(nodes_);
        pools.swap(pools_);
    }
    for (Node* node : nodes) delete node;
    for (auto& pool : pools) delete pool.second;
    // 5. The hypervisor, the context when owned, and last the registry.
    hypervisor_.reset();
    console_.reset();
    ownedContext_.reset();
    types_.reset();
}

Pool& CommandsImpl::GetPool(const ZelUnicodeString& name) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pools_.find(name);
        if (found != pools_.end()) return *found->second;
    }
    // Read without the lock: reading files and loading modules takes time, and a module's code
    // may ask for pools. Reading a pool name twice finds the table made the first time.
    if (DeclarativeContext* context = types_->GetDeclarativeContext()) context->ScanPool(name);
    std::lock_guard<std::mutex> hold(lock_);
    auto found = pools_.find(name);
    if (found != pools_.end()) return *found->second;
    Pool* pool = new Pool(name, *this);
    pools_.emplace(name, pool);
    return *pool;
}

PoolCommands* CommandsImpl::FindDeployed(const ZelUnicodeString& name) const {
    DeclarativeContext* context = types_->GetDeclarativeContext();
    return context != nullptr ? context->FindPool(name) : nullptr;
}

const CommandDeclaration* CommandsImpl::FindEveryNodeCommand(const ZelUnicodeString& name,
                                                             int version) {
    DeclarativeContext* context = types_->GetDeclarativeContext();
    return context != nullptr ? context->FindEveryNodeCommand(name, version) : nullptr;
}

bool CommandsImpl::LaunchNode(Node* node, Nimbo::Node& kernel) {
    std::lock_guard<std::mutex> hold(lock_);
    if (tearingDown_ || !launcher_->Launch(kernel)) return false;
    nodes_.push_back(node);
    return true;
}

bool CommandsImpl::LaunchNode(Node* node, Nimbo::CallbackNode& kernel) {
    std::lock_guard<std::mutex> hold(lock_);
    if (tearingDown_ || !launcher_->Launch(kernel)) return false;
    nodes_.push_back(node);
    return true;
}

long CommandsImpl::StartHypervisor(const Nimbo::HypervisorSettings* settings) {
    std::lock_guard<std::mutex> hold(lock_);
    if (hypervisor_ || tearingDown_) return E_FAIL;
    hypervisor_ = settings == nullptr ? std::make_unique<Nimbo::Hypervisor>(*context_)
                                      : std::make_unique<Nimbo::Hypervisor>(*context_, *settings);
    // The service is in place before the port opens, so that the first console is answered.
    ConsoleMaker maker = consoleMaker.load();
    if (maker != nullptr) console_ = maker(*this);
    // The statistics' exposition is answered beside the console's page, under the same rules.
    if (console_) console_ = std::make_shared<MetricsConsole>(*this, std::move(console_));
    if (console_) hypervisor_->SetConsoleService(console_);
    if (settings == nullptr) {
        hypervisor_->Start();
        hypervisor_->ListenOnWebSocket();
        return S_OK;
    }
    long result = hypervisor_->Start();
    if (result < 0) return result;
    return hypervisor_->ListenOnWebSocket();
}

Nimbo::Hypervisor* CommandsImpl::GetHypervisor() {
    std::lock_guard<std::mutex> hold(lock_);
    return hypervisor_.get();
}

std::vector<ZelUnicodeString> CommandsImpl::GetPoolNames() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<ZelUnicodeString> names;
    for (const auto& pool : pools_) names.push_back(pool.first);
    return names;
}

std::vector<Node*> CommandsImpl::GetNodes() {
    std::lock_guard<std::mutex> hold(lock_);
    return nodes_;
}

std::vector<NodeStatistics> CommandsImpl::GetStatistics() {
    std::vector<NodeStatistics> statistics;
    for (Node* node : GetNodes()) {
        NodeImpl& impl = NodeInternal::Impl(*node);
        NodeStatistics entry;
        entry.pool = impl.GetPool().GetName();
        entry.node = entry.pool;  // every node carries its pool's name, also once cut off
        if (Nimbo::Node* kernel = impl.GetKernelNode()) {
            entry.node = kernel->GetName();
            Nimbo::NodeId id;
            if (kernel->SelectMyself(id) >= 0) {
                entry.id = id.ToString();
                entry.queuedMessages = id.GetQueuedMessages();
            }
        }
        entry.liveInstances = impl.GetEndpoint().LiveCalls().size();
        entry.commands = impl.GetEndpoint().GetStatistics();
        statistics.push_back(std::move(entry));
    }
    return statistics;
}

long CommandsImpl::Execute(const ZelUnicodeString& name, int policy) {
    Nimbo::Hypervisor* hypervisor;
    {
        std::lock_guard<std::mutex> hold(lock_);
        hypervisor = hypervisor_.get();
    }
    if (hypervisor == nullptr) return E_FAIL;
    return hypervisor->Execute(name, static_cast<Nimbo::ExecutePolicy>(policy));
}

long CommandsImpl::WaitAll() {
    // Only the nodes that existed when the wait began are known to have stopped; a node created
    // meanwhile keeps running and stays bound.
    std::vector<Node*> nodes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        nodes = nodes_;
    }
    long result = launcher_->WaitAll();
    for (Node* node : nodes) {
        // The stopped kernel node stays with the launcher; the callback node stays bound.
        NodeInternal::Impl(*node).DetachKernelNode();
    }
    return result;
}

// --- Commands
// --------------------------------------------------------------------------------------

Commands::Commands(const Nimbo::Context& context) : impl_(new CommandsImpl(&context)) {
    impl_->owner_ = this;
}

Commands::Commands() : impl_(new CommandsImpl(nullptr)) { impl_->owner_ = this; }

Commands::~Commands() { delete impl_; }

Pool& Commands::GetPool(const ZelUnicodeString& name) { return impl_->GetPool(name); }

Parameters Commands::CreateParameters() const { return impl_->GetTypes().CreateParameters(); }

long Commands::Execute(const ZelUnicodeString& name, int policy) {
    return impl_->Execute(name, policy);
}

long Commands::HypervisorExecute(const ZelUnicodeString&) { return E_NOTIMPL; }

bool Commands::HasHypervisor() { return Nimbo::Context::HasHypervisor(); }

long Commands::StartHypervisor() { return impl_->StartHypervisor(nullptr); }

long Commands::StartHypervisor(const Nimbo::HypervisorSettings& settings) {
    return impl_->StartHypervisor(&settings);
}

long Commands::WaitAll() { return impl_->WaitAll(); }

Response& Commands::GetDefaultResponse() { return impl_->GetDefaultResponse(); }

Types& Commands::GetTypes() const { return impl_->GetTypes(); }

}  // namespace Tarn

#include "hosting/PoolImpl.h"

#include "Nimbo/ResultCodes.h"
#include "Nimbo/NodeSettings.h"
#include "Tarn/Channel.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DefaultCompatibility.h"
#include "hosting/CommandsImpl.h"
#include "hosting/DeployedCommands.h"
#include "hosting/FactoryCommand.h"
#include "hosting/NodeAdapter.h"
#include "hosting/NodeImpl.h"
#include "protocol/GuardedCall.h"

namespace Tarn {

PoolImpl::PoolImpl(const ZelUnicodeString& name, CommandsImpl& commands, PoolCommands* deployed)
    : name_(name),
      commands_(commands),
      deployed_(deployed != nullptr ? std::make_unique<DeployedCommands>(*deployed) : nullptr) {}

PoolImpl::~PoolImpl() = default;

long PoolImpl::RegisterCommand(const ZelUnicodeString& name, int version,
                               std::unique_ptr<InProcessCommand> command) {
    if (name.IsEmpty() || !command) return E_FAIL;
    std::unique_lock<std::shared_mutex> hold(lock_);
    return inProcess_.emplace(std::make_pair(name, version), std::move(command)).second ? S_OK
                                                                                      : E_FAIL;
}

InProcessCommand* PoolImpl::FindInProcess(const ZelUnicodeString& name, int version) const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto found = inProcess_.find(std::make_pair(name, version));
    return found != inProcess_.end() ? found->second.get() : nullptr;
}

template <typename InProcessCall, typename DeployedCall>
long PoolImpl::Serve(const CommandCallKey& key, const char* operation, InProcessCall inProcess,
                     DeployedCall deployed, long thrown) {
    InProcessCommand* command = FindInProcess(key.name, key.version);
    if (command == nullptr && deployed_ == nullptr) return E_FAIL;
    // Module code may throw as well as in-process commands.
    return GuardedCall(
        commands_.GetTypes().GetImpl(),
        [&] { return command != nullptr ? inProcess(*command) : deployed(*deployed_); },
        [&](const ZelUnicodeString& what) {
            return "<" + key.name + ">::" + operation + " threw an exception, guid <" +
                   key.guid.GetGuid() + ">: " + what;
        },
        thrown);
}

long PoolImpl::Create(const CommandCallKey& key, Node& node) {
    return Serve(
        key, "create()", [&](InProcessCommand& c) { return c.create(key.guid, node); },
        [&](CommandHost& d) { return d.Create(key, node); });
}

long PoolImpl::Check(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters) {
    InProcessCommand* command = FindInProcess(key.name, key.version);
    if (command == nullptr) {
        // The library's own check of the declared "in" block: no user code to guard.
        return deployed_ != nullptr ? deployed_->Check(phase, key, parameters) : S_OK;
    }
    Parameters* defaults = phase == Protocol::Phase::Begin  ? command->beginDefaults
                           : phase == Protocol::Phase::Send ? command->sendDefaults
                                                            : command->endDefaults;
    if (defaults == nullptr) return S_OK;
    return ReportDefaultIncompatibility(key.name, *defaults, parameters,
                                        commands_.GetTypes().GetImpl());
}

long PoolImpl::Run(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters,
                   Channel& channel) {
    static const char* const kOperations[Protocol::kPhaseCount] = {"OnBegin()", "OnCommand()",
                                                                   "OnEnd()"};
    return Serve(
        key, kOperations[static_cast<int>(phase)],
        [&](InProcessCommand& c) {
            switch (phase) {
                case Protocol::Phase::Begin: return c.begin(key.guid, parameters, channel);
                case Protocol::Phase::Send:
                    return c.command(key.guid, commands_.GetOwner(), parameters, channel);
                case Protocol::Phase::End: break;
            }
            return c.end(key.guid, parameters, channel);
        },
        [&](CommandHost& d) { return d.Run(phase, key, parameters, channel); }, kThrew);
}

long PoolImpl::Disconnect(const CommandCallKey& key) {
    // An in-process call is over once its caller went away: it is deleted at once.
    const long disconnected = Serve(
        key, "OnDisconnect()", [&](InProcessCommand& c) { return c.disconnect(key.guid); },
        [&](CommandHost& d) { return d.Disconnect(key); });
    if (KeepsInstanceOnDisconnect(key)) return disconnected;
    const long deleted = Delete(key);
    return disconnected == 0 && deleted == 0 ? S_OK : E_FAIL;
}

bool PoolImpl::KeepsInstanceOnDisconnect(const CommandCallKey& key) {
    return FindInProcess(key.name, key.version) == nullptr && deployed_ != nullptr;
}

long PoolImpl::Delete(const CommandCallKey& key) {
    return Serve(
        key, "delete()", [&](InProcessCommand& c) { return c.destroy(key.guid); },
        [&](CommandHost& d) { return d.Delete(key); });
}

// --- Pool ----------------------------------------------------------------------------------------

Pool::Pool(const ZelUnicodeString& name, CommandsImpl& commands)
    : impl_(new PoolImpl(name, commands, commands.FindDeployed(name))) {}

Pool::~Pool() { delete impl_; }

namespace {

// Creates a node on a kernel node of type Adapter, launches it, and hands it to the Commands.
template <typename Adapter>
Node* CreateNodeOn(PoolImpl& pool, std::unique_ptr<Adapter> adapter) {
    Node* node = NodeInternal::New(pool);
    NodeImpl& impl = NodeInternal::Impl(*node);
    impl.Attach(*adapter);
    if (!pool.GetCommands().LaunchNode(node, *adapter)) {
        impl.DetachAll();
        NodeInternal::Delete(node);
        return nullptr;
    }
    adapter.release();  // the launcher owns it now
    return node;
}

}  // namespace

Node* Pool::CreateNode() {
    return CreateNodeOn(*impl_, std::make_unique<KernelNodeAdapter>(impl_->GetName()));
}

Node* Pool::CreateNode(const Nimbo::NodeSettings& settings) {
    return CreateNodeOn(*impl_, std::make_unique<KernelNodeAdapter>(impl_->GetName(), settings));
}

Node* Pool::CreateNode(Nimbo::NodeSettings& settings) {
    return CreateNode(static_cast<const Nimbo::NodeSettings&>(settings));
}

Node* Pool::CreateCallbackNode() {
    return CreateNodeOn(*impl_, std::make_unique<KernelCallbackNodeAdapter>(impl_->GetName()));
}

// A callback node takes a name only; the settings are accepted and not used.
Node* Pool::CreateCallbackNode(const Nimbo::NodeSettings&) { return CreateCallbackNode(); }

Node* Pool::CreateCallbackNode(Nimbo::NodeSettings&) { return CreateCallbackNode(); }

void Pool::deprecated() {}

long Pool::RegisterCommand(const ZelUnicodeString& name, int version, InProcessCommand* command) {
    return impl_->RegisterCommand(name, version, std::unique_ptr<InProcessCommand>(command));
}

long Pool::RegisterCommand(const ZelUnicodeString& name, int version,
                           std::function<CommandInterface*(Node&)> factory) {
    if (!factory) return E_FAIL;
    return impl_->RegisterCommand(name, version,
                                  std::make_unique<FactoryCommand>(std::move(factory)));
}

const ZelUnicodeString& Pool::GetName() const { return impl_->GetName(); }

}  // namespace Tarn

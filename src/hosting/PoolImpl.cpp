/*
 * Resolves each command call to the code that serves it and runs that code's phases. Create looks
 * the call's (name, version) up among in-process registrations under lock_, then the pool's
 * deployed commands, then the every-node declarations, and records the choice in a ServedCommand.
 * Check, Run, Disconnect and Delete then dispatch only on the instance, inProcess and declaration
 * fields of that record. Command code runs inside Guarded, which turns an exception into a return
 * code and, where asked, a failed Outcome. Pool forwards to PoolImpl, and CreateNodeOn builds,
 * attaches and launches nodes on kernel adapters.
 */
#include "hosting/PoolImpl.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "Nimbo/NodeSettings.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Channel.h"
#include "Tarn/CommandInterface.h"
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
    // An empty name or null command is refused before taking the lock; the command is still
    // destroyed when the unique_ptr goes out of scope.
    if (name.IsEmpty() || !command) return E_FAIL;
    InProcessEntry entry;
    entry.command = std::move(command);
    // Exclusive lock, since the map changes; a duplicate (name, version) fails emplace and yields
    // E_FAIL, and the command is destroyed along with the entry.
    std::unique_lock<std::shared_mutex> hold(lock_);
    return inProcess_.emplace(std::make_pair(name, version), std::move(entry)).second ? S_OK
                                                                                      : E_FAIL;
}

long PoolImpl::RegisterCommand(const ZelUnicodeString& name, int version,
                               std::unique_ptr<FactoryCommand> command) {
    if (name.IsEmpty() || !command) return E_FAIL;
    InProcessEntry entry;
    // The factory pointer is taken before the move, so it aliases the same object that the entry
    // then owns as its command.
    entry.factory = command.get();
    entry.command = std::move(command);
    std::unique_lock<std::shared_mutex> hold(lock_);
    return inProcess_.emplace(std::make_pair(name, version), std::move(entry)).second ? S_OK
                                                                                      : E_FAIL;
}

const PoolImpl::InProcessEntry* PoolImpl::FindEntry(const ZelUnicodeString& name,
                                                    int version) const {
    // The lock is released on return while the pointer is still in use; this holds because map
    // nodes stay in place when other entries are inserted.
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto found = inProcess_.find(std::make_pair(name, version));
    return found != inProcess_.end() ? &found->second : nullptr;
}

template <typename Call>
long PoolImpl::Guarded(const CommandCallKey& key, const char* operation, Call call, long thrown,
                       Outcome* why, int phase) const {
    // Module code may throw as well as in-process commands.
    return GuardedCall(
        commands_.GetTypes().GetImpl(), call,
        [&](const ZelUnicodeString& what) {
            // Only calls that pass an Outcome get the failure recorded, tagged with the phase; the
            // returned text is the report built from the key's name and guid.
            if (why != nullptr) {
                *why = Outcome(
                    CallStatus::Failed, E_FAIL,
                    ZelUnicodeString(operation) + " of <" + key.name + "> threw: " + what, phase);
            }
            return "<" + key.name + ">::" + operation + " threw an exception, guid <" +
                   key.guid.GetGuid() + ">: " + what;
        },
        thrown);
}

Outcome PoolImpl::Unknown(const CommandCallKey& key) const {
    std::vector<int> versions;
    {
        std::shared_lock<std::shared_mutex> hold(lock_);
        // Keys sort by name, then version, so lower_bound with INT_MIN lands on the first entry
        // for this name, and the loop stops at the first other name; with ("a",1), ("a",3),
        // ("b",2) a lookup of "a" gathers 1 and 3.
        for (auto it = inProcess_.lower_bound(std::make_pair(key.name, INT_MIN));
             it != inProcess_.end() && it->first.first == key.name; ++it) {
            versions.push_back(it->first.second);
        }
    }
    if (deployed_ != nullptr) {
        // Deployed versions are merged in without duplicates, so a version both registered and
        // deployed is listed once.
        for (int version : deployed_->VersionsOf(key.name)) {
            if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
                versions.push_back(version);
            }
        }
    }
    std::sort(versions.begin(), versions.end());
    ZelUnicodeString list;
    for (int version : versions) {
        // The separator is added only after the first number, so {1, 3} becomes "1, 3"; with no
        // versions the message reads "versions deployed: none".
        list += (list.IsEmpty() ? "" : ", ") + ZelUnicodeString().BuildFromNum(version, "%d");
    }
    return Outcome(
        CallStatus::Unknown, E_FAIL,
        "pool <" + name_ + "> has no command <" + key.name + "> version " +
            ZelUnicodeString().BuildFromNum(key.version, "%d") +
            "; versions deployed: " + (list.IsEmpty() ? ZelUnicodeString("none") : list));
}

long PoolImpl::Create(const CommandCallKey& key, Node& node, ServedCommand& served, Outcome& why) {
    FactoryCommand* factory = nullptr;
    // The in-process entry is checked first; for a factory entry both inProcess and factory are
    // set.
    if (const InProcessEntry* entry = FindEntry(key.name, key.version)) {
        served.inProcess = entry->command.get();
        factory = entry->factory;
    } else if ((deployed_ == nullptr || !deployed_->Find(key, served)) &&
               (served.declaration = commands_.FindEveryNodeCommand(key.name, key.version)) ==
                   nullptr) {
        // This branch is reached only when the deployed lookup fails or is absent and the
        // assignment inside the condition leaves served.declaration null.
        why = Unknown(key);
        return E_FAIL;
    }
    const long created = Guarded(
        key, "create()",
        [&]() -> long {
            // A factory makes an instance into served.instance; a plain in-process command is
            // created by guid; anything else is a deployed or every-node declaration and may fill
            // why itself.
            if (factory != nullptr) return factory->Make(key.guid, node, served.instance);
            if (served.inProcess != nullptr) return served.inProcess->create(key.guid, node);
            return DeployedCommands::Create(key, node, served, why);
        },
        E_FAIL, &why);
    // A negative result with why still OK means neither the guard nor the deployed path recorded a
    // reason, so one is made here.
    if (created < 0 && why.IsOk()) {
        // The command itself declined the call: there is no instance to serve it.
        ZelUnicodeString reason = "create() of <" + key.name + ">";
        // A plain E_FAIL is not shown; any other negative code is printed as unsigned hex, so -2
        // reads "returned 0xfffffffe and made no instance".
        if (created != E_FAIL) {
            reason +=
                " returned " +
                ZelUnicodeString().BuildFromNum(static_cast<unsigned int>(created), "0x%08x") +
                " and";
        }
        why = Outcome(CallStatus::Unavailable, E_FAIL, reason + " made no instance");
    }
    return created;
}

bool PoolImpl::Serves(const CommandCallKey& key) const {
    // The same lookup order as Create, but into a throwaway ServedCommand so nothing is recorded.
    ServedCommand served;
    return FindEntry(key.name, key.version) != nullptr ||
           (deployed_ != nullptr && deployed_->Find(key, served)) ||
           commands_.FindEveryNodeCommand(key.name, key.version) != nullptr;
}

long PoolImpl::Check(Protocol::Phase phase, const CommandCallKey& key, const ServedCommand& served,
                     Parameters& parameters, Outcome& why) {
    // Deployed and every-node calls are checked against their declaration; a record with neither
    // an in-process command nor a declaration passes unchecked.
    if (served.inProcess == nullptr) {
        // The library's own check of the declared "in" block: no user code to guard.
        return served.declaration != nullptr
                   ? DeployedCommands::Check(phase, served, parameters, why)
                   : S_OK;
    }
    const InProcessCommand& command = *served.inProcess;
    // Factory entries also come this way, since Create sets inProcess for them; the defaults block
    // is chosen by phase.
    Parameters* defaults = phase == Protocol::Phase::Begin  ? command.beginDefaults
                           : phase == Protocol::Phase::Send ? command.sendDefaults
                                                            : command.endDefaults;
    // A command without defaults for this phase accepts any parameters.
    if (defaults == nullptr) return S_OK;
    ZelUnicodeString reason;
    const long checked = ReportDefaultIncompatibility(key.name, *defaults, parameters,
                                                      commands_.GetTypes().GetImpl(), &reason);
    // Only a negative result is reported, as Refused in this phase; the code itself is returned
    // unchanged.
    if (checked < 0) why = Outcome(CallStatus::Refused, E_FAIL, reason, static_cast<int>(phase));
    return checked;
}

long PoolImpl::Run(Protocol::Phase phase, const CommandCallKey& key, const ServedCommand& served,
                   Parameters& parameters, Channel& channel, Outcome& why) {
    // Indexed by the phase's integer value, so the order Begin, Send, End must match these three
    // names.
    static const char* const kOperations[Protocol::kPhaseCount] = {"OnBegin()", "OnCommand()",
                                                                   "OnEnd()"};
    return Guarded(
        key, kOperations[static_cast<int>(phase)],
        [&]() -> long {
            // An instance the pool made is called directly, deployed or in-process.
            if (CommandInterface* instance = served.instance) {
                return RunPhase(*instance, phase, parameters, channel);
            }
            InProcessCommand* command = served.inProcess;
            if (command == nullptr) return E_FAIL;
            switch (phase) {
                case Protocol::Phase::Begin:
                    return command->begin(key.guid, parameters, channel);
                case Protocol::Phase::Send:
                    // Only the Send phase passes the Commands' owner to the command.
                    return command->command(key.guid, commands_.GetOwner(), parameters, channel);
                case Protocol::Phase::End:
                    // End leaves the switch and runs end() below, which also catches any phase
                    // value not listed.
                    break;
            }
            return command->end(key.guid, parameters, channel);
        },
        kThrew, &why, static_cast<int>(phase));
}

long PoolImpl::Disconnect(const CommandCallKey& key, ServedCommand& served) {
    // No Outcome is passed, so an exception here is only reported and counts as E_FAIL.
    const long disconnected = Guarded(key, "OnDisconnect()", [&]() -> long {
        if (served.instance != nullptr) return served.instance->OnDisconnect();
        if (served.inProcess != nullptr) return served.inProcess->disconnect(key.guid);
        return E_FAIL;
    });
    // Only calls served by a declaration keep their instance; in-process and factory calls go
    // straight on to Delete.
    if (KeepsInstanceOnDisconnect(served)) return disconnected;
    // An in-process call is over once its caller went away: it is deleted at once.
    const long deleted = Delete(key, served);
    // Success requires both steps to return exactly 0; any other code, positive ones included,
    // gives E_FAIL.
    return disconnected == 0 && deleted == 0 ? S_OK : E_FAIL;
}

bool PoolImpl::KeepsInstanceOnDisconnect(const ServedCommand& served) {
    return served.inProcess == nullptr && served.declaration != nullptr;
}

long PoolImpl::Delete(const CommandCallKey& key, ServedCommand& served) {
    return Guarded(key, "delete()", [&]() -> long {
        // The instance pointer is cleared before destroy, so the record no longer names an
        // instance once the in-process command has been told to destroy it.
        if (InProcessCommand* command = served.inProcess) {
            served.instance = nullptr;
            return command->destroy(key.guid);
        }
        if (served.declaration != nullptr) return DeployedCommands::Delete(key, served);
        return E_FAIL;
    });
}

// --- Pool ----------------------------------------------------------------------------------------

Pool::Pool(const ZelUnicodeString& name, CommandsImpl& commands)
    : impl_(new PoolImpl(name, commands, commands.FindDeployed(name))) {}

Pool::~Pool() { delete impl_; }

namespace {

// Creates a node on a kernel node of type Adapter, launches it, and hands it to the Commands.
template <typename Adapter>
Node* CreateNodeOn(PoolImpl& pool, std::unique_ptr<Adapter> adapter) {
    // The node is attached before launch, so its adapter delivers to the endpoint from the first
    // message.
    Node* node = NodeInternal::New(pool);
    NodeImpl& impl = NodeInternal::Impl(*node);
    impl.Attach(*adapter);
    if (!pool.GetCommands().LaunchNode(node, *adapter)) {
        // On failed launch the node is cut off before it is deleted; the adapter, still owned by
        // the unique_ptr, is destroyed on return.
        impl.DetachAll();
        NodeInternal::Delete(node);
        return nullptr;
    }
    // release happens only after a successful launch, so ownership passes exactly once.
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
    // The non-const overload just forwards to the const one.
    return CreateNode(static_cast<const Nimbo::NodeSettings&>(settings));
}

Node* Pool::CreateCallbackNode() {
    return CreateNodeOn(*impl_, std::make_unique<KernelCallbackNodeAdapter>(impl_->GetName()));
}

// A callback node takes a name only; the settings are accepted and not used.
Node* Pool::CreateCallbackNode(const Nimbo::NodeSettings&) { return CreateCallbackNode(); }

// Forwards like the const overload; the settings are ignored here too.
Node* Pool::CreateCallbackNode(Nimbo::NodeSettings&) { return CreateCallbackNode(); }

void Pool::deprecated() {}

// The raw pointer is adopted at once, so it is deleted even when registration is refused.
long Pool::RegisterCommand(const ZelUnicodeString& name, int version, InProcessCommand* command) {
    return impl_->RegisterCommand(name, version, std::unique_ptr<InProcessCommand>(command));
}

long Pool::RegisterCommand(const ZelUnicodeString& name, int version,
                           std::function<CommandInterface*(Node&)> factory) {
    // An empty std::function is refused before any FactoryCommand is built.
    if (!factory) return E_FAIL;
    return impl_->RegisterCommand(name, version,
                                  std::make_unique<FactoryCommand>(std::move(factory)));
}

const ZelUnicodeString& Pool::GetName() const { return impl_->GetName(); }

}  // namespace Tarn

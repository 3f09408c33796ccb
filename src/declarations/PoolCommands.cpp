/*
 * Keeps one pool's command declarations in a map keyed by (name, version), guarded by a shared
 * mutex: Add takes it exclusively and every lookup takes it shared. Each per-call operation finds
 * the declaration and hands the work to the declaration's library, which creates, finds and
 * deletes instances by the call key. Begin, Command, End and Disconnect then run the found
 * instance's callback with no lock of this table held, because Find and FindInstance release the
 * lock on return. CheckPhase validates received parameters against the block declared for a kind
 * and phase, and reports a mismatch through a DeclarationErrorLog on the owner's types.
 */
#include "declarations/PoolCommands.h"

#include <climits>

#include "Nimbo/ResultCodes.h"
#include "Tarn/CommandInterface.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarationErrorLog.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/DeclaredType.h"
#include "declarations/PropertyDeclarations.h"

namespace Tarn {

namespace {

// Indexed by phase, so phases 0, 1 and 2 select OnBegin, OnCommand and OnEnd; only a failed
// check's report reads it.
const char* const kCallbackNames[3] = {"::OnBegin()", "::OnCommand()", "::OnEnd()"};

}  // namespace

PoolCommands::PoolCommands(DeclarativeContext& owner, const ZelUnicodeString& poolName)
    : name_(poolName), owner_(owner) {}

PoolCommands::~PoolCommands() = default;

bool PoolCommands::Add(std::unique_ptr<CommandDeclaration> declaration) {
    if (!declaration) return false;
    // Exclusive lock: an insertion changes the map while readers may be iterating it under the
    // shared lock.
    std::unique_lock<std::shared_mutex> hold(lock_);
    auto key = std::make_pair(declaration->GetName(), declaration->GetVersion());
    // emplace leaves the map unchanged when the key exists, so the first declaration of a (name,
    // version) stays and false is returned.
    return declarations_.emplace(std::move(key), std::move(declaration)).second;
}

const CommandDeclaration* PoolCommands::Find(const ZelUnicodeString& name, int version) const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    // The pointer outlives the lock; it stays valid because the map owns each declaration and
    // nothing in this class removes entries.
    auto found = declarations_.find(std::make_pair(name, version));
    return found != declarations_.end() ? found->second.get() : nullptr;
}

std::vector<int> PoolCommands::VersionsOf(const ZelUnicodeString& name) const {
    std::vector<int> versions;
    std::shared_lock<std::shared_mutex> hold(lock_);
    // Keys order by name and then by version, so starting at (name, INT_MIN) lands on the lowest
    // version of `name`, and the loop stops at the first other name. For example, the keys (a,1),
    // (b,1), (b,3), (c,2) give {1, 3} for "b".
    for (auto it = declarations_.lower_bound(std::make_pair(name, INT_MIN));
         it != declarations_.end() && it->first.first == name; ++it) {
        versions.push_back(it->first.second);
    }
    return versions;
}

std::size_t PoolCommands::GetCount() const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return declarations_.size();
}

long PoolCommands::CreateInstance(Node& node, const CommandCallKey& key) {
    const CommandDeclaration* declaration = Find(key.name, key.version);
    // An undeclared (name, version) fails without consulting any library.
    if (declaration == nullptr) return E_FAIL;
    // This form discards the instance and the failure detail, and reports only the code.
    CommandInterface* instance = nullptr;
    return CreateInstance(*declaration, node, key, instance);
}

long PoolCommands::CreateInstance(const CommandDeclaration& declaration, Node& node,
                                  const CommandCallKey& key, CommandInterface*& instance,
                                  Outcome* why) {
    instance = nullptr;
    // A command without a library is declared for its checks only: nothing to create.
    if (declaration.GetLibrary() == nullptr) return S_OK;
    // Making an instance, or finding the one that exists for the guid, is the library's work. Its
    // S_OK, S_FALSE or E_FAIL result passes through unchanged, and `why` is forwarded for its
    // detail.
    return declaration.GetLibrary()->CreateInstance(node, key, &instance, why);
}

long PoolCommands::DeleteInstance(const CommandCallKey& key) {
    const CommandDeclaration* declaration = Find(key.name, key.version);
    if (declaration == nullptr) return E_FAIL;
    return DeleteInstance(*declaration, key);
}

long PoolCommands::DeleteInstance(const CommandDeclaration& declaration,
                                  const CommandCallKey& key) {
    // A declaration without a library yields E_FAIL here, although creation returned S_OK for it,
    // because no instance was ever made.
    if (declaration.GetLibrary() == nullptr) return E_FAIL;
    return declaration.GetLibrary()->DeleteInstance(key);
}

CommandInterface* PoolCommands::FindInstance(const CommandCallKey& key) const {
    const CommandDeclaration* declaration = Find(key.name, key.version);
    // A check-only declaration has no instances, so the four callback forwarders return E_FAIL for
    // it.
    if (declaration == nullptr || declaration->GetLibrary() == nullptr) return nullptr;
    return declaration->GetLibrary()->FindInstance(key);
}

long PoolCommands::Begin(const CommandCallKey& key, Parameters& parameters, Channel& channel) {
    CommandInterface* instance = FindInstance(key);
    // The instance's own result passes through; E_FAIL covers both a missing instance and an
    // undeclared command.
    return instance != nullptr ? instance->OnBegin(parameters, channel) : E_FAIL;
}

long PoolCommands::Command(const CommandCallKey& key, Parameters& parameters, Channel& channel) {
    CommandInterface* instance = FindInstance(key);
    return instance != nullptr ? instance->OnCommand(parameters, channel) : E_FAIL;
}

long PoolCommands::End(const CommandCallKey& key, Parameters& parameters, Channel& channel) {
    CommandInterface* instance = FindInstance(key);
    return instance != nullptr ? instance->OnEnd(parameters, channel) : E_FAIL;
}

long PoolCommands::Disconnect(const CommandCallKey& key) {
    CommandInterface* instance = FindInstance(key);
    return instance != nullptr ? instance->OnDisconnect() : E_FAIL;
}

long PoolCommands::CheckCommandPhase(const CommandCallKey& key, int kind, int phase,
                                     Parameters& received) const {
    const CommandDeclaration* declaration = Find(key.name, key.version);
    // An undeclared command passes this check.
    if (declaration == nullptr) return S_OK;
    return CheckPhase(*declaration, kind, phase, received);
}

long PoolCommands::CheckPhase(const CommandDeclaration& declaration, int kind, int phase,
                              Parameters& received, ZelUnicodeString* reason) {
    const DeclaredType* block = declaration.GetBlock(kind, phase);
    // No block declared for this kind and phase means no constraint on it.
    if (block == nullptr) return S_OK;
    ZelUnicodeString mismatch;
    // On success CheckReceived may link `received` to the block's default values; `mismatch` is
    // filled only on failure.
    if (CheckReceived(block->GetDeclarations(), received, mismatch) >= 0) return S_OK;
    if (reason != nullptr) *reason = mismatch;
    // Push heads the report with the command and its callback, for example "run::OnCommand() -
    // ..." for phase 1. Add appends the check's own line, and its result is what the caller
    // receives.
    DeclarationErrorLog log(&declaration.GetOwner().GetTypes());
    log.Push(declaration.GetName() + kCallbackNames[phase] +
             " - error in received parameters, Command will be stopped immediatly");
    return log.Add(mismatch);
}

}  // namespace Tarn

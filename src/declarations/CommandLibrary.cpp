/*
 * Holds one command module, opened by its name plus ".so", and the instances it made. Load looks
 * up the entry points createCommand, deleteCommand and declareTypes, and CreateInstance and
 * DeclareTypes call it on first need. The module handle and entry pointers are kept under lock_,
 * while module code itself (opening, creating, deleting) runs unlocked. Instances are keyed by
 * channel and guid. A null entry marks a creation under way, so a second creation for that guid
 * answers S_FALSE, and deletion, lookup and counting treat the entry as absent.
 */
#include "declarations/CommandLibrary.h"

#include <utility>

#include "Nimbo/ResultCodes.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DeclarationErrorLog.h"
#include "declarations/ModuleLoader.h"

namespace Tarn {

CommandLibrary::CommandLibrary(Types& types, const ZelUnicodeString& name)
    : types_(types), name_(name) {}

CommandLibrary::~CommandLibrary() {
    // The table is swapped out under the lock so that deleteCommand runs unlocked, and later calls
    // find an empty table and no entry points.
    Instances instances;
    DeleteCommandFunction deleteCommand = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        instances.swap(instances_);
        deleteCommand = deleteCommand_;
        // The module itself stays loaded for the life of the process.
        module_ = nullptr;
        commandEntriesResolved_.store(false, std::memory_order_relaxed);
        createCommand_ = nullptr;
        deleteCommand_ = nullptr;
        declareTypes_ = nullptr;
    }
    for (auto& entry : instances) {
        // A null entry is a reserved slot with no instance to release.
        if (entry.second == nullptr) continue;
        // A module that throws from deleteCommand must not end the process from a destructor.
        try {
            Release(entry.second, deleteCommand);
        } catch (...) {
            types_.GetImpl().PublishError("void deleteCommand(Tarn::CommandInterface*); threw in " +
                                          PrintableText(GetFileName()) + ", guid <" +
                                          PrintableText(entry.first.second) + ">");
        }
    }
}

ZelUnicodeString CommandLibrary::GetFileName() const { return name_ + ".so"; }

long CommandLibrary::Load(int mode) {
    const ZelUnicodeString fileName = GetFileName();
    void* module = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // With kCommandEntries, either command entry missing means work; with kDeclareTypesEntry,
        // a missing declareTypes does. When nothing asked for is missing, this returns at once
        // without touching the module.
        bool commandsNeeded = (mode & kCommandEntries) != 0 &&
                              (createCommand_ == nullptr || deleteCommand_ == nullptr);
        bool typesNeeded = (mode & kDeclareTypesEntry) != 0 && declareTypes_ == nullptr;
        if (!commandsNeeded && !typesNeeded) return S_OK;
        module = module_;
    }
    // Opening runs the module's initialisers: no lock is held. Two threads opening at once get
    // the same handle from the loader.
    ModuleLoader::OpenFailure failure;
    // Opened only when no handle is stored yet; a failure fills failure.reason and failure.tried.
    if (module == nullptr) module = ModuleLoader::Open(fileName.str(), &failure);

    // The module's name comes from a definition file: the texts show its control characters.
    const ZelUnicodeString shownName = PrintableText(fileName);
    std::vector<ZelUnicodeString> messages;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // If another thread stored a handle meanwhile, that handle is kept.
        if (module_ == nullptr) module_ = module;
        if (module_ == nullptr) {
            // Nothing tried: the name was refused, not looked for.
            const std::string why = failure.tried.empty()
                                        ? failure.reason + "; nothing opened"
                                        : failure.reason + "; tried: " + failure.tried;
            messages.push_back("Load module failed" + shownName + "\n   " + PrintableText(why));
            loadError_ = "module <" + shownName + "> cannot be loaded: " + PrintableText(why);
        } else {
            // Both command entries are looked up whenever either is missing, whatever the mode;
            // their absence is reported only when the mode asked for them.
            if (createCommand_ == nullptr || deleteCommand_ == nullptr) {
                createCommand_ = reinterpret_cast<CreateCommandFunction>(
                    ModuleLoader::FindEntryPoint(module_, "createCommand"));
                deleteCommand_ = reinterpret_cast<DeleteCommandFunction>(
                    ModuleLoader::FindEntryPoint(module_, "deleteCommand"));
                if ((mode & kCommandEntries) != 0 && createCommand_ == nullptr) {
                    messages.push_back(
                        "Tarn::CommandInterface* createCommand(Tarn::Node&, const "
                        "ZelUnicodeString&, int32_t); is not defined in " +
                        shownName);
                }
                if ((mode & kCommandEntries) != 0 && deleteCommand_ == nullptr) {
                    messages.push_back(
                        "void deleteCommand(Tarn::CommandInterface*); is not defined in " +
                        shownName);
                }
                // A thread whose acquire load in CreateInstance reads true skips Load. Example:
                // under kCommandEntries, a module with createCommand but no deleteCommand gives
                // one message, false here and E_FAIL. CreateInstance still creates through
                // createCommand, and Release later falls back to delete.
                commandEntriesResolved_.store(
                    createCommand_ != nullptr && deleteCommand_ != nullptr,
                    std::memory_order_release);
            }
            // declareTypes is looked up on every pass that reaches here, but reported missing only
            // for kDeclareTypesEntry.
            declareTypes_ = reinterpret_cast<DeclareTypesFunction>(
                ModuleLoader::FindEntryPoint(module_, "declareTypes"));
            if ((mode & kDeclareTypesEntry) != 0 && declareTypes_ == nullptr) {
                messages.push_back(
                    "HRESULT declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName); "
                    "is not defined in " +
                    shownName);
            }
            // Only the first message is kept as loadError_, which CreateInstance returns in its
            // Unavailable outcome.
            if (!messages.empty()) loadError_ = messages.front();
        }
    }
    // Published after the lock is released, one error per message.
    for (const ZelUnicodeString& message : messages) types_.GetImpl().PublishError(message);
    return messages.empty() ? S_OK : E_FAIL;
}

long CommandLibrary::CreateInstance(Node& node, const CommandCallKey& key, CommandInterface** made,
                                    Outcome* why) {
    // made is cleared first, so every failing path leaves it null.
    if (made != nullptr) *made = nullptr;
    // Its result is not needed: the entry points are tested below.
    if (!commandEntriesResolved_.load(std::memory_order_acquire)) Load(kCommandEntries);

    CreateCommandFunction createCommand;
    Instances::iterator slot;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = instances_.find(ViewOf(key.guid));
        if (found != instances_.end()) {
            if (made != nullptr) *made = found->second;
            // S_FALSE with *made null means another thread's creation for this guid has not
            // finished.
            return S_FALSE;
        }
        createCommand = createCommand_;
        if (createCommand == nullptr) {
            if (why != nullptr) *why = Outcome(CallStatus::Unavailable, E_FAIL, loadError_);
            return E_FAIL;
        }
        // Taken now, so that a second creation for the same guid answers S_FALSE meanwhile. The
        // slot stays where it is: only the deletion of its guid, which waits for this
        // creation, erases it.
        slot = instances_.emplace(KeyOf(key.guid), nullptr).first;
    }
    CommandInterface* instance = nullptr;
    // createCommand runs with the lock released; if it throws, the reserved slot is erased before
    // rethrowing, so the guid can be created again.
    try {
        instance = createCommand(node, key.name, key.version);
    } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        instances_.erase(slot);
        throw;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // A null instance also frees the slot and explains itself through why.
    if (instance == nullptr) {
        instances_.erase(slot);
        if (why != nullptr) {
            *why = Outcome(CallStatus::Unavailable, E_FAIL,
                           "createCommand() of module <" + PrintableText(GetFileName()) +
                               "> made no instance of <" + PrintableText(key.name) + "> version " +
                               ZelUnicodeString().BuildFromNum(key.version, "%d"));
        }
        return E_FAIL;
    }
    // Filling the slot under the lock makes the instance visible to FindInstance, DeleteInstance
    // and GetInstanceCount.
    slot->second = instance;
    if (made != nullptr) *made = instance;
    return S_OK;
}

long CommandLibrary::DeleteInstance(const CommandCallKey& key) {
    CommandInterface* instance = nullptr;
    DeleteCommandFunction deleteCommand = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = instances_.find(ViewOf(key.guid));
        // A missing guid, or one whose creation is still under way, is refused with E_FAIL, so
        // only the creating call erases a reserved slot.
        if (found == instances_.end() || found->second == nullptr) return E_FAIL;
        instance = found->second;
        deleteCommand = deleteCommand_;
        instances_.erase(found);
    }
    // Released after the lock is dropped, as in the destructor.
    Release(instance, deleteCommand);
    return S_OK;
}

CommandInterface* CommandLibrary::FindInstance(const CommandCallKey& key) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = instances_.find(ViewOf(key.guid));
    // Null both for an unknown guid and for a creation under way.
    return found != instances_.end() ? found->second : nullptr;
}

long CommandLibrary::DeclareTypes(const ZelUnicodeString& typeName) {
    DeclareTypesFunction declareTypes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        declareTypes = declareTypes_;
    }
    // Loads only once the entry is found missing; the pointer is read again under the lock because
    // Load sets it.
    if (declareTypes == nullptr) {
        Load(kDeclareTypesEntry);
        std::lock_guard<std::mutex> hold(lock_);
        declareTypes = declareTypes_;
    }
    if (declareTypes == nullptr) return E_FAIL;
    // The module's own result is returned unchanged.
    return declareTypes(types_, typeName);
}

std::size_t CommandLibrary::GetInstanceCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t count = 0;
    // Reserved slots are not counted: two live instances and one creation under way count 2.
    for (const auto& entry : instances_) count += entry.second != nullptr ? 1 : 0;
    return count;
}

// Every caller runs this without lock_, so module code never runs under it.
void CommandLibrary::Release(CommandInterface* instance,
                             DeleteCommandFunction deleteCommand) const {
    if (deleteCommand != nullptr) {
        deleteCommand(instance);
    } else {
        // A module without deleteCommand: the instance goes through its virtual destructor.
        delete instance;
    }
}

}  // namespace Tarn

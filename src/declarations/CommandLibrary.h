// CommandLibrary: one command module, named by the "library" member of definition files.
//
// The record loads its module the first time an entry point is needed (never earlier, and never
// unloads it), resolves createCommand, deleteCommand and declareTypes, and owns the command
// instances the module made, one per call, keyed by the call's CommandGuid. Every definition that
// names the same library shares one record, owned by the DeclarativeContext.
//
// Thread safety: every operation may be called from any thread. The record guards its entry
// points and its instance table; the module's own code (createCommand, deleteCommand,
// declareTypes, the module's static initialisers) runs with no lock held, and error texts are
// published after the lock is released. Operations on one guid are expected not to overlap (the
// serving node delivers one call's messages one at a time); an instance found by FindInstance
// stays valid until DeleteInstance of its guid.
#ifndef TARN_SRC_DECLARATIONS_COMMANDLIBRARY_H_
#define TARN_SRC_DECLARATIONS_COMMANDLIBRARY_H_

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Nimbo/Channel.h"
#include "Tarn/CommandGuid.h"
#include "Tarn/CommandModule.h"
#include "Tarn/Outcome.h"
#include "ZelUnicodeString.h"
#include "declarations/CommandCallKey.h"

namespace Tarn {

class CommandInterface;
class Node;
class Types;

class CommandLibrary {
public:
    // What Load is asked to resolve.
    enum LoadMode { kCommandEntries = 1, kDeclareTypesEntry = 2 };

    CommandLibrary(Types& types, const ZelUnicodeString& name);
    // Deletes every instance still alive through the module.
    ~CommandLibrary();
    CommandLibrary(const CommandLibrary&) = delete;
    CommandLibrary& operator=(const CommandLibrary&) = delete;

    const ZelUnicodeString& GetName() const { return name_; }
    // "<name>.so"
    ZelUnicodeString GetFileName() const;

    // Loads the module if needed and resolves the entry points `mode` asks for; S_OK or E_FAIL
    // with the reasons published. A module that is not found is tried again on the next call.
    long Load(int mode);
    // S_OK: an instance was created for the key's guid; S_FALSE: one exists already (nothing is
    // created, createCommand is not called); E_FAIL: none could be created. `made`, when given,
    // receives the instance created or the one that exists (null on failure); `why`, when given,
    // the reason of a failure: the module cannot be loaded or lacks its entry points
    // (unavailable), or createCommand made nothing (unavailable).
    long CreateInstance(Node& node, const CommandCallKey& key, CommandInterface** made = nullptr,
                        Outcome* why = nullptr);
    // S_OK after deleting the guid's instance; E_FAIL when there is none.
    long DeleteInstance(const CommandCallKey& key);
    CommandInterface* FindInstance(const CommandCallKey& key) const;
    // What the module's declareTypes returns, or E_FAIL when the module has none.
    long DeclareTypes(const ZelUnicodeString& typeName);

    // How many instances are alive (tests and listings).
    std::size_t GetInstanceCount() const;

private:
    // Destroys `instance` through deleteCommand, or its virtual destructor when the module has
    // none; called without the lock.
    void Release(CommandInterface* instance, DeleteCommandFunction deleteCommand) const;

    Types& types_;
    const ZelUnicodeString name_;

    using Instances = std::map<InstanceKey, CommandInterface*, InstanceOrder>;

    mutable std::mutex lock_;
    // A null instance marks a creation under way: the guid is taken, the instance not yet made.
    Instances instances_;
    // Set once createCommand and deleteCommand are resolved; they never change afterwards until
    // the record is destroyed.
    std::atomic<bool> commandEntriesResolved_{false};
    void* module_ = nullptr;
    // Why the last load failed, for the calls it fails.
    ZelUnicodeString loadError_;
    CreateCommandFunction createCommand_ = nullptr;
    DeleteCommandFunction deleteCommand_ = nullptr;
    DeclareTypesFunction declareTypes_ = nullptr;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_COMMANDLIBRARY_H_

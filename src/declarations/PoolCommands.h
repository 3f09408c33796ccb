// PoolCommands: the commands deployed for one pool, and the way the serving nodes reach them.
//
// The declarative context builds one table per pool name that has at least one readable command
// file (DeclarativeContext::ScanPool) and owns it; the pool refers to it as its deployed
// commands. The hosting layer forwards every operation of a call to a deployed command here,
// identified by a CommandCallKey (command name, version, guid):
//
//   CreateInstance(node, key)       when the call's first message arrives
//   CheckCommandPhase(key, kIn, phase, parameters)
//                                   before each callback; skip the callback when it fails
//   Begin / Command / End(key, parameters, channel)
//   Disconnect(key)                 the caller went away; the instance stays
//   DeleteInstance(key)             after the end phase (or after a disconnect)
//
// A serving node finds a call's declaration once and uses the forms that take it for the rest of
// the call. Each returns E_FAIL when the pool declares no such (name, version). Module code
// (createCommand,
// the callbacks, deleteCommand) runs on the caller's thread with no lock of the library held, and
// may throw: the caller catches and reports. Thread safety: every operation may be called from
// any thread; operations on one guid are expected one at a time (a serving node delivers one
// call's messages in order), as an instance must not be deleted while one of its callbacks runs.
#ifndef TARN_SRC_DECLARATIONS_POOLCOMMANDS_H_
#define TARN_SRC_DECLARATIONS_POOLCOMMANDS_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Tarn/Outcome.h"
#include "ZelUnicodeString.h"
#include "declarations/CommandCallKey.h"
#include "declarations/CommandDeclaration.h"

namespace Tarn {

class Channel;
class CommandInterface;
class DeclarativeContext;
class Node;
class Parameters;

class PoolCommands {
public:
    PoolCommands(DeclarativeContext& owner, const ZelUnicodeString& poolName);
    ~PoolCommands();
    PoolCommands(const PoolCommands&) = delete;
    PoolCommands& operator=(const PoolCommands&) = delete;

    const ZelUnicodeString& GetName() const { return name_; }

    // Takes `declaration` unless its (name, version) is declared already (the first one read
    // stays); true when it was taken.
    bool Add(std::unique_ptr<CommandDeclaration> declaration);
    // The declaration of (name, version), or null. Declarations live as long as the table.
    const CommandDeclaration* Find(const ZelUnicodeString& name, int version) const;
    // Every declaration, by name then version (for listing).
    template <typename F>
    void ForEach(F&& f) const {
        std::shared_lock<std::shared_mutex> hold(lock_);
        for (const auto& entry : declarations_) f(*entry.second);
    }
    std::size_t GetCount() const;

    // S_OK: created (or nothing to create: the command names no library); S_FALSE: an instance
    // exists already for the key's guid; E_FAIL: none could be created.
    long CreateInstance(Node& node, const CommandCallKey& key);
    // The same for the command of `declaration`, found already; `instance` receives the instance
    // made or the one that exists, else null.
    static long CreateInstance(const CommandDeclaration& declaration, Node& node,
                               const CommandCallKey& key, CommandInterface*& instance,
                               Outcome* why = nullptr);
    static long DeleteInstance(const CommandDeclaration& declaration, const CommandCallKey& key);
    // S_OK when the instance of the key's guid was deleted; E_FAIL otherwise.
    long DeleteInstance(const CommandCallKey& key);
    // The instance's OnBegin, OnCommand or OnEnd, and its result; E_FAIL without an instance.
    long Begin(const CommandCallKey& key, Parameters& parameters, Channel& channel);
    long Command(const CommandCallKey& key, Parameters& parameters, Channel& channel);
    long End(const CommandCallKey& key, Parameters& parameters, Channel& channel);
    // The instance's OnDisconnect and its result; E_FAIL without an instance.
    long Disconnect(const CommandCallKey& key);

    // Checks `received` against block [kind][phase] of the key's command: S_OK when it passes,
    // when the command is not declared here or when that block is not declared. A failure
    // publishes one report headed "<name>::OnBegin() - error in received parameters, ..." and
    // returns E_FAIL. On success the parameters may be linked to the block's default values.
    long CheckCommandPhase(const CommandCallKey& key, int kind, int phase,
                           Parameters& received) const;
    // The same for a declaration found already, of any table. Nothing is allocated unless the
    // check fails; then `reason`, when given, receives the check's own text (one line).
    static long CheckPhase(const CommandDeclaration& declaration, int kind, int phase,
                           Parameters& received, ZelUnicodeString* reason = nullptr);
    // The versions of `name` this table declares, ascending.
    std::vector<int> VersionsOf(const ZelUnicodeString& name) const;

private:
    CommandInterface* FindInstance(const CommandCallKey& key) const;

    ZelUnicodeString name_;
    std::map<std::pair<ZelUnicodeString, int>, std::unique_ptr<CommandDeclaration>> declarations_;
    DeclarativeContext& owner_;
    mutable std::shared_mutex lock_;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_POOLCOMMANDS_H_

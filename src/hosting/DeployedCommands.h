// DeployedCommands: the commands deployed for a pool, as its nodes serve them.
//
// The deployed half of a pool's CommandHost, over the pool's PoolCommands: a call's declaration is
// found once, when the call is created, and its instance is made and deleted by the module the
// declaration names; each phase's received parameters are checked against the phase's declared
// "in" block before its callback, which is called on the instance directly. Once found, a call
// needs its declaration only, whichever table holds it: the operations on a call are static, and
// serve as well the library's commands that a pool serves without deploying them
// (DeclarativeContext::FindEveryNodeCommand). The PoolCommands belong to the declarative context.
// Module code may throw: the pool guards every call.
#ifndef TARN_SRC_HOSTING_DEPLOYEDCOMMANDS_H_
#define TARN_SRC_HOSTING_DEPLOYEDCOMMANDS_H_

#include <vector>

#include "protocol/CommandHost.h"

namespace Tarn {

class CommandInterface;
class PoolCommands;

// Calls the callback of `phase` (OnBegin, OnCommand or OnEnd) on `instance`.
long RunPhase(CommandInterface& instance, Protocol::Phase phase, Parameters& parameters,
              Channel& channel);

class DeployedCommands {
public:
    explicit DeployedCommands(PoolCommands& commands) : commands_(commands) {}

    // The declaration of the key's name and version into `served`; false when there is none.
    bool Find(const CommandCallKey& key, ServedCommand& served) const;
    // The versions of `name` deployed, ascending.
    std::vector<int> VersionsOf(const ZelUnicodeString& name) const;

    // The operations of CommandHost on a call whose declaration `served` holds.
    static long Create(const CommandCallKey& key, Node& node, ServedCommand& served, Outcome& why);
    static long Check(Protocol::Phase phase, const ServedCommand& served, Parameters& parameters,
                      Outcome& why);
    static long Run(Protocol::Phase phase, const ServedCommand& served, Parameters& parameters,
                    Channel& channel);
    // OnDisconnect only: the instance stays for the endpoint to delete.
    static long Disconnect(const ServedCommand& served);
    static long Delete(const CommandCallKey& key, ServedCommand& served);

private:
    PoolCommands& commands_;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_DEPLOYEDCOMMANDS_H_

// DeployedCommands: the commands deployed for a pool, served to its nodes' endpoints.
//
// A thin CommandHost over the pool's PoolCommands: instances are made and deleted by the modules
// their declarations name, and each phase's received parameters are checked against the phase's
// declared "in" block before its callback. The PoolCommands belong to the declarative context.
#ifndef TARN_SRC_HOSTING_DEPLOYEDCOMMANDS_H_
#define TARN_SRC_HOSTING_DEPLOYEDCOMMANDS_H_

#include "protocol/CommandHost.h"

namespace Tarn {

class PoolCommands;

class DeployedCommands : public CommandHost {
public:
    explicit DeployedCommands(PoolCommands& commands) : commands_(commands) {}

    long Create(const CommandCallKey& key, Node& node) override;
    long Check(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters) override;
    long Run(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters,
             Channel& channel) override;
    // OnDisconnect only: the instance stays for the endpoint to delete.
    long Disconnect(const CommandCallKey& key) override;
    bool KeepsInstanceOnDisconnect(const CommandCallKey&) override { return true; }
    long Delete(const CommandCallKey& key) override;

private:
    PoolCommands& commands_;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_DEPLOYEDCOMMANDS_H_

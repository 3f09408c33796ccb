#include "hosting/DeployedCommands.h"

#include "declarations/PoolCommands.h"

namespace Tarn {

long DeployedCommands::Create(const CommandCallKey& key, Node& node) {
    return commands_.CreateInstance(node, key);
}

long DeployedCommands::Check(Protocol::Phase phase, const CommandCallKey& key,
                             Parameters& parameters) {
    return commands_.CheckCommandPhase(key, CommandDeclaration::kIn, static_cast<int>(phase),
                                       parameters);
}

long DeployedCommands::Run(Protocol::Phase phase, const CommandCallKey& key,
                           Parameters& parameters, Channel& channel) {
    switch (phase) {
        case Protocol::Phase::Begin: return commands_.Begin(key, parameters, channel);
        case Protocol::Phase::Send: return commands_.Command(key, parameters, channel);
        case Protocol::Phase::End: break;
    }
    return commands_.End(key, parameters, channel);
}

long DeployedCommands::Disconnect(const CommandCallKey& key) { return commands_.Disconnect(key); }

long DeployedCommands::Delete(const CommandCallKey& key) { return commands_.DeleteInstance(key); }

}  // namespace Tarn

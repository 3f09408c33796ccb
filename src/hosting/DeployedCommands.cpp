/*
 * Adapts a pool's PoolCommands to the call operations. Find looks up a declaration by the key's
 * name and version and stores it in the ServedCommand. The static Create, Check, Run, Disconnect
 * and Delete then work from that declaration and the instance Create puts beside it. Create and
 * Delete go through the declaration's module, while Run calls the instance's callback directly.
 */
#include "hosting/DeployedCommands.h"

#include "Nimbo/ResultCodes.h"
#include "Tarn/CommandInterface.h"
#include "declarations/PoolCommands.h"

namespace Tarn {

bool DeployedCommands::Find(const CommandCallKey& key, ServedCommand& served) const {
    served.declaration = commands_.Find(key.name, key.version);
    return served.declaration != nullptr;
}

long DeployedCommands::Create(const CommandCallKey& key, Node& node, ServedCommand& served,
                              Outcome& why) {
    return PoolCommands::CreateInstance(*served.declaration, node, key, served.instance, &why);
}

long DeployedCommands::Check(Protocol::Phase phase, const ServedCommand& served,
                             Parameters& parameters, Outcome& why) {
    ZelUnicodeString reason;
    // Checks against the declaration's in block. A negative result becomes a Refused outcome
    // carrying the reason and the phase; a non-negative one leaves `why` untouched.
    const long checked = PoolCommands::CheckPhase(*served.declaration, CommandDeclaration::kIn,
                                                  static_cast<int>(phase), parameters, &reason);
    if (checked < 0) why = Outcome(CallStatus::Refused, E_FAIL, reason, static_cast<int>(phase));
    return checked;
}

std::vector<int> DeployedCommands::VersionsOf(const ZelUnicodeString& name) const {
    return commands_.VersionsOf(name);
}

long RunPhase(CommandInterface& instance, Protocol::Phase phase, Parameters& parameters,
              Channel& channel) {
    // Phase End, and any value outside the three named ones, reaches OnEnd.
    switch (phase) {
        case Protocol::Phase::Begin:
            return instance.OnBegin(parameters, channel);
        case Protocol::Phase::Send:
            return instance.OnCommand(parameters, channel);
        case Protocol::Phase::End:
            break;
    }
    return instance.OnEnd(parameters, channel);
}

long DeployedCommands::Run(Protocol::Phase phase, const ServedCommand& served,
                           Parameters& parameters, Channel& channel) {
    // With no instance, as after a failed Create, E_FAIL is returned and no callback runs.
    if (served.instance == nullptr) return E_FAIL;
    return RunPhase(*served.instance, phase, parameters, channel);
}

long DeployedCommands::Disconnect(const ServedCommand& served) {
    return served.instance != nullptr ? served.instance->OnDisconnect() : E_FAIL;
}

long DeployedCommands::Delete(const CommandCallKey& key, ServedCommand& served) {
    // The pointer is cleared first; the module then deletes the instance by key.
    served.instance = nullptr;
    return PoolCommands::DeleteInstance(*served.declaration, key);
}

}  // namespace Tarn

// PoolImpl: the state behind a Tarn::Pool, and the commands its nodes serve.
//
// It is the CommandHost of the pool's nodes: an operation on a call goes to the in-process command
// registered under the call's name and version when there is one, else to the pool's deployed
// commands when it has them; a call to neither is an unknown command.
#ifndef TARN_SRC_HOSTING_POOLIMPL_H_
#define TARN_SRC_HOSTING_POOLIMPL_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "Nimbo/ResultCodes.h"
#include "Tarn/InProcessCommand.h"
#include "ZelUnicodeString.h"
#include "protocol/CommandHost.h"

namespace Tarn {

class CommandsImpl;
class PoolCommands;

class PoolImpl : public CommandHost {
public:
    // `deployed`, when given, are the commands deployed for this pool name.
    PoolImpl(const ZelUnicodeString& name, CommandsImpl& commands, PoolCommands* deployed);
    ~PoolImpl() override;

    const ZelUnicodeString& GetName() const { return name_; }
    CommandsImpl& GetCommands() const { return commands_; }

    long RegisterCommand(const ZelUnicodeString& name, int version,
                         std::unique_ptr<InProcessCommand> command);
    // The in-process command of (name, version), or null. Commands are never removed while the
    // pool lives, so the pointer stays valid.
    InProcessCommand* FindInProcess(const ZelUnicodeString& name, int version) const;

    // CommandHost. Exceptions thrown by in-process commands are caught, reported and count as
    // E_FAIL.
    long Create(const CommandCallKey& key, Node& node) override;
    long Check(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters) override;
    long Run(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters,
             Channel& channel) override;
    long Disconnect(const CommandCallKey& key) override;
    bool KeepsInstanceOnDisconnect(const CommandCallKey& key) override;
    long Delete(const CommandCallKey& key) override;

private:
    // Runs `inProcess` on the key's in-process command, else `deployed` on the deployed commands;
    // E_FAIL when neither serves the key. An exception is reported (`operation` naming the call)
    // and counts as `thrown`.
    template <typename InProcessCall, typename DeployedCall>
    long Serve(const CommandCallKey& key, const char* operation, InProcessCall inProcess,
               DeployedCall deployed, long thrown = E_FAIL);

    ZelUnicodeString name_;
    CommandsImpl& commands_;
    mutable std::shared_mutex lock_;
    std::map<std::pair<ZelUnicodeString, int>, std::unique_ptr<InProcessCommand>> inProcess_;
    // The commands deployed for this pool, or null.
    std::unique_ptr<CommandHost> deployed_;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_POOLIMPL_H_

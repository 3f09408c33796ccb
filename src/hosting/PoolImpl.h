// PoolImpl: the state behind a Tarn::Pool, and the commands its nodes serve.
//
// It is the CommandHost of the pool's nodes: a call goes to the in-process command registered
// under the call's name and version when there is one, else to the pool's deployed commands when
// they declare it, else, for a command of the library that every node serves (getNodes), to the
// declaration the library deploys; a call to none is an unknown command. Which one serves a call is
// found when the call is created, and kept by the endpoint with the call.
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
class DeployedCommands;
class FactoryCommand;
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
    long RegisterCommand(const ZelUnicodeString& name, int version,
                         std::unique_ptr<FactoryCommand> command);
    // CommandHost. Exceptions thrown by commands (in-process or deployed) are caught, reported
    // and count as E_FAIL.
    long Create(const CommandCallKey& key, Node& node, ServedCommand& served,
                Outcome& why) override;
    bool Serves(const CommandCallKey& key) const override;
    long Check(Protocol::Phase phase, const CommandCallKey& key, const ServedCommand& served,
               Parameters& parameters, Outcome& why) override;
    long Run(Protocol::Phase phase, const CommandCallKey& key, const ServedCommand& served,
             Parameters& parameters, Channel& channel, Outcome& why) override;
    long Disconnect(const CommandCallKey& key, ServedCommand& served) override;
    bool KeepsInstanceOnDisconnect(const ServedCommand& served) override;
    long Delete(const CommandCallKey& key, ServedCommand& served) override;

private:
    struct InProcessEntry {
        std::unique_ptr<InProcessCommand> command;
        // The same command when the pool made it for a factory: its instances are known.
        FactoryCommand* factory = nullptr;
    };

    // The in-process entry of (name, version), or null. Entries are never removed while the
    // pool lives, so the pointer stays valid.
    const InProcessEntry* FindEntry(const ZelUnicodeString& name, int version) const;
    // Runs `call`, a command's code; an exception is reported (`operation` naming the call) and
    // counts as `thrown`, and `why`, when given, receives it as the call's failure in `phase`.
    template <typename Call>
    long Guarded(const CommandCallKey& key, const char* operation, Call call, long thrown = E_FAIL,
                 Outcome* why = nullptr, int phase = Outcome::kNoPhase) const;
    // Why the pool serves no (name, version) of `key`: the versions of that name it has.
    Outcome Unknown(const CommandCallKey& key) const;

    ZelUnicodeString name_;
    CommandsImpl& commands_;
    mutable std::shared_mutex lock_;
    std::map<std::pair<ZelUnicodeString, int>, InProcessEntry> inProcess_;
    // The commands deployed for this pool, or null.
    std::unique_ptr<DeployedCommands> deployed_;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_POOLIMPL_H_

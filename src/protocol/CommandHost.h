// CommandHost: how a node's endpoint reaches the commands it serves.
//
// The endpoint decodes requests and drives each call through its phases; what a call runs is the
// host's business. Hosting implements it for the commands registered in-process and for the
// deployed ones, and picks between them per command name and version. Every operation runs on the
// delivery thread of the serving node; operations of one call never overlap.
//
// The host finds what serves a call once, when the call is created, into a ServedCommand that the
// endpoint keeps with the live call and hands back with every later operation of that call: the
// phases of a call look nothing up.
#ifndef TARN_SRC_PROTOCOL_COMMANDHOST_H_
#define TARN_SRC_PROTOCOL_COMMANDHOST_H_

#include "Tarn/Outcome.h"
#include "declarations/CommandCallKey.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

class Channel;
class CommandDeclaration;
class CommandInterface;
class InProcessCommand;
class Node;
class Parameters;

// What serves one call. Empty until Create finds the command; the host fills it and alone reads
// it. Its pointers stay valid while the call lives: in-process entries and declarations live as
// long as their pool, and an instance until the host deletes it.
struct ServedCommand {
    InProcessCommand* inProcess = nullptr;            // the in-process entry of the call, or
    const CommandDeclaration* declaration = nullptr;  // the declaration of a deployed command
    // The instance serving the call when the host made it (a factory registration, a module);
    // null for an in-process entry that keeps its own instances.
    CommandInterface* instance = nullptr;

    bool Found() const { return inProcess != nullptr || declaration != nullptr; }
};

class CommandHost {
public:
    virtual ~CommandHost() = default;

    // Finds the command of `key` into `served`, still empty, and makes the instance of the call
    // for `node`; the endpoint asks once per call, with its first message. 0: made; another
    // non-negative result (1: it exists already): there is an instance, and the call goes on
    // with it; negative: there is none and the call cannot be served, and `why` says why
    // (unknown, unavailable or failed). E_FAIL is also the result for a command there is not.
    virtual long Create(const CommandCallKey& key, Node& node, ServedCommand& served,
                        Outcome& why) = 0;
    // True when the host has a command of the key's name and version: one Create would find.
    virtual bool Serves(const CommandCallKey& key) const = 0;
    // 0 when there is nothing to check or `parameters` pass; negative (and reported) otherwise,
    // with `why` the refusal and the check's text.
    virtual long Check(Protocol::Phase phase, const CommandCallKey& key,
                       const ServedCommand& served, Parameters& parameters, Outcome& why) = 0;
    // What Run returns when the callback threw (the host reports it): the instance is in no
    // known state, so the call ends there. Never an HRESULT.
    static constexpr long kThrew = static_cast<long>(0x7fff'0000'0000'0001LL);
    // The phase's callback: OnBegin, OnCommand or OnEnd of the instance. When it threw, `why`
    // holds the failure and what was thrown.
    virtual long Run(Protocol::Phase phase, const CommandCallKey& key, const ServedCommand& served,
                     Parameters& parameters, Channel& channel, Outcome& why) = 0;
    // The caller went away: OnDisconnect of the instance.
    virtual long Disconnect(const CommandCallKey& key, ServedCommand& served) = 0;
    // True when Disconnect leaves the instance alive; the endpoint then deletes it, since no
    // later message of that caller can end it.
    virtual bool KeepsInstanceOnDisconnect(const ServedCommand& served) = 0;
    // Deletes the instance of the call; `served` no longer names it.
    virtual long Delete(const CommandCallKey& key, ServedCommand& served) = 0;
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_COMMANDHOST_H_

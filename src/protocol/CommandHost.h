// CommandHost: how a node's endpoint reaches the commands it serves.
//
// The endpoint decodes requests and drives each call through its phases; what a call runs is the
// host's business. Hosting implements it for the commands registered in-process and for the
// deployed ones, and picks between them per command name and version. Every operation runs on the
// delivery thread of the serving node; operations of one call never overlap.
#ifndef TARN_SRC_PROTOCOL_COMMANDHOST_H_
#define TARN_SRC_PROTOCOL_COMMANDHOST_H_

#include "declarations/CommandCallKey.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

class Channel;
class Node;
class Parameters;

class CommandHost {
public:
    virtual ~CommandHost() = default;

    // 0: the instance of `key` was created for `node`; 1: it exists already; E_FAIL: there is no
    // such command (or it cannot be made); another negative result: created nonetheless.
    virtual long Create(const CommandCallKey& key, Node& node) = 0;
    // 0 when there is nothing to check or `parameters` pass; negative (and reported) otherwise.
    virtual long Check(Protocol::Phase phase, const CommandCallKey& key,
                       Parameters& parameters) = 0;
    // What Run returns when the callback threw (the host reports it): the instance is in no
    // known state, so the call ends there. Never an HRESULT.
    static constexpr long kThrew = static_cast<long>(0x7fff'0000'0000'0001LL);
    // The phase's callback: OnBegin, OnCommand or OnEnd of the instance.
    virtual long Run(Protocol::Phase phase, const CommandCallKey& key, Parameters& parameters,
                     Channel& channel) = 0;
    // The caller went away: OnDisconnect of the instance.
    virtual long Disconnect(const CommandCallKey& key) = 0;
    // True when Disconnect leaves the instance alive; the endpoint then deletes it, since no
    // later message of that caller can end it.
    virtual bool KeepsInstanceOnDisconnect(const CommandCallKey& key) = 0;
    virtual long Delete(const CommandCallKey& key) = 0;
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_COMMANDHOST_H_

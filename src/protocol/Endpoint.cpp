#include "protocol/Endpoint.h"

#include <iterator>
#include <optional>

#include "Nimbo/Node.h"
#include "Nimbo/NodePool.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Channel.h"
#include "Tarn/TypesImpl.h"
#include "parameters/ParametersImpl.h"
#include "protocol/ChannelImpl.h"
#include "protocol/CommandHost.h"

namespace Tarn {
namespace {

using Protocol::Marker;
using Protocol::Phase;

// The monitor line of each phase's callback: before the name, then before the guid.
struct PhaseLine {
    const char* before;
    const char* middle;
};
constexpr PhaseLine kPhaseLines[Protocol::kPhaseCount] = {
    {"<", ">::OnBegin() called, guid <"},
    {"<", ">::OnCommand() called, guid <"},
    {"<", ">::OnEnd() called, guid <"},
};

ZelUnicodeString Line(const char* before, const ZelUnicodeString& name, const char* middle,
                      const ZelUnicodeString& guid) {
    return before + name + middle + guid + ">";
}

}  // namespace

Endpoint::Endpoint(const TypesImpl& types, Node& node, CommandHost& host)
    : types_(types), node_(node), host_(host) {}

Endpoint::~Endpoint() = default;

void Endpoint::Log(const ZelUnicodeString& text, long code) const {
    if (Nimbo::Node* kernel = GetKernelNode()) types_.Monitor(*kernel, text, code);
}

// --- Incoming messages ---------------------------------------------------------------------------

long Endpoint::OnIncoming(const Nimbo::Binary& bytes, Nimbo::Channel& channel) {
    Parameters message = ParametersInternal::Make(types_);
    if (ParametersInternal::FromBinary(message, bytes) < 0) {
        // Acting on part of a message could run half a request: refuse it whole.
        types_.PublishError("Tarn : Undecodable message refused, " +
                            ZelUnicodeString().BuildFromNum(bytes.GetSize(), "%u") + " bytes");
        return E_FAIL;
    }
    if (GetKernelNode() == nullptr) return E_FAIL;
    if (!Protocol::CheckVersion(message, types_)) return E_FAIL;
    ZelUnicodeString event;
    switch (Protocol::Classify(message, event)) {
        case Protocol::Kind::Disconnect:
            return HandleDisconnect(channel);
        case Protocol::Kind::Emission:
            return ReceiveEmission(event, message);
        case Protocol::Kind::RequestOrAnswer:
            break;
    }
    Protocol::RequestHeader header;
    bool valid = false;
    if (!Protocol::ParseRequestHeader(message, header, valid)) return ReceiveAnswer(message);
    if (!valid) return E_FAIL;
    return HandleRequest(header, channel);
}

long Endpoint::HandleRequest(const Protocol::RequestHeader& header,
                             Nimbo::Channel& kernelChannel) {
    CommandCallKey key;
    key.name = header.command;
    key.version = header.version;
    key.guid = Details::CommandGuid(header.guid, kernelChannel.GetId());
    std::shared_ptr<const Protocol::ReplyIdentity> identity = Identify(header, key);
    if (identity == nullptr) {
        // A late phase of a call this node ended: serving it would run a fresh instance that
        // never had its begin, and whose answers nobody waits for.
        types_.PublishError("Tarn : Request <" + key.guid.GetGuid() + "> of command <" +
                            key.name + "> refused, its call has ended");
        return E_FAIL;
    }
    Channel channel = ChannelInternal::Make(kernelChannel, std::move(identity), types_);

    const Marker endMarker = header.Of(Phase::End).marker;
    const long created = host_.Create(key, node_);
    if (created == S_OK) {
        Log(Line("Command <", key.name, "> created with guid <", key.guid.GetGuid()), 0);
        if (endMarker != Marker::Abandoned) {
            std::lock_guard<std::mutex> hold(lock_);
            liveCalls_[kernelChannel.GetId()].push_back(key);
        }
    } else if (created == E_FAIL) {
        types_.PublishError("Unknow Command " + key.name);
        return Delete(key, channel);
    }

    // Phases in order; one whose parameters fail the check, or whose callback throws, ends the
    // call: every later phase is skipped, and the instance is deleted and revoked.
    std::optional<Parameters> empty;
    for (int i = 0; i < Protocol::kPhaseCount; ++i) {
        const Phase phase = static_cast<Phase>(i);
        const Protocol::ReceivedPhase& received = header.Of(phase);
        if (received.marker == Marker::None) continue;
        if (phase == Phase::End && received.marker == Marker::Abandoned) break;
        if (received.parameters == nullptr && !empty) empty.emplace(ParametersInternal::Make(types_));
        Parameters& parameters = received.parameters != nullptr ? *received.parameters : *empty;
        if (host_.Check(phase, key, parameters) < 0) return Delete(key, channel);
        const long result = host_.Run(phase, key, parameters, channel);
        const bool threw = result == CommandHost::kThrew;
        Log(Line(kPhaseLines[i].before, key.name, kPhaseLines[i].middle, key.guid.GetGuid()),
            threw ? E_FAIL : result);
        // A callback that threw leaves its instance in no known state: the call ends here.
        if (threw) return Delete(key, channel);
    }
    if (endMarker == Marker::None) return S_OK;
    return Delete(key, channel);
}

std::shared_ptr<const Protocol::ReplyIdentity> Endpoint::Identify(
    const Protocol::RequestHeader& header, const CommandCallKey& key) {
    // An end-only message changes only the guid. The channel keeps what the header holds now, so
    // its answers reach this caller whatever arrives later.
    auto identity = std::make_shared<Protocol::ReplyIdentity>();
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto ended = endedGuids_.find(key.guid.GetChannelId());
        if (ended != endedGuids_.end() && ended->second.guids.count(key.guid.GetGuid()) != 0) {
            return nullptr;
        }
        if (header.Of(Phase::Begin).marker != Marker::None ||
            header.Of(Phase::Send).marker != Marker::None) {
            replyHeader_.hasCommand = true;
            replyHeader_.command = header.command;
            replyHeader_.hasVersion = true;
            replyHeader_.version = header.version;
        }
        replyHeader_.hasGuid = true;
        replyHeader_.guid = header.guid;
        *identity = replyHeader_;
    }
    return identity;
}

long Endpoint::Delete(const CommandCallKey& key, Channel& channel) {
    const long result = host_.Delete(key);
    if (result >= 0 && GetKernelNode() != nullptr) {
        Log(Line("Command <", key.name, "> deleted, guid <", key.guid.GetGuid()), result);
    }
    Forget(key);
    ChannelImpl& impl = ChannelInternal::Impl(channel);
    impl.kernel.AnswerBinary(Protocol::EncodeRevoke(types_, *impl.identity));
    return result;
}

void Endpoint::Forget(const CommandCallKey& key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto calls = liveCalls_.find(key.guid.GetChannelId());
    if (calls != liveCalls_.end()) {
        for (auto it = calls->second.begin(); it != calls->second.end(); ++it) {
            if (*it == key) {
                calls->second.erase(it);
                break;
            }
        }
        if (calls->second.empty()) liveCalls_.erase(calls);
    }
    EndedGuids& ended = endedGuids_[key.guid.GetChannelId()];
    if (!ended.guids.insert(key.guid.GetGuid()).second) return;
    ended.order.push_back(key.guid.GetGuid());
    if (ended.order.size() > kEndedGuidsPerChannel) {
        ended.guids.erase(ended.order.front());
        ended.order.pop_front();
    }
}

long Endpoint::HandleDisconnect(const Nimbo::Channel& channel) {
    if (GetKernelNode() == nullptr) return E_FAIL;
    // The peer on this channel is gone: a node serving our requests, or a caller of ours.
    EndOrphanedRequests();
    std::vector<CommandCallKey> keys;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Nothing more arrives from that peer; its ended guids need no remembering.
        endedGuids_.erase(channel.GetId());
        auto calls = liveCalls_.find(channel.GetId());
        if (calls == liveCalls_.end()) return S_OK;
        keys.swap(calls->second);
        liveCalls_.erase(calls);
    }
    for (const CommandCallKey& key : keys) {
        const long result = host_.Disconnect(key);
        Log(Line("<", key.name, ">::OnDisconnect() called, guid <", key.guid.GetGuid()), result);
        if (!host_.KeepsInstanceOnDisconnect(key)) continue;
        // No revoke: the caller is gone.
        const long deleted = host_.Delete(key);
        if (deleted >= 0) Log(Line("Command <", key.name, "> deleted, guid <", key.guid.GetGuid()), deleted);
    }
    return S_OK;
}

void Endpoint::EndOrphanedRequests() {
    std::vector<Pending> orphans;
    std::vector<ZelUnicodeString> guids;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.target.GetStatus() != 0) {
                ++it;
                continue;
            }
            guids.push_back(it->first);
            orphans.push_back(std::move(it->second));
            it = pending_.erase(it);
        }
        // Stopped nodes never run again: their ids need no notice nor watch any more.
        for (std::set<Nimbo::NodeId>* ids : {&watched_, &noticesArmed_}) {
            for (auto it = ids->begin(); it != ids->end();) {
                it = it->GetStatus() == 0 ? ids->erase(it) : std::next(it);
            }
        }
    }
    for (std::size_t i = 0; i < orphans.size(); ++i) {
        orphans[i].ended->store(true, std::memory_order_release);
        types_.PublishError("Tarn : Node <" + orphans[i].target.GetName() + "> went away, request <" +
                            guids[i] + "> of command <" + orphans[i].command + "> ended");
    }
}

long Endpoint::ReceiveAnswer(const Parameters& message) {
    bool revoke = false;
    const ZelUnicodeString* guid = Protocol::ReadAnswerGuid(message, revoke);
    if (revoke) {
        if (guid == nullptr) return S_OK;
        EndedFlag ended;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto found = pending_.find(*guid);
            if (found == pending_.end()) return S_OK;
            ended = std::move(found->second.ended);
            pending_.erase(found);
        }
        if (ended) ended->store(true, std::memory_order_release);
        return S_OK;
    }
    if (guid == nullptr) return E_FAIL;
    std::shared_ptr<const ResponseHandler> handler;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pending_.find(*guid);
        if (found == pending_.end()) return S_OK;
        handler = found->second.handler;
    }
    handler->Call(node_, message, "Answer handler of request <" + *guid + ">");
    return S_OK;
}

long Endpoint::ReceiveEmission(const ZelUnicodeString& name, const Parameters& message) {
    std::shared_ptr<const ResponseHandler> handler;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = subscriptions_.find(name);
        if (found == subscriptions_.end()) return E_FAIL;
        handler = found->second;
    }
    return handler->Call(node_, message, "Subscription handler of event <" + name + ">");
}

// --- Requests of this node -----------------------------------------------------------------------

long Endpoint::AddPending(const ZelUnicodeString& guid, const ZelUnicodeString& command,
                          const Nimbo::NodeId& target,
                          std::shared_ptr<const ResponseHandler> handler, EndedFlag& ended) {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    bool watched;
    {
        std::lock_guard<std::mutex> hold(lock_);
        watched = watched_.count(target) != 0;
    }
    if (!watched) {
        // Once per target: when it goes, its notice ends the requests it still serves.
        if (kernel->SendBinaryOnStopOf(target, Protocol::EncodeDisconnectNotice(types_)) < 0) {
            return E_FAIL;
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    watched_.insert(target);
    Pending pending;
    pending.handler = std::move(handler);
    pending.ended = std::make_shared<std::atomic<bool>>(false);
    pending.command = command;
    pending.target = target;
    auto placed = pending_.emplace(guid, std::move(pending));
    ended = placed.first->second.ended;
    return S_OK;
}

std::size_t Endpoint::PendingCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pending_.size();
}

std::vector<CommandCallKey> Endpoint::LiveCalls() const {
    std::vector<CommandCallKey> calls;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& channel : liveCalls_) {
        calls.insert(calls.end(), channel.second.begin(), channel.second.end());
    }
    return calls;
}

// --- Events and selection ------------------------------------------------------------------------

long Endpoint::Emit(const ZelUnicodeString& name, const Parameters& parameters) const {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    return kernel->EmitBinary(name, Protocol::EncodeEmission(types_, name, parameters));
}

long Endpoint::Emit(const ZelUnicodeString& name, const Message& message) const {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    Nimbo::Binary bytes;
    if (Protocol::EncodeEmission(types_, name, message, bytes) < 0) return E_FAIL;
    return kernel->EmitBinary(name, bytes);
}

long Endpoint::Subscribe(const Nimbo::NodeId& source, const ZelUnicodeString& name,
                         ResponseHandler handler) {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    if (kernel->Subscribe(source, name) < 0) return E_FAIL;
    std::lock_guard<std::mutex> hold(lock_);
    subscriptions_.emplace(name, std::make_shared<const ResponseHandler>(std::move(handler)));
    return S_OK;
}

bool Endpoint::ArmNoticeOnce(Nimbo::Node& kernel, const Nimbo::NodeId& target) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (noticesArmed_.count(target) != 0) return true;
    }
    // One notice per target is enough: once it is delivered, the target holds no live call of
    // this node's any more.
    if (kernel.SendBinaryOnDisconnection(target, Protocol::EncodeDisconnectNotice(types_)) < 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    noticesArmed_.insert(target);
    return true;
}

long Endpoint::Select(const ZelUnicodeString& poolName, Nimbo::NodeId& id,
                      const Nimbo::Criterion* criterion) {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr || poolName.IsEmpty()) return E_FAIL;
    Nimbo::NodePool pool;
    if (kernel->Connect(poolName, pool) < 0) return E_FAIL;
    const long selected = criterion != nullptr ? pool.Select(id, *criterion) : pool.Select(id);
    if (selected < 0) return E_FAIL;
    ArmNoticeOnce(*kernel, id);
    return S_OK;
}

long Endpoint::SelectMyself(Nimbo::NodeId& id) {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    if (kernel->SelectMyself(id) < 0) return E_FAIL;
    ArmNoticeOnce(*kernel, id);
    return S_OK;
}

}  // namespace Tarn

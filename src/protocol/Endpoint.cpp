#include "protocol/Endpoint.h"

#include <iterator>
#include <optional>

#include "Nimbo/Node.h"
#include "Nimbo/NodePool.h"
#include "Nimbo/PrivateServices.h"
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
using Clock = std::chrono::steady_clock;

// The monitor lines, each "<before><name><middle><guid>>".
const ZelUnicodeString kCommandLine = "Command <";
const ZelUnicodeString kCallbackLine = "<";
constexpr const char* kCreated = "> created with guid <";
constexpr const char* kDeleted = "> deleted, guid <";
constexpr const char* kDisconnected = ">::OnDisconnect() called, guid <";
constexpr const char* kPhaseCalled[Protocol::kPhaseCount] = {
    ">::OnBegin() called, guid <", ">::OnCommand() called, guid <", ">::OnEnd() called, guid <"};

// Lines are written into one buffer per thread, whose capacity serves line after line. A line
// logged while the buffer is being handed out (by a listener whose work comes back here) is
// written into a text of its own.
struct LineBuffer {
    ZelUnicodeString text;
    bool inUse = false;
};
thread_local LineBuffer tl_lines;

// The endpoint whose message this thread delivers, if any.
thread_local const Endpoint* tl_delivering = nullptr;

const char* const kCallbackNames[Protocol::kPhaseCount] = {"OnBegin()", "OnCommand()", "OnEnd()"};

// A result code as people read it: "0x80070057".
ZelUnicodeString HexCode(long code) {
    return ZelUnicodeString().BuildFromNum(static_cast<unsigned int>(code), "0x%08x");
}

}  // namespace

Endpoint::LiveCall::LiveCall(const ZelUnicodeString& name, int version,
                             const ZelUnicodeString& guid, const Nimbo::Channel& kernel,
                             std::shared_ptr<const Protocol::ReplyIdentity> identity,
                             const TypesImpl& types)
    : key{name, version, Details::CommandGuid(guid, kernel.GetId())},
      channel(ChannelInternal::Make(kernel, std::move(identity), types)) {}

Endpoint::Endpoint(const TypesImpl& types, Node& node, CommandHost& host)
    : types_(types),
      node_(node),
      host_(host),
      incoming_(types),
      emptyPhase_(ParametersInternal::Make(types)),
      statistics_(std::make_shared<Statistics>()),
      replyHeader_(std::make_shared<const Protocol::ReplyIdentity>()) {}

Endpoint::~Endpoint() {
    std::map<ZelUnicodeString, Pending> pending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pending.swap(pending_);
        for (auto& channel : liveCalls_) {
            for (LiveCall& call : channel.second) DeadlineTimer::Instance().Cancel(call.ticket);
        }
    }
    for (auto& entry : pending) {
        entry.second.completion->Complete(
            Outcome(CallStatus::Unavailable, E_FAIL,
                    "the calling node was destroyed before request <" + entry.first + "> ended"));
    }
}

bool Endpoint::IsDeliveryThread() const { return tl_delivering == this; }

void Endpoint::Log(const ZelUnicodeString& before, const LiveCall& call, const char* middle,
                   long code) const {
    // Lines that nobody would see are not made.
    if (!Nimbo::PrivateServices::IsMonitored()) return;
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return;
    LineBuffer& buffer = tl_lines;
    ZelUnicodeString own;
    const bool shared = !buffer.inUse;
    ZelUnicodeString& line = shared ? buffer.text : own;
    line = before;  // an assignment keeps the capacity
    line += call.key.name;
    line += middle;
    line += call.key.guid.GetGuid();
    line += ">";
    struct Release {
        bool* inUse;
        ~Release() {
            if (inUse != nullptr) *inUse = false;
        }
    } release{shared ? &buffer.inUse : nullptr};
    if (shared) buffer.inUse = true;
    types_.Monitor(*kernel, line, code);
}

// --- Incoming messages ---------------------------------------------------------------------------

long Endpoint::OnIncoming(const Nimbo::Binary& bytes, Nimbo::Channel& channel) {
    struct Delivering {
        const Endpoint* previous = tl_delivering;
        ~Delivering() { tl_delivering = previous; }
    } delivering;
    tl_delivering = this;
    std::optional<Protocol::IncomingMessage> own;
    struct Lease {
        bool* lent;
        ~Lease() {
            if (lent != nullptr) *lent = false;
        }
    } lease{incomingLent_ ? nullptr : &incomingLent_};
    if (lease.lent != nullptr) {
        incomingLent_ = true;
    } else {
        own.emplace(types_);
    }
    Protocol::IncomingMessage& message = own ? *own : incoming_;
    if (message.Decode(bytes) < 0) {
        // Acting on part of a message could run half a request: refuse it whole.
        types_.PublishError("Tarn : Undecodable message refused, " +
                            ZelUnicodeString().BuildFromNum(bytes.GetSize(), "%u") + " bytes");
        return E_FAIL;
    }
    if (GetKernelNode() == nullptr) return E_FAIL;
    if (!message.CheckVersion(types_)) return E_FAIL;
    switch (message.Classify()) {
        case Protocol::IncomingMessage::Kind::Disconnect:
            return HandleDisconnect(channel);
        case Protocol::IncomingMessage::Kind::Emission:
            return ReceiveEmission(message.GetEmitName(), message.GetBag());
        case Protocol::IncomingMessage::Kind::Expire:
            return HandleExpire(channel);
        case Protocol::IncomingMessage::Kind::RequestOrAnswer:
            break;
    }
    Protocol::RequestHeader header;
    bool valid = false;
    if (!message.ParseRequestHeader(header, valid)) return ReceiveAnswer(message, channel);
    if (!valid) return E_FAIL;
    return HandleRequest(header, channel, bytes.GetSize());
}

long Endpoint::HandleRequest(const Protocol::RequestHeader& header, Nimbo::Channel& kernelChannel,
                             std::size_t size) {
    const Nimbo::ChannelId channelId = kernelChannel.GetId();
    const Marker endMarker = header.Of(Phase::End).marker;
    // A message that only abandons its call asks for nothing of a call that has ended.
    const bool abandonOnly = endMarker == Marker::Abandoned &&
                             header.Of(Phase::Begin).marker == Marker::None &&
                             header.Of(Phase::Send).marker == Marker::None;
    std::shared_ptr<const Protocol::ReplyIdentity> identity;
    LiveCall* call = nullptr;
    // A call met for the first time joins the live calls of its channel at once, and stays there
    // while it has an instance. A first message that abandons the call moves it into
    // `unrecorded`, where it runs its phases unlisted until it is deleted.
    bool fresh = false;
    bool disconnected = false;  // a fresh call that is one this node ended with its caller
    ChannelCalls unrecorded;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const std::size_t guid = std::hash<ZelUnicodeString>()(*header.guid);
        auto ended = endedGuids_.find(channelId);
        if (ended == endedGuids_.end() || ended->second.guids.count(guid) == 0) {
            identity = IdentifyLocked(header);
            call = FindLiveLocked(channelId, header);
            if (call == nullptr) {
                ChannelCalls& calls = liveCalls_[channelId];
                calls.emplace_back(*header.command, header.version, *header.guid, kernelChannel,
                                   identity, types_);
                call = &calls.back();
                fresh = true;
                disconnected = disconnectedGuids_.guids.count(guid) != 0;
            }
        }
    }
    if (disconnected) {
        // Its caller was taken for gone and came back: the call's instance is gone, and a fresh
        // one would answer without the phases before. The caller learns that the call ended.
        if (abandonOnly) {
            Forget(*call);
            return S_OK;
        }
        types_.PublishError("Tarn : Request <" + *header.guid + "> of command <" + *header.command +
                            "> refused, its call has ended");
        Revoke(*call, Outcome(CallStatus::Unavailable, E_FAIL,
                              "the serving node ended the call when it took its caller for gone"));
        return E_FAIL;
    }
    if (identity == nullptr) {
        // A caller abandoning a call this node ended already (its deadline passed here first)
        // asks for nothing.
        if (abandonOnly) return S_OK;
        // A late phase of a call this node ended: serving it would run a fresh instance that
        // never had its begin, and whose answers nobody waits for.
        types_.PublishError("Tarn : Request <" + *header.guid + "> of command <" + *header.command +
                            "> refused, its call has ended");
        return E_FAIL;
    }
    if (!fresh) {
        // Only this thread changes a live call; its answers from now on carry this identity.
        ChannelImpl& channel = ChannelInternal::Impl(call->channel);
        channel.kernel = kernelChannel;
        channel.identity = std::move(identity);
    }
    // A call counts if statistics were on when it began; its row is found once its command is.
    const bool counted = fresh ? Statistics::Enabled() : call->row != nullptr;
    if (counted) call->lastSeen = Clock::now();
    if (fresh) {
        call->firstSeen = call->lastSeen;
    } else if (counted) {
        call->row->Received(size);
    }

    if (header.hasTimeout && !TakeDeadline(*call, header.timeout)) {
        // The caller's deadline passed before this message arrived: the call is not served.
        const Outcome expired(CallStatus::DeadlineExceeded, E_FAIL,
                              "the call's deadline passed before the serving node received it");
        if (fresh) {
            if (counted) StartCounting(*call, host_.Serves(call->key), size);
            Revoke(*call, expired);
            return E_FAIL;
        }
        return Delete(*call, expired);
    }

    Outcome why;
    if (fresh) {
        // The instance is made once, with the call's first message; later messages reuse it.
        const long created = host_.Create(call->key, node_, call->served, why);
        if (counted) {
            StartCounting(*call, created >= 0 || why.GetStatus() != CallStatus::Unknown, size);
        }
        if (created < 0) {
            if (counted) call->lastSeen = Clock::now();
            // No instance: the call cannot be served, and no phase runs. Whatever create left
            // for the guid is deleted, and the revoke tells the caller why.
            if (created == E_FAIL) types_.PublishError("Unknow Command " + call->key.name);
            return Delete(*call, why);
        }
        if (created == S_OK) Log(kCommandLine, *call, kCreated, 0);
        if (endMarker == Marker::Abandoned) {
            std::lock_guard<std::mutex> hold(lock_);
            ChannelCalls& calls = liveCalls_[channelId];
            for (auto it = calls.begin(); it != calls.end(); ++it) {
                if (&*it == call) {
                    unrecorded.splice(unrecorded.end(), calls, it);
                    break;
                }
            }
        }
    }

    // Phases in order; one whose parameters fail the check, or whose callback throws, ends the
    // call: every later phase is skipped, and the instance is deleted and revoked. A callback
    // that fails lets the call go on; its first failure is the call's outcome.
    EmptyPhase empty(*this);
    for (int i = 0; i < Protocol::kPhaseCount; ++i) {
        const Phase phase = static_cast<Phase>(i);
        const Protocol::ReceivedPhase& received = header.Of(phase);
        if (received.marker == Marker::None) continue;
        if (phase == Phase::End && received.marker == Marker::Abandoned) break;
        Parameters& parameters =
            received.parameters != nullptr ? *received.parameters : empty.Get();
        if (host_.Check(phase, call->key, call->served, parameters, why) < 0) {
            CountPhase(*call, phase);
            return Delete(*call, why);
        }
        const long result =
            host_.Run(phase, call->key, call->served, parameters, call->channel, why);
        CountPhase(*call, phase);
        const bool threw = result == CommandHost::kThrew;
        Log(kCallbackLine, *call, kPhaseCalled[i], threw ? E_FAIL : result);
        // A callback that threw leaves its instance in no known state: the call ends here.
        if (threw) return Delete(*call, why);
        if (result < 0 && call->failure.IsOk()) {
            call->failure = Outcome(CallStatus::Failed, result,
                                    ZelUnicodeString(kCallbackNames[i]) + " of <" + call->key.name +
                                        "> returned " + HexCode(result),
                                    i);
        }
    }
    if (endMarker == Marker::None) return S_OK;
    if (endMarker == Marker::Abandoned) {
        return Delete(*call, Outcome(CallStatus::Cancelled, E_FAIL, "abandoned by the caller"));
    }
    return Delete(*call, call->failure);
}

void Endpoint::StartCounting(LiveCall& call, bool served, std::size_t size) {
    StatisticsRow& row =
        served ? statistics_->Row(call.key.name, call.key.version) : statistics_->UnknownRow();
    row.Start();
    row.Received(size);
    call.row = &row;
    // The channel keeps the table alive: a command may answer after its node is gone.
    ChannelInternal::Impl(call.channel).statistics =
        std::shared_ptr<StatisticsRow>(statistics_, &row);
}

void Endpoint::CountPhase(LiveCall& call, Phase phase) {
    if (call.row == nullptr) return;
    const Clock::time_point now = Clock::now();
    call.row->Phase(phase, now - call.lastSeen);
    call.lastSeen = now;
}

bool Endpoint::TakeDeadline(LiveCall& call, long long timeout) {
    if (timeout <= 0) return false;
    // Beyond a year a deadline is as good as none (and would overflow the clock).
    const long long kYear = 365LL * 24 * 3600 * 1000;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout, kYear));
    // Only this thread changes a live call's deadline.
    DeadlineTimer::Instance().Cancel(call.ticket);
    call.hasDeadline = true;
    call.deadline = deadline;
    std::weak_ptr<Endpoint> self = weak_from_this();
    call.ticket = DeadlineTimer::Instance().Schedule(deadline, [self] {
        if (std::shared_ptr<Endpoint> endpoint = self.lock()) endpoint->PostExpire();
    });
    return true;
}

void Endpoint::PostExpire() {
    if (expirePosted_.exchange(true)) return;
    Nimbo::Node* kernel = GetKernelNode();
    Nimbo::NodeId self;
    if (kernel == nullptr || kernel->SelectMyself(self) < 0 ||
        kernel->SendBinary(self, Protocol::EncodeExpireNotice()) < 0) {
        expirePosted_.store(false);
    }
}

long Endpoint::HandleExpire(const Nimbo::Channel& channel) {
    // Only this node's own notice counts: another node cannot make it drop calls.
    if (!channel.GetId().IsLoopback()) return E_FAIL;
    expirePosted_.store(false);
    const auto now = std::chrono::steady_clock::now();
    std::vector<LiveCall*> expired;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& calls : liveCalls_) {
            for (LiveCall& call : calls.second) {
                if (call.hasDeadline && call.deadline <= now) expired.push_back(&call);
            }
        }
    }
    // Only this thread removes live calls: the ones found stay until deleted here.
    for (LiveCall* call : expired) {
        call->lastSeen = now;
        Delete(*call, Outcome(CallStatus::DeadlineExceeded, E_FAIL,
                              "the call's deadline passed on the serving node"));
    }
    return S_OK;
}

Parameters& Endpoint::EmptyPhase::Get() {
    if (bag_ != nullptr) return *bag_;
    if (!owner_.emptyPhaseLent_) {
        owner_.emptyPhaseLent_ = true;
        bag_ = &owner_.emptyPhase_;
    } else {
        own_.emplace(ParametersInternal::Make(owner_.types_));
        bag_ = &*own_;
    }
    return *bag_;
}

Endpoint::EmptyPhase::~EmptyPhase() {
    if (bag_ != &owner_.emptyPhase_) return;
    // Whatever the callbacks wrote into it, or linked it to, goes.
    ParametersImpl& impl = ParametersInternal::Impl(owner_.emptyPhase_);
    if (!impl.IsEmpty()) impl.Clear();
    impl.objectType = "Parameters";
    impl.SetDefaults(nullptr);
    owner_.emptyPhaseLent_ = false;
}

std::shared_ptr<const Protocol::ReplyIdentity> Endpoint::IdentifyLocked(
    const Protocol::RequestHeader& header) {
    // An end-only message changes only the guid. A channel keeps the identity it was made with,
    // so its answers reach its caller whatever arrives later; the identity is made anew only
    // when a request changes it, which the later messages of a call do not.
    const Protocol::ReplyIdentity& current = *replyHeader_;
    const bool full = header.Of(Phase::Begin).marker != Marker::None ||
                      header.Of(Phase::Send).marker != Marker::None;
    const bool same = current.hasGuid && current.guid == *header.guid &&
                      (!full || (current.hasCommand && current.command == *header.command &&
                                 current.hasVersion && current.version == header.version));
    if (same) return replyHeader_;
    auto identity = std::make_shared<Protocol::ReplyIdentity>(current);
    if (full) {
        identity->hasCommand = true;
        identity->command = *header.command;
        identity->hasVersion = true;
        identity->version = header.version;
    }
    identity->hasGuid = true;
    identity->guid = *header.guid;
    replyHeader_ = identity;
    return replyHeader_;
}

Endpoint::LiveCall* Endpoint::FindLiveLocked(const Nimbo::ChannelId& channel,
                                             const Protocol::RequestHeader& header) {
    auto calls = liveCalls_.find(channel);
    if (calls == liveCalls_.end()) return nullptr;
    for (LiveCall& call : calls->second) {
        if (call.key.version == header.version && call.key.guid.GetGuid() == *header.guid &&
            call.key.name == *header.command) {
            return &call;
        }
    }
    return nullptr;
}

long Endpoint::Delete(LiveCall& call, const Outcome& outcome) {
    const long result = host_.Delete(call.key, call.served);
    if (result >= 0) Log(kCommandLine, call, kDeleted, result);
    Revoke(call, outcome);
    return result;
}

void Endpoint::Revoke(LiveCall& call, const Outcome& outcome) {
    // The revoke goes out on the call's channel, which the call takes with it when forgotten.
    ChannelImpl& impl = ChannelInternal::Impl(call.channel);
    Nimbo::Channel kernel = impl.kernel;
    // Written first: the outcome may be the call's own, which goes with it.
    const Nimbo::Binary revoke = Protocol::EncodeRevoke(*impl.identity, outcome);
    if (call.row != nullptr) call.row->End(outcome.GetStatus(), call.lastSeen - call.firstSeen);
    Forget(call);
    kernel.AnswerBinary(revoke);
}

void Endpoint::SendRevoke(const LiveCall& call, const Outcome& outcome) {
    const ChannelImpl& impl = ChannelInternal::Impl(call.channel);
    Nimbo::Channel kernel = impl.kernel;
    kernel.AnswerBinary(Protocol::EncodeRevoke(*impl.identity, outcome));
}

void Endpoint::Forget(const LiveCall& call) {
    DeadlineTimer::Instance().Cancel(call.ticket);
    const Nimbo::ChannelId& channel = call.key.guid.GetChannelId();
    const std::size_t guid = std::hash<ZelUnicodeString>()(call.key.guid.GetGuid());
    // Erased last: `call` may be the node erased.
    ChannelCalls erased;
    std::lock_guard<std::mutex> hold(lock_);
    endedGuids_[channel].Add(guid, kEndedGuidsPerChannel);
    auto calls = liveCalls_.find(channel);
    if (calls == liveCalls_.end()) return;
    for (auto it = calls->second.begin(); it != calls->second.end(); ++it) {
        if (&*it == &call) {
            erased.splice(erased.end(), calls->second, it);
            break;
        }
    }
}

long Endpoint::HandleDisconnect(const Nimbo::Channel& channel) {
    if (GetKernelNode() == nullptr) return E_FAIL;
    // The peer on this channel is gone, or messages to and from it may have been lost: a node
    // serving our requests, or a caller of ours.
    EndOrphanedRequests(&channel);
    // A peer that still runs only lost touch with this node: what it sends later must not revive
    // the calls ended here.
    const bool interrupted = channel.IsSenderRunning();
    ChannelCalls calls;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Nothing more arrives from a peer that is gone; its ended guids need no remembering.
        if (!interrupted) endedGuids_.erase(channel.GetId());
        auto found = liveCalls_.find(channel.GetId());
        if (found == liveCalls_.end()) return S_OK;
        calls.swap(found->second);
        liveCalls_.erase(found);
        for (const LiveCall& call : calls) {
            disconnectedGuids_.Add(std::hash<ZelUnicodeString>()(call.key.guid.GetGuid()),
                                   kDisconnectedGuids);
        }
    }
    for (LiveCall& call : calls) {
        DeadlineTimer::Instance().Cancel(call.ticket);
        const long result = host_.Disconnect(call.key, call.served);
        Log(kCallbackLine, call, kDisconnected, result);
        if (host_.KeepsInstanceOnDisconnect(call.served)) {
            const long deleted = host_.Delete(call.key, call.served);
            if (deleted >= 0) Log(kCommandLine, call, kDeleted, deleted);
        }
        // Its caller went away, or only lost touch and is told so: either way, unavailable.
        if (call.row != nullptr) {
            call.row->End(CallStatus::Unavailable, Clock::now() - call.firstSeen);
        }
        // A caller that is gone hears nothing; one that lost touch learns that the call ended,
        // should the revoke reach it.
        if (interrupted) {
            SendRevoke(call, Outcome(CallStatus::Unavailable, E_FAIL,
                                     "the serving node lost touch with the caller and ended the "
                                     "call"));
        }
    }
    return S_OK;
}

void Endpoint::EndOrphanedRequests(const Nimbo::Channel* interrupted) {
    std::vector<Pending> orphans;
    std::vector<ZelUnicodeString> guids;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.target.GetStatus() != 0 &&
                (interrupted == nullptr || !interrupted->IsFrom(it->second.target))) {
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
        const ZelUnicodeString node = orphans[i].target.GetName();
        if (orphans[i].target.GetStatus() == 0) {
            types_.PublishError("Tarn : Node <" + node + "> went away, request <" + guids[i] +
                                "> of command <" + orphans[i].command + "> ended");
            orphans[i].completion->Complete(Outcome(CallStatus::Unavailable, E_FAIL,
                                                    "node <" + node + "> serving <" +
                                                        orphans[i].command +
                                                        "> went away before the call ended"));
            continue;
        }
        types_.PublishError("Tarn : Messages to and from node <" + node +
                            "> may have been lost, request <" + guids[i] + "> of command <" +
                            orphans[i].command + "> ended");
        orphans[i].completion->Complete(
            Outcome(CallStatus::Unavailable, E_FAIL,
                    "messages to and from node <" + node + "> serving <" + orphans[i].command +
                        "> may have been lost (the connection broke) before the call ended"));
    }
}

long Endpoint::Refuse(const ZelUnicodeString& guid, const char* what) const {
    types_.PublishError(ZelUnicodeString("Tarn : ") + what + " for request <" + guid +
                        "> from another node than the one called was refused");
    return E_FAIL;
}

long Endpoint::ReceiveAnswer(const Protocol::IncomingMessage& message,
                             const Nimbo::Channel& channel) {
    bool revoke = false;
    const ZelUnicodeString* guid = message.ReadAnswerGuid(revoke);
    if (revoke) {
        if (guid == nullptr) return S_OK;
        CallCompletionPtr completion;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto found = pending_.find(*guid);
            if (found == pending_.end()) return S_OK;
            if (channel.IsFrom(found->second.target)) {
                completion = std::move(found->second.completion);
                pending_.erase(found);
            }
        }
        if (completion == nullptr) return Refuse(*guid, "A revoke");
        completion->Complete(message.ReadOutcome());
        return S_OK;
    }
    if (guid == nullptr) return E_FAIL;
    std::shared_ptr<const ResponseHandler> handler;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pending_.find(*guid);
        if (found == pending_.end()) return S_OK;
        if (channel.IsFrom(found->second.target)) handler = found->second.handler;
    }
    if (handler == nullptr) return Refuse(*guid, "An answer");
    handler->Call(node_, message.GetBag(), "Answer handler of request <", *guid);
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
    return handler->Call(node_, message, "Subscription handler of event <", name);
}

// --- Requests of this node -----------------------------------------------------------------------

long Endpoint::AddPending(const ZelUnicodeString& guid, const ZelUnicodeString& command,
                          int version, const Nimbo::NodeId& target,
                          std::shared_ptr<const ResponseHandler> handler,
                          const CallCompletionPtr& completion) {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    std::unique_lock<std::mutex> hold(lock_);
    if (watched_.count(target) == 0) {
        // Once per target: when it goes, its notice ends the requests it still serves.
        hold.unlock();
        if (kernel->SendBinaryOnStopOf(target, Protocol::EncodeDisconnectNotice()) < 0) {
            return E_FAIL;
        }
        hold.lock();
        watched_.insert(target);
    }
    Pending pending;
    pending.handler = std::move(handler);
    pending.completion = completion;
    pending.command = command;
    pending.version = version;
    pending.target = target;
    pending_.emplace(guid, std::move(pending));
    return S_OK;
}

void Endpoint::EndRequest(const ZelUnicodeString& guid, const CallCompletionPtr& completion,
                          const Outcome& outcome, bool abandon) {
    Pending ended;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pending_.find(guid);
        if (found != pending_.end() && found->second.completion == completion) {
            ended = std::move(found->second);
            pending_.erase(found);
        }
    }
    if (!completion->Complete(outcome) || !abandon || ended.completion == nullptr) return;
    if (completion->endSent.load(std::memory_order_acquire)) return;
    // The serving node drops the call without its end callback.
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return;
    Protocol::OutgoingPhase phases[Protocol::kPhaseCount];
    phases[static_cast<int>(Phase::End)].marker = Marker::Abandoned;
    kernel->SendBinary(ended.target,
                       Protocol::EncodeRequest(ended.command, ended.version, guid, phases));
}

void Endpoint::WatchDeadline(const ZelUnicodeString& guid, const CallCompletionPtr& completion) {
    std::weak_ptr<Endpoint> self = weak_from_this();
    std::weak_ptr<CallCompletion> call = completion;
    completion->SetTicket(
        DeadlineTimer::Instance().Schedule(completion->deadline, [self, call, guid] {
            CallCompletionPtr completion = call.lock();
            if (completion == nullptr) return;
            const Outcome expired(CallStatus::DeadlineExceeded, E_FAIL,
                                  "the call's deadline passed before it ended");
            if (std::shared_ptr<Endpoint> endpoint = self.lock()) {
                endpoint->EndRequest(guid, completion, expired, true);
            } else {
                completion->Complete(expired);
            }
        }));
}

std::size_t Endpoint::PendingCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pending_.size();
}

std::vector<CommandCallKey> Endpoint::LiveCalls() const {
    std::vector<CommandCallKey> calls;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& channel : liveCalls_) {
        for (const LiveCall& call : channel.second) calls.push_back(call.key);
    }
    return calls;
}

// --- Events and selection ------------------------------------------------------------------------

long Endpoint::Emit(const ZelUnicodeString& name, const Parameters& parameters) const {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    return kernel->EmitBinary(name, Protocol::EncodeEmission(name, parameters));
}

long Endpoint::Emit(const ZelUnicodeString& name, const Message& message) const {
    Nimbo::Node* kernel = GetKernelNode();
    if (kernel == nullptr) return E_FAIL;
    Nimbo::Binary bytes;
    if (Protocol::EncodeEmission(name, message, bytes) < 0) return E_FAIL;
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
    if (kernel.SendBinaryOnDisconnection(target, Protocol::EncodeDisconnectNotice()) < 0) {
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

#include "NatsTransport.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "ContextImpl.h"
#include "Nimbo/PrivateServices.h"
#include "Nimbo/ResultCodes.h"
#include "NodeCore.h"

namespace Nimbo {

constexpr std::size_t NatsTransport::kMaxMessage;
constexpr std::size_t NatsTransport::kMaxReassembly;
constexpr std::size_t NatsTransport::kMaxProcesses;
constexpr std::size_t NatsTransport::kMaxNodesPerProcess;
constexpr std::chrono::milliseconds NatsTransport::kHeartbeat;
constexpr std::chrono::milliseconds NatsTransport::kSilenceLimit;
constexpr std::chrono::milliseconds NatsTransport::kDiscoveryWait;
constexpr std::chrono::milliseconds NatsTransport::kBeatPeriod;
constexpr std::chrono::milliseconds NatsTransport::kStallLimit;
constexpr std::size_t NatsTransport::Inbox::kMessages;
constexpr std::size_t NatsTransport::Inbox::kBytes;

namespace {

using Clock = std::chrono::steady_clock;

// Unfinished large messages and stopped nodes are forgotten after these.
constexpr std::chrono::seconds kPartialLife{20};
constexpr std::chrono::seconds kTombstoneLife{30};
constexpr std::size_t kMaxTombstones = 65536;
// Room left in a NATS message for the frame header and the part header.
constexpr std::size_t kPartOverhead = kFrameHeaderSize + kPartHeaderSize + 64;

std::uint64_t RandomProcessId() {
    std::random_device device;
    std::uint64_t id = 0;
    while (id == 0) {
        id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return id;
}

std::string Hex(std::uint64_t value) { return ProcessText(value); }

std::string NodeText(std::uint64_t process, std::uint64_t serial) {
    return Hex(process) + ":" + std::to_string(serial);
}

// Every URL of a comma-separated list, its user information replaced.
std::string HideCredentials(const std::string& urls) {
    std::string shown;
    std::size_t start = 0;
    while (start <= urls.size()) {
        std::size_t end = urls.find(',', start);
        if (end == std::string::npos) end = urls.size();
        std::string url = urls.substr(start, end - start);
        const std::size_t scheme = url.find("://");
        const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        const std::size_t hostEnd = std::min(url.find('/', hostStart), url.size());
        const std::size_t at = url.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
        if (at != std::string::npos && at >= hostStart && at < hostEnd) {
            url = url.substr(0, hostStart) + "***" + url.substr(at);
        }
        if (!shown.empty()) shown += ",";
        shown += url;
        start = end + 1;
    }
    return shown;
}

Binary CopyBytes(const char* data, std::size_t size) {
    if (size == 0) return Binary();
    char* copy = new char[size];
    std::memcpy(copy, data, size);
    return Binary(copy, static_cast<unsigned int>(size), deallocateArrayChar);
}

std::string Status(natsStatus status) {
    const char* text = natsStatus_GetText(status);
    return text != nullptr ? text : "unknown status";
}

}  // namespace

bool NatsTransport::ParseSender(const std::string& subject, Sender& from,
                                std::uint64_t& process) const {
    // "<prefix><identity>.<16 hex digits>", the prefix ours to everyone or to this process.
    std::size_t start = 0;
    if (subject.compare(0, directPrefix_.size(), directPrefix_) == 0) {
        start = directPrefix_.size();
        from.direct = true;
    } else if (subject.compare(0, allPrefix_.size(), allPrefix_) == 0) {
        start = allPrefix_.size();
        from.direct = false;
    } else {
        return false;
    }
    return Nimbo::ParseSender(subject, start, from.identity, process);
}

NatsTransport::NatsTransport(ContextImpl& context, const ContextSettings& settings)
    : context_(context),
      settings_(settings),
      system_(settings.GetSystemName().str()),
      shownUrl_(HideCredentials(settings.GetUrl().str())),
      process_(RandomProcessId()),
      identity_(settings.GetIdentity().str()),
      directPrefix_(system_ + ".p." + identity_ + "." + Hex(process_) + "."),
      allPrefix_(system_ + ".all."),
      allSubject_(allPrefix_ + identity_ + "." + Hex(process_)),
      waitTimeout_(settings.GetWaitTimeout().count() > 0 ? settings.GetWaitTimeout()
                                                         : std::chrono::seconds(30)),
      subscribeTimeout_(settings.GetSubscribeTimeout().count() > 0 ? settings.GetSubscribeTimeout()
                                                                   : std::chrono::seconds(5)),
      reporter_([this](const std::string& text) {
          PrivateServices::PublishError(context_.GetContext(), text, "Nimbo");
      }) {}

std::unique_ptr<Transport> NatsTransport::Make(ContextImpl& context,
                                               const ContextSettings& settings) {
    return std::make_unique<NatsTransport>(context, settings);
}

NatsTransport::~NatsTransport() {
    if (!started_.load()) return;
    closing_.store(true);
    {
        std::lock_guard<std::mutex> hold(beatMutex_);
        stopBeat_ = true;
    }
    beat_.notify_all();
    if (beater_.joinable()) beater_.join();
    if (connected_.load()) {
        Publish(allSubject_, EncodeFrame(Header(FrameKind::kBye, nullptr), nullptr, 0));
        natsConnection_FlushTimeout(connection_, 1000);
    }
    // Unsubscribing, then waiting for each handler to return, so none runs into a dead object.
    int subscriptions = 0;
    for (natsSubscription* sub : {direct_, all_}) {
        if (sub != nullptr && natsSubscription_Unsubscribe(sub) == NATS_OK) ++subscriptions;
    }
    {
        std::unique_lock<std::mutex> hold(doneMutex_);
        done_.wait_for(hold, std::chrono::seconds(5),
                       [&] { return subscriptionsDone_ >= subscriptions; });
    }
    natsConnection_Close(connection_);
    {
        std::unique_lock<std::mutex> hold(doneMutex_);
        done_.wait_for(hold, std::chrono::seconds(5), [&] { return closed_; });
    }
    natsSubscription_Destroy(direct_);
    natsSubscription_Destroy(all_);
    natsConnection_Destroy(connection_);
    FailPending(0);
    // Proxies stop without delivering anything: every local node has finished by now.
    std::vector<std::shared_ptr<NodeCore>> proxies;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& process : processes_) {
            for (auto& node : process.second.nodes) proxies.push_back(node.second);
        }
        processes_.clear();
    }
    for (const auto& proxy : proxies) proxy->Halt();
}

bool NatsTransport::IsConnected() const { return connected_.load(); }

bool NatsTransport::Start() {
    if (started_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> once(startMutex_);
    if (started_.load()) return true;
    if (!IsSubjectToken(identity_)) {
        PrivateServices::PublishError(context_.GetContext(),
                                      "Nimbo::NodesLauncher::Launch() identity <" + identity_ +
                                          "> is not 1 to 64 letters, digits, '-' and '_'",
                                      "Nimbo");
        return false;
    }
    const std::string url = settings_.GetUrl().str();
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    std::string failure;
    auto check = [&](natsStatus s, const char* what) {
        if (status == NATS_OK && s != NATS_OK) {
            status = s;
            failure = std::string(what) + ": " + Status(s);
        }
    };
    if (status == NATS_OK) {
        check(natsOptions_SetURL(options, url.c_str()), "URL");
        check(natsOptions_SetName(options, ("nimbo " + system_ + " " + Hex(process_)).c_str()),
              "name");
        // Every message leaves at once: buffering adds about a millisecond to each round trip.
        check(natsOptions_SetSendAsap(options, true), "send at once");
        check(natsOptions_SetNoEcho(options, true), "no echo");
        check(natsOptions_SetTimeout(options, 2000), "timeout");
        check(natsOptions_SetAllowReconnect(options, true), "reconnect");
        check(natsOptions_SetMaxReconnect(options, -1), "reconnect");
        check(natsOptions_SetReconnectWait(options, 250), "reconnect wait");
        // While disconnected, sends fail rather than pile up for later.
        check(natsOptions_SetReconnectBufSize(options, 0), "reconnect buffer");
        check(natsOptions_SetDisconnectedCB(options, &NatsTransport::OnDisconnected, this),
              "callback");
        check(natsOptions_SetReconnectedCB(options, &NatsTransport::OnReconnected, this),
              "callback");
        check(natsOptions_SetClosedCB(options, &NatsTransport::OnClosed, this), "callback");
        check(natsOptions_SetErrorHandler(
                  options,
                  [](natsConnection* connection, natsSubscription* sub, natsStatus error,
                     void* closure) {
                      OnAsyncError(connection, sub, static_cast<int>(error), closure);
                  },
                  this),
              "callback");
        const bool tls = url.compare(0, 6, "tls://") == 0 ||
                         !settings_.GetTlsCaFile().str().empty() ||
                         !settings_.GetTlsCertificateFile().str().empty();
        if (tls) check(natsOptions_SetSecure(options, true), "TLS");
        if (!settings_.GetTlsCaFile().str().empty()) {
            check(natsOptions_LoadCATrustedCertificates(options, settings_.GetTlsCaFile().c_str()),
                  ("certificate authorities <" + settings_.GetTlsCaFile().str() + ">").c_str());
        }
        if (!settings_.GetTlsCertificateFile().str().empty()) {
            check(natsOptions_LoadCertificatesChain(options,
                                                    settings_.GetTlsCertificateFile().c_str(),
                                                    settings_.GetTlsKeyFile().c_str()),
                  ("certificate <" + settings_.GetTlsCertificateFile().str() + "> and key <" +
                   settings_.GetTlsKeyFile().str() + ">")
                      .c_str());
        }
    }
    natsConnection* connection = nullptr;
    if (status == NATS_OK) {
        status = natsConnection_Connect(&connection, options);
        if (status != NATS_OK) failure = Status(status);
    }
    natsOptions_Destroy(options);
    natsSubscription* direct = nullptr;
    natsSubscription* all = nullptr;
    auto subscribe = [&](natsSubscription*& sub, const std::string& subject) {
        auto inbox = std::make_unique<Inbox>(*this);
        const natsStatus s = natsConnection_Subscribe(&sub, connection, subject.c_str(),
                                                      &NatsTransport::OnMessage, inbox.get());
        if (s != NATS_OK) return s;
        // What the client library may hold for us: a whole largest message, and then some.
        natsSubscription_SetPendingLimits(sub, 1 << 16, 128 << 20);
        natsSubscription_SetOnCompleteCB(sub, &NatsTransport::OnSubscriptionDone, inbox.get());
        inbox.release();  // the subscription's from now on
        return s;
    };
    if (status == NATS_OK) {
        status = subscribe(direct, directPrefix_ + "*.*");
        if (status == NATS_OK) status = subscribe(all, allPrefix_ + "*.*");
        if (status == NATS_OK) status = natsConnection_FlushTimeout(connection, 2000);
        if (status != NATS_OK) failure = "subscribing: " + Status(status);
    }
    if (status != NATS_OK) {
        natsSubscription_Destroy(direct);
        natsSubscription_Destroy(all);
        if (connection != nullptr) {
            natsConnection_Close(connection);
            natsConnection_Destroy(connection);
        }
        PrivateServices::PublishError(context_.GetContext(),
                                      "Nimbo::NodesLauncher::Launch() cannot reach the NATS "
                                      "server at <" +
                                          shownUrl_ + ">: " + failure,
                                      "Nimbo");
        return false;
    }
    connection_ = connection;
    direct_ = direct;
    all_ = all;
    maxPayload_ = static_cast<std::size_t>(natsConnection_GetMaxPayload(connection));
    if (maxPayload_ < 4096) maxPayload_ = 4096;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        heardSince_ = Clock::now();
    }
    connected_.store(true);
    started_.store(true, std::memory_order_release);
    Publish(allSubject_, EncodeFrame(Header(FrameKind::kHello, nullptr), nullptr, 0));
    lastBeat_ = Clock::now();
    beater_ = std::thread([this] {
        std::unique_lock<std::mutex> hold(beatMutex_);
        while (!stopBeat_) {
            beat_.wait_for(hold, kBeatPeriod);
            if (stopBeat_) break;
            hold.unlock();
            Beat();
            hold.lock();
        }
    });
    return true;
}

void NatsTransport::Abandon() {
    {
        std::lock_guard<std::mutex> hold(beatMutex_);
        stopBeat_ = true;
    }
    beat_.notify_all();
    if (beater_.joinable() && beater_.get_id() != std::this_thread::get_id()) beater_.join();
    closing_.store(true);
    connected_.store(false);
}

std::string NatsTransport::DirectSubject(std::uint64_t process) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto known = processes_.find(process);
    return known != processes_.end() ? known->second.subject : std::string();
}

Frame NatsTransport::Header(FrameKind kind, const NodeCore* sender) const {
    Frame frame;
    frame.kind = kind;
    frame.senderProcess = process_;
    if (sender != nullptr) {
        frame.senderNode = sender->GetSerial();
        frame.name = sender->GetName().str();
    }
    return frame;
}

void NatsTransport::Publish(const std::string& subject, const std::string& frame) {
    PublishFrame(subject, frame);
}

bool NatsTransport::PublishFrame(const std::string& subject, const std::string& frame) {
    if (!connected_.load() || subject.empty()) return false;
    if (natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED) return false;
    if (frame.size() <= maxPayload_) {
        return natsConnection_Publish(connection_, subject.c_str(), frame.data(),
                                      static_cast<int>(frame.size())) == NATS_OK;
    }
    const std::size_t slice = maxPayload_ - kPartOverhead;
    std::lock_guard<std::mutex> together(publishMutex_);
    Frame part = Header(FrameKind::kPart, nullptr);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        part.call = ++nextCall_;
    }
    std::string header = EncodeFrame(part, nullptr, 0);
    std::string message;
    for (std::size_t offset = 0; offset < frame.size(); offset += slice) {
        const std::size_t count = std::min(slice, frame.size() - offset);
        message = header;
        for (std::uint32_t value :
             {static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(offset)}) {
            for (int shift = 0; shift < 32; shift += 8) {
                message.push_back(static_cast<char>(value >> shift));
            }
        }
        message.append(frame, offset, count);
        if (natsConnection_Publish(connection_, subject.c_str(), message.data(),
                                   static_cast<int>(message.size())) != NATS_OK) {
            return false;
        }
    }
    return true;
}

std::string NatsTransport::AnnounceFrame() {
    std::vector<AnnouncedNode> nodes;
    std::uint64_t watermark = NodeCore::LastSerial();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = locals_.begin(); it != locals_.end();) {
            std::shared_ptr<NodeCore> node = it->second.lock();
            if (node == nullptr) {
                it = locals_.erase(it);
                continue;
            }
            // A node whose launch failed, or that has finished, is no longer ours to announce.
            if (node->GetContext() == nullptr || node->IsFinished()) {
                ++it;
                continue;
            }
            nodes.push_back({node->GetSerial(), static_cast<std::uint32_t>(node->QueuedCount()),
                             node->GetName().str()});
            ++it;
        }
    }
    Frame frame = Header(FrameKind::kAnnounce, nullptr);
    frame.call = watermark;
    const std::string body = EncodeAnnounceBody(nodes);
    return EncodeFrame(frame, body.data(), body.size());
}

void NatsTransport::LocalLaunched(const std::shared_ptr<NodeCore>& node) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        locals_[node->GetSerial()] = node;
    }
    Publish(allSubject_, AnnounceFrame());
}

void NatsTransport::LocalFinished(const NodeCore& node) {
    std::vector<std::string> subjects;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        locals_.erase(node.GetSerial());
        for (const auto& process : processes_) subjects.push_back(process.second.subject);
    }
    // Told to each process on its own subject, after everything this node sent it.
    const std::string gone = EncodeFrame(Header(FrameKind::kGone, &node), nullptr, 0);
    for (const std::string& subject : subjects) Publish(subject, gone);
}

long NatsTransport::Send(const NodeCore& sender, const NodeCore& target, const Binary& message,
                         Completion* completion) {
    if (message.GetSize() > kMaxMessage) {
        PrivateServices::PublishError(
            context_.GetContext(),
            "Nimbo::Node::SendBinary() message of <" + std::to_string(message.GetSize()) +
                "> bytes to node <" + target.GetName().str() + "> is larger than the limit of <" +
                std::to_string(kMaxMessage) + "> bytes",
            "Nimbo");
        return E_FAIL;
    }
    Frame frame = Header(FrameKind::kSend, &sender);
    frame.targetNode = target.GetRemoteSerial();
    if (completion != nullptr) {
        std::lock_guard<std::mutex> hold(mutex_);
        frame.call = ++nextCall_;
        pending_[frame.call] = Pending{target.GetRemoteProcess(), completion};
        completion->SetCall(frame.call);
    }
    const bool sent = PublishFrame(DirectSubject(target.GetRemoteProcess()),
                                   EncodeFrame(frame, message.GetData(), message.GetSize()));
    if (!sent && completion != nullptr) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Unless a lost connection failed it meanwhile, the call is still ours to drop.
        if (pending_.erase(frame.call) == 0) return S_OK;
    }
    return sent ? S_OK : E_FAIL;
}

long NatsTransport::Arm(const NodeCore& sender, const NodeCore& target, const Binary& message) {
    if (message.GetSize() > kMaxMessage) return E_FAIL;
    Frame frame = Header(FrameKind::kArm, &sender);
    frame.targetNode = target.GetRemoteSerial();
    return PublishFrame(DirectSubject(target.GetRemoteProcess()),
                        EncodeFrame(frame, message.GetData(), message.GetSize()))
               ? S_OK
               : E_FAIL;
}

long NatsTransport::Subscribe(const NodeCore& subscriber, const NodeCore& emitter,
                              const ZelUnicodeString& name) {
    Completion done(std::chrono::microseconds(0));
    Frame frame = Header(FrameKind::kSubscribe, &subscriber);
    frame.targetNode = emitter.GetRemoteSerial();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        frame.call = ++nextCall_;
        pending_[frame.call] = Pending{emitter.GetRemoteProcess(), &done};
        done.SetCall(frame.call);
    }
    const std::string& text = name.str();
    if (!PublishFrame(DirectSubject(emitter.GetRemoteProcess()),
                      EncodeFrame(frame, text.data(), text.size()))) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (pending_.erase(frame.call) == 1) return E_FAIL;
    }
    return AwaitFor(done, subscribeTimeout_);
}

long NatsTransport::Await(Completion& completion) { return AwaitFor(completion, waitTimeout_); }

long NatsTransport::AwaitFor(Completion& completion, std::chrono::milliseconds timeout) {
    long result = E_FAIL;
    if (completion.WaitUntil(Clock::now() + timeout, result)) return result;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Forgotten here, the call can no longer be completed: a late reply finds nothing.
        if (pending_.erase(completion.GetCall()) == 1) return E_FAIL;
    }
    // Someone took the call out just now and is completing it: that takes no time.
    return completion.Wait();
}

void NatsTransport::Reply(std::uint64_t process, std::uint64_t call, long result) {
    Frame frame = Header(FrameKind::kReply, nullptr);
    frame.call = call;
    char body[8];
    const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(result));
    for (int i = 0; i < 8; ++i) body[i] = static_cast<char>(value >> (8 * i));
    Publish(DirectSubject(process), EncodeFrame(frame, body, sizeof body));
}

bool NatsTransport::Discover(const ZelUnicodeString& name) {
    if (!connected_.load()) return false;
    const std::string& text = name.str();
    Publish(allSubject_, EncodeFrame(Header(FrameKind::kWho, nullptr), text.data(), text.size()));
    std::unique_lock<std::mutex> hold(mutex_);
    return discovered_.wait_for(hold, kDiscoveryWait, [&] {
        for (const auto& process : processes_) {
            for (const auto& node : process.second.nodes) {
                if (node.second->GetName() == name) return true;
            }
        }
        return false;
    });
}

void NatsTransport::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* inbox = static_cast<Inbox*>(closure);
    NatsTransport* self = &inbox->transport;
    // The server's "no responders" status, for a message to a process that has gone, is no
    // message of ours.
    if (!self->closing_.load() && !natsMsg_IsNoResponders(msg)) {
        const char* data = natsMsg_GetData(msg);
        const int size = natsMsg_GetDataLength(msg);
        self->Receive(natsMsg_GetSubject(msg), data != nullptr ? data : "",
                      size > 0 ? static_cast<std::size_t>(size) : 0);
    }
    inbox->Keep(msg);
}

void NatsTransport::Inbox::Keep(natsMsg* msg) {
    handled.push_back(msg);
    const int size = natsMsg_GetDataLength(msg);
    bytes += size > 0 ? static_cast<std::size_t>(size) : 0;
    if (handled.size() >= kMessages || bytes >= kBytes) Free();
}

void NatsTransport::Inbox::Free() {
    for (natsMsg* msg : handled) natsMsg_Destroy(msg);
    handled.clear();
    bytes = 0;
}

void NatsTransport::OnDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<NatsTransport*>(closure);
    self->connected_.store(false);
    // Nothing may answer the calls under way: they fail rather than wait for a reconnection.
    self->FailPending(0);
}

void NatsTransport::OnReconnected(natsConnection*, void* closure) {
    auto* self = static_cast<NatsTransport*>(closure);
    {
        // Silence while we were away says nothing about the others.
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->heardSince_ = Clock::now();
        for (auto& process : self->processes_) process.second.lastSeen = self->heardSince_;
    }
    self->connected_.store(true);
    self->Publish(self->allSubject_,
                  EncodeFrame(self->Header(FrameKind::kHello, nullptr), nullptr, 0));
    self->Publish(self->allSubject_, self->AnnounceFrame());
}

void NatsTransport::OnClosed(natsConnection*, void* closure) {
    auto* self = static_cast<NatsTransport*>(closure);
    self->connected_.store(false);
    std::lock_guard<std::mutex> hold(self->doneMutex_);
    self->closed_ = true;
    self->done_.notify_all();
}

void NatsTransport::OnSubscriptionDone(void* closure) {
    // The subscription's last handler has returned: its inbox goes, with what it kept.
    auto* inbox = static_cast<Inbox*>(closure);
    NatsTransport* self = &inbox->transport;
    inbox->Free();
    delete inbox;
    std::lock_guard<std::mutex> hold(self->doneMutex_);
    ++self->subscriptionsDone_;
    self->done_.notify_all();
}

void NatsTransport::Refuse(const std::string& subject, std::size_t size,
                           const std::string& reason) {
    // Refusals of one kind are those of one reason on one of our subjects, whatever the numbers
    // and names (between angle brackets) in it: a flood of them is told once per window.
    std::string kind = subject.compare(0, directPrefix_.size(), directPrefix_) == 0 ? "direct|"
                       : subject.compare(0, allPrefix_.size(), allPrefix_) == 0     ? "all|"
                                                                                    : "|";
    int depth = 0;
    for (char c : reason) {
        if (c == '<') ++depth;
        if (depth == 0 && (c < '0' || c > '9')) kind.push_back(c);
        if (c == '>' && depth > 0) --depth;
    }
    reporter_.Report(kind, "Nimbo::NatsTransport refused <" + std::to_string(size) +
                               "> bytes on <" + subject + ">: " + reason);
}

void NatsTransport::OnAsyncError(natsConnection*, natsSubscription*, int error, void* closure) {
    const auto status = static_cast<natsStatus>(error);
    auto* self = static_cast<NatsTransport*>(closure);
    if (self->closing_.load()) return;
    if (status == NATS_SLOW_CONSUMER) {
        // Messages were dropped before we could take them: any answer awaited may be among them.
        self->FailPending(0);
        self->reporter_.Report("slow consumer",
                               "Nimbo::NatsTransport dropped messages it could not take in time "
                               "(slow consumer); the calls under way failed");
        return;
    }
    self->reporter_.Report("async|" + Status(status),
                           "Nimbo::NatsTransport: the NATS connection reports: " + Status(status));
}

void NatsTransport::Receive(const char* subjectText, const char* data, std::size_t size) {
    const std::string subject = subjectText != nullptr ? subjectText : "";
    Frame frame;
    std::string reason;
    if (!DecodeFrame(data, size, frame, reason)) return Refuse(subject, size, reason);
    // The subject names the sender (its identity and process); the frame must name the same
    // process. Where the server lets each user publish only under its own identity, no one can
    // speak as a process of another identity.
    Sender from;
    std::uint64_t process = 0;
    if (!ParseSender(subject, from, process) || process != frame.senderProcess ||
        process == process_) {
        return Refuse(subject, size,
                      "sender <" + NodeText(frame.senderProcess, frame.senderNode) +
                          "> does not match its subject");
    }
    if (frame.kind != FrameKind::kPart) return Handle(frame, subject, from);

    // A slice of a large frame: appended in order, handled once whole.
    std::uint32_t total = 0, offset = 0;
    if (frame.bodySize < kPartHeaderSize) return Refuse(subject, size, "truncated part");
    for (int i = 0; i < 4; ++i) {
        total |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame.body[i])) << (8 * i);
        offset |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame.body[4 + i]))
                  << (8 * i);
    }
    const char* bytes = frame.body + kPartHeaderSize;
    const std::size_t count = frame.bodySize - kPartHeaderSize;
    const std::size_t limit = kMaxMessage + kFrameHeaderSize + kMaxNameLength;
    if (total > limit) {
        return Refuse(subject, size,
                      "a message of <" + std::to_string(total) +
                          "> bytes is larger than the limit "
                          "of <" +
                          std::to_string(limit) + "> bytes");
    }
    const auto key = std::make_pair(frame.senderProcess, frame.call);
    std::string whole;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = partials_.find(key);
        if (found == partials_.end()) {
            if (offset != 0) {
                reason = "a part at <" + std::to_string(offset) + "> of a message never begun";
            } else if (partialBytes_ + total > kMaxReassembly) {
                reason = "<" + std::to_string(partialBytes_) +
                         "> bytes of large messages are already being reassembled";
            } else {
                found = partials_.emplace(key, Partial()).first;
                found->second.total = total;
                found->second.bytes.reserve(total);
                partialBytes_ += total;
            }
        } else if (found->second.total != total || found->second.bytes.size() != offset) {
            reason = "a part at <" + std::to_string(offset) + "> where <" +
                     std::to_string(found->second.bytes.size()) + "> was expected";
        }
        if (reason.empty() && count > total - offset) {
            reason = "a part past the end of its message";
        }
        if (!reason.empty()) {
            if (found != partials_.end()) {
                partialBytes_ -= found->second.total;
                partials_.erase(found);
            }
        } else {
            Partial& partial = found->second;
            partial.bytes.append(bytes, count);
            partial.touched = Clock::now();
            if (partial.bytes.size() == partial.total) {
                whole.swap(partial.bytes);
                partialBytes_ -= partial.total;
                partials_.erase(found);
            }
        }
    }
    if (!reason.empty()) return Refuse(subject, size, reason);
    if (whole.empty()) return;
    Frame inner;
    if (!DecodeFrame(whole.data(), whole.size(), inner, reason)) {
        return Refuse(subject, whole.size(), reason);
    }
    if (inner.kind == FrameKind::kPart || inner.senderProcess != frame.senderProcess) {
        return Refuse(subject, whole.size(), "a reassembled message that is a part or forged");
    }
    Handle(inner, subject, from);
}

void NatsTransport::Handle(const Frame& frame, const std::string& subject, const Sender& from) {
    const std::size_t size = kFrameHeaderSize + frame.name.size() + frame.bodySize;
    const bool direct = from.direct;
    bool crowded = false;
    std::string knownAs;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto known = processes_.find(frame.senderProcess);
        if (known == processes_.end() && frame.kind != FrameKind::kBye) {
            crowded = processes_.size() >= kMaxProcesses;
            if (!crowded) {
                known = processes_.emplace(frame.senderProcess, Process()).first;
                known->second.identity = from.identity;
                known->second.subject = system_ + ".p." + from.identity + "." +
                                        Hex(frame.senderProcess) + "." + identity_ + "." +
                                        Hex(process_);
            }
        }
        if (known != processes_.end()) {
            // A process keeps the identity it was first heard under.
            if (known->second.identity != from.identity) {
                knownAs = known->second.identity;
            } else {
                known->second.lastSeen = Clock::now();
            }
        }
    }
    if (crowded) {
        return Refuse(subject, size,
                      "a message from one process more than " + std::to_string(kMaxProcesses));
    }
    if (!knownAs.empty()) {
        return Refuse(subject, size,
                      "process <" + Hex(frame.senderProcess) + "> speaks as <" + from.identity +
                          "> but is known as <" + knownAs + ">");
    }
    switch (frame.kind) {
        case FrameKind::kAnnounce:
            return Announced(frame);
        case FrameKind::kHello:
            // A process says hello when it (re)connects: what we sent it before may have found no
            // one subscribed, and waiting for an answer to it would be waiting forever.
            FailPending(frame.senderProcess);
            return Publish(DirectSubject(frame.senderProcess), AnnounceFrame());
        case FrameKind::kWho: {
            const ZelUnicodeString name(std::string(frame.body, frame.bodySize));
            bool here = false;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                for (const auto& local : locals_) {
                    std::shared_ptr<NodeCore> node = local.second.lock();
                    if (node != nullptr && node->GetName() == name) here = true;
                }
            }
            if (here) Publish(DirectSubject(frame.senderProcess), AnnounceFrame());
            return;
        }
        case FrameKind::kBye:
            return ProcessLost(frame.senderProcess, nullptr);
        case FrameKind::kGone:
            return NodeGone(frame.senderProcess, frame.senderNode);
        default:
            break;
    }
    if (!direct) return Refuse(subject, size, "a node message sent to everyone");
    if (frame.kind == FrameKind::kReply) {
        if (frame.bodySize != 8) return Refuse(subject, size, "a reply of the wrong size");
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(frame.body[i]))
                     << (8 * i);
        }
        Completion* completion = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto found = pending_.find(frame.call);
            if (found != pending_.end() && found->second.process == frame.senderProcess) {
                completion = found->second.completion;
                pending_.erase(found);
            }
        }
        // A reply to a call that already failed (lost connection) is late, not forged.
        if (completion != nullptr) {
            completion->Complete(static_cast<long>(static_cast<std::int64_t>(value)));
        }
        return;
    }
    if (frame.senderNode == 0) return Refuse(subject, size, "a node message from no node");
    std::shared_ptr<NodeCore> target = LocalNode(frame.targetNode);
    if (target == nullptr) {
        if (frame.call != 0) Reply(frame.senderProcess, frame.call, E_FAIL);
        return Refuse(subject, size,
                      "node <" + std::to_string(frame.targetNode) + "> does not run here");
    }
    std::shared_ptr<NodeCore> sender = ProxyFor(frame.senderProcess, frame.senderNode, frame.name);
    if (sender == nullptr) {
        // A node that stopped: what it still had in flight is dropped, as in-process.
        if (frame.call != 0) Reply(frame.senderProcess, frame.call, E_FAIL);
        return;
    }
    switch (frame.kind) {
        case FrameKind::kSend: {
            const long queued = target->EnqueueFromRemote(CopyBytes(frame.body, frame.bodySize),
                                                          sender, frame.senderProcess, frame.call);
            if (queued < 0 && frame.call != 0) Reply(frame.senderProcess, frame.call, E_FAIL);
            return;
        }
        case FrameKind::kArm:
            target->Watch(sender, CopyBytes(frame.body, frame.bodySize));
            return;
        case FrameKind::kSubscribe: {
            const long result = target->AddSubscriber(
                ZelUnicodeString(std::string(frame.body, frame.bodySize)), sender);
            if (frame.call != 0) Reply(frame.senderProcess, frame.call, result);
            return;
        }
        default:
            return Refuse(subject, size, "an unexpected kind of message");
    }
}

std::shared_ptr<NodeCore> NatsTransport::LocalNode(std::uint64_t serial) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = locals_.find(serial);
    if (found == locals_.end()) return nullptr;
    std::shared_ptr<NodeCore> node = found->second.lock();
    return node != nullptr && node->IsRunning() ? node : nullptr;
}

std::shared_ptr<NodeCore> NatsTransport::ProxyFor(std::uint64_t process, std::uint64_t serial,
                                                  const std::string& name) {
    std::shared_ptr<NodeCore> proxy;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closing_.load()) return nullptr;
        // Processes are made when first heard of, with their identity: one lost meanwhile gets
        // no proxies.
        auto entry = processes_.find(process);
        if (entry == processes_.end()) return nullptr;
        Process& known = entry->second;
        auto found = known.nodes.find(serial);
        if (found != known.nodes.end()) return found->second;
        if (tombstones_.count(std::make_pair(process, serial)) != 0) return nullptr;
        // A process claiming more nodes than any real one runs gets no more proxies.
        if (known.nodes.size() >= kMaxNodesPerProcess) return nullptr;
        proxy = std::make_shared<NodeCore>(context_, ZelUnicodeString(name), process, serial);
        known.nodes.emplace(serial, proxy);
        known.born[serial] = Clock::now();
        if (known.lastSeen == Clock::time_point()) known.lastSeen = Clock::now();
    }
    context_.Register(proxy);
    discovered_.notify_all();
    return proxy;
}

void NatsTransport::NodeGone(std::uint64_t process, std::uint64_t serial) {
    std::shared_ptr<NodeCore> proxy;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (tombstones_.size() < kMaxTombstones) {
            tombstones_[std::make_pair(process, serial)] = Clock::now();
        }
        auto known = processes_.find(process);
        if (known == processes_.end()) return;
        auto found = known->second.nodes.find(serial);
        if (found == known->second.nodes.end()) return;
        proxy = std::move(found->second);
        known->second.nodes.erase(found);
        known->second.born.erase(serial);
    }
    // Delivers, as from the stopped node, the notices it armed here and the watches on it.
    proxy->Stop();
}

void NatsTransport::ProcessLost(std::uint64_t process, const char* why) {
    std::vector<std::shared_ptr<NodeCore>> proxies;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto known = processes_.find(process);
        if (known == processes_.end()) return;
        const auto now = Clock::now();
        for (auto& node : known->second.nodes) {
            // A process that said goodbye is gone for good, and what it sent before may still
            // be on its way; one that only went silent is taken back at its next heartbeat.
            if (why == nullptr && tombstones_.size() < kMaxTombstones) {
                tombstones_[std::make_pair(process, node.first)] = now;
            }
            proxies.push_back(std::move(node.second));
        }
        processes_.erase(known);
        for (auto it = partials_.begin(); it != partials_.end();) {
            if (it->first.first == process) {
                partialBytes_ -= it->second.total;
                it = partials_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (why != nullptr && !proxies.empty()) {
        reporter_.Report("lost|" + Hex(process),
                         "Nimbo::NatsTransport lost process <" + Hex(process) + "> with " +
                             std::to_string(proxies.size()) + " node(s): " + why);
    }
    FailPending(process);
    for (const auto& proxy : proxies) proxy->Stop();
}

void NatsTransport::Announced(const Frame& frame) {
    std::vector<AnnouncedNode> nodes;
    std::string reason;
    if (!DecodeAnnounceBody(frame.body, frame.bodySize, nodes, reason)) {
        return Refuse(allPrefix_ + Hex(frame.senderProcess) + " (announcement)", frame.bodySize,
                      reason);
    }
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto known = processes_.find(frame.senderProcess);
        if (known != processes_.end()) {
            // Nodes made before the list was drawn up and missing from it have stopped.
            const auto now = Clock::now();
            for (const auto& node : known->second.nodes) {
                if (node.first > frame.call) continue;
                // A node heard of only just now may have been launched after the list was drawn
                // up (serials are given when nodes are made, not launched).
                auto born = known->second.born.find(node.first);
                if (born != known->second.born.end() && now - born->second < 2 * kHeartbeat) {
                    continue;
                }
                const bool listed =
                    std::any_of(nodes.begin(), nodes.end(),
                                [&](const AnnouncedNode& n) { return n.serial == node.first; });
                if (!listed) gone.push_back(node.first);
            }
        }
    }
    for (std::uint64_t serial : gone) NodeGone(frame.senderProcess, serial);
    for (const AnnouncedNode& node : nodes) {
        std::shared_ptr<NodeCore> proxy = ProxyFor(frame.senderProcess, node.serial, node.name);
        if (proxy != nullptr) proxy->SetRemoteQueued(node.queued);
    }
}

void NatsTransport::FailPending(std::uint64_t process) {
    std::vector<Completion*> failed;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (process == 0 || it->second.process == process) {
                failed.push_back(it->second.completion);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Completion* completion : failed) completion->Complete(E_FAIL);
}

void NatsTransport::Beat() {
    const auto now = Clock::now();
    // A beat much later than due means this process itself did not run (stopped, swapped out):
    // the others' silence meanwhile is ours, and counts for nothing.
    const Clock::duration late = now - lastBeat_ - kBeatPeriod;
    lastBeat_ = now;
    const bool stalled = late > kStallLimit;
    if (stalled) {
        std::lock_guard<std::mutex> hold(mutex_);
        heardSince_ = std::min(now, heardSince_ + late);
        for (auto& process : processes_) {
            process.second.lastSeen = std::min(now, process.second.lastSeen + late);
        }
    }
    // After a stall, the others may have dropped us: they take us back on our first announcement.
    if (++beats_ % 2 == 0 || stalled) Publish(allSubject_, AnnounceFrame());
    if (!connected_.load()) return;
    std::vector<std::uint64_t> silent;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!stalled && now - heardSince_ >= kSilenceLimit) {
            for (const auto& process : processes_) {
                if (now - process.second.lastSeen >= kSilenceLimit) {
                    silent.push_back(process.first);
                }
            }
        }
        for (auto it = partials_.begin(); it != partials_.end();) {
            if (now - it->second.touched >= kPartialLife) {
                partialBytes_ -= it->second.total;
                it = partials_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = tombstones_.begin(); it != tombstones_.end();) {
            it = now - it->second >= kTombstoneLife ? tombstones_.erase(it) : std::next(it);
        }
    }
    for (std::uint64_t process : silent) {
        ProcessLost(process, "silent for more than 3 seconds");
    }
}

}  // namespace Nimbo

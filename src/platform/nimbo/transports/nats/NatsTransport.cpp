#include "NatsTransport.h"

#include <nats/nats.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "ContextImpl.h"
#include "Nimbo/PrivateServices.h"
#include "Nimbo/ResultCodes.h"
#include "NodeCore.h"
#include "SocketLoop.h"

namespace Nimbo {

constexpr std::size_t NatsTransport::kMaxMessage;
constexpr std::size_t NatsTransport::kMaxReassembly;
constexpr std::size_t NatsTransport::kMaxReassemblyPerProcess;
constexpr std::size_t NatsTransport::kMaxProcesses;
constexpr std::size_t NatsTransport::kMaxNodesPerProcess;
constexpr std::size_t NatsTransport::kMaxEventNameLength;
constexpr std::size_t NatsTransport::kShareDivisor;
constexpr std::size_t NatsTransport::kProcessCost;
constexpr std::size_t NatsTransport::kProxyCost;
constexpr std::size_t NatsTransport::kTombstoneCost;
constexpr std::chrono::milliseconds NatsTransport::kHeartbeat;
constexpr std::chrono::milliseconds NatsTransport::kSilenceLimit;
constexpr std::chrono::milliseconds NatsTransport::kQuietLimit;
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
// What an unfinished large message costs beyond its bytes.
constexpr std::size_t kPartialCost = 128;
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

std::string NodeText(std::uint64_t process, std::uint64_t serial) {
    return ProcessText(process) + ":" + std::to_string(serial);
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

// The URLs of a comma-separated list, without spaces around them; empty ones are left out.
std::vector<std::string> SplitUrls(const std::string& urls) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start <= urls.size()) {
        std::size_t end = urls.find(',', start);
        if (end == std::string::npos) end = urls.size();
        const std::string url = urls.substr(start, end - start);
        const std::size_t first = url.find_first_not_of(" \t");
        if (first != std::string::npos) {
            list.push_back(url.substr(first, url.find_last_not_of(" \t") - first + 1));
        }
        start = end + 1;
    }
    return list;
}

Binary CopyBytes(const char* data, std::size_t size) {
    if (size == 0) return Binary();
    char* copy = new char[size];
    std::memcpy(copy, data, size);
    return Binary(copy, static_cast<unsigned int>(size), deallocateArrayChar);
}

// Why `bytes` more cannot be kept for `process`, whose budget refused them.
std::string OverBudget(const Budget& budget, std::size_t bytes, std::uint64_t process) {
    if (budget.Exceeds(bytes)) {
        return "process <" + ProcessText(process) +
               "> would make this one keep more than its share of <" +
               std::to_string(budget.Limit()) + "> bytes";
    }
    return "other processes make this one keep its whole memory budget";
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
      directPrefix_(system_ + ".p." + identity_ + "." + ProcessText(process_) + "."),
      allPrefix_(system_ + ".all."),
      allSubject_(allPrefix_ + identity_ + "." + ProcessText(process_)),
      waitTimeout_(settings.GetWaitTimeout().count() > 0 ? settings.GetWaitTimeout()
                                                         : std::chrono::seconds(30)),
      subscribeTimeout_(settings.GetSubscribeTimeout().count() > 0 ? settings.GetSubscribeTimeout()
                                                                   : std::chrono::seconds(5)),
      total_(std::make_shared<Budget>(settings.GetMemoryBudget() > 0 ? settings.GetMemoryBudget()
                                                                     : std::size_t{64} << 20)),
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
    if (loop_ == nullptr) {
        std::unique_lock<std::mutex> hold(doneMutex_);
        done_.wait_for(hold, std::chrono::seconds(5),
                       [&] { return subscriptionsDone_ >= subscriptions; });
    }
    natsConnection_Close(connection_);
    {
        std::unique_lock<std::mutex> hold(doneMutex_);
        done_.wait_for(hold, std::chrono::seconds(5), [&] { return closed_; });
    }
    if (loop_ != nullptr) {
        // Closed with the loop running, which writes and reads for the client's last flush; no
        // handler runs once it stopped.
        loop_->Stop();
        directInbox_->Free();
        allInbox_->Free();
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
    std::unique_ptr<SocketLoop> loop;
    auto check = [&](natsStatus s, const char* what) {
        if (status == NATS_OK && s != NATS_OK) {
            status = s;
            failure = std::string(what) + ": " + Status(s);
        }
    };
    if (status == NATS_OK) {
        // The client library takes a list of servers only as such, not as one URL with commas.
        const std::vector<std::string> urls = SplitUrls(url);
        std::vector<const char*> servers;
        for (const std::string& one : urls) servers.push_back(one.c_str());
        check(servers.empty() ? natsOptions_SetURL(options, url.c_str())
                              : natsOptions_SetServers(options, servers.data(),
                                                       static_cast<int>(servers.size())),
              "URL");
        check(natsOptions_SetName(options,
                                  ("nimbo " + system_ + " " + ProcessText(process_)).c_str()),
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
        // Any server of the list named with tls:// (in any case) makes the whole connection one
        // that may speak TLS.
        const bool tlsUrl = std::any_of(urls.begin(), urls.end(), [](const std::string& one) {
            return one.size() >= 6 && strncasecmp(one.c_str(), "tls://", 6) == 0;
        });
        const bool tls = tlsUrl || !settings_.GetTlsCaFile().str().empty() ||
                         !settings_.GetTlsCertificateFile().str().empty();
        if (tls) check(natsOptions_SetSecure(options, true), "TLS");
        // Read and delivered on a thread of ours, but over TLS (SocketLoop.h).
        if (!tls && status == NATS_OK) {
            loop = std::make_unique<SocketLoop>([this] { Drain(); });
            if (!loop->Install(options, failure)) status = NATS_ERR;
        }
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
    std::unique_ptr<Inbox> directInbox;
    std::unique_ptr<Inbox> allInbox;
    auto subscribe = [&](natsSubscription*& sub, const std::string& subject,
                         std::unique_ptr<Inbox>& kept) {
        auto inbox = std::make_unique<Inbox>(*this);
        const natsStatus s = loop != nullptr
                                 ? natsConnection_SubscribeSync(&sub, connection, subject.c_str())
                                 : natsConnection_Subscribe(&sub, connection, subject.c_str(),
                                                            &NatsTransport::OnMessage, inbox.get());
        if (s != NATS_OK) return s;
        // What the client library may hold for us: a whole largest message, and then some.
        natsSubscription_SetPendingLimits(sub, 1 << 16, 128 << 20);
        if (loop != nullptr) {
            kept = std::move(inbox);  // the loop's, which drains the subscription
        } else {
            natsSubscription_SetOnCompleteCB(sub, &NatsTransport::OnSubscriptionDone, inbox.get());
            inbox.release();  // the subscription's from now on
        }
        return s;
    };
    if (status == NATS_OK) {
        status = subscribe(direct, directPrefix_ + "*.*", directInbox);
        if (status == NATS_OK) status = subscribe(all, allPrefix_ + "*.*", allInbox);
        if (status == NATS_OK) {
            // Drain reads these, on the loop's thread once it started.
            direct_ = direct;
            all_ = all;
            directInbox_ = std::move(directInbox);
            allInbox_ = std::move(allInbox);
            if (loop != nullptr && !loop->Start()) status = NATS_ERR;
        }
        if (status == NATS_OK) status = natsConnection_FlushTimeout(connection, 2000);
        if (status != NATS_OK) failure = "subscribing: " + Status(status);
    }
    if (status != NATS_OK) {
        if (connection != nullptr) natsConnection_Close(connection);
        if (loop != nullptr) loop->Stop();
        direct_ = nullptr;
        all_ = nullptr;
        for (auto* inbox : {&directInbox_, &allInbox_}) {
            if (*inbox != nullptr) (*inbox)->Free();
            inbox->reset();
        }
        natsSubscription_Destroy(direct);
        natsSubscription_Destroy(all);
        if (connection != nullptr) natsConnection_Destroy(connection);
        PrivateServices::PublishError(context_.GetContext(),
                                      "Nimbo::NodesLauncher::Launch() cannot reach the NATS "
                                      "server at <" +
                                          shownUrl_ + ">: " + failure,
                                      "Nimbo");
        return false;
    }
    connection_ = connection;
    loop_ = std::move(loop);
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

std::string NatsTransport::SubjectOf(const std::string& identity, std::uint64_t process) const {
    return system_ + ".p." + identity + "." + ProcessText(process) + "." + identity_ + "." +
           ProcessText(process_);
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

bool NatsTransport::PublishFrame(const std::string& subject, const std::string& frame, bool hold) {
    if (!connected_.load() || subject.empty()) return false;
    if (natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED) return false;
    if (frame.size() <= maxPayload_) {
        return PublishMessage(subject, frame.data(), frame.size(), hold);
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
        if (!PublishMessage(subject, message.data(), message.size())) return false;
    }
    return true;
}

bool NatsTransport::PublishMessage(const std::string& subject, const char* data, std::size_t size,
                                   bool hold) {
    const int length = static_cast<int>(size);
    return (loop_ != nullptr
                ? loop_->Publish(connection_, subject.c_str(), data, length, hold)
                : natsConnection_Publish(connection_, subject.c_str(), data, length)) == NATS_OK;
}

void NatsTransport::HoldWrites() {
    if (started_.load(std::memory_order_acquire) && loop_ != nullptr) loop_->Hold();
}

void NatsTransport::ReleaseWrites() {
    if (started_.load(std::memory_order_acquire) && loop_ != nullptr) loop_->Release();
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
    // Nobody waits on a send without a completion here: it may be held (HoldWrites).
    const bool sent = PublishFrame(DirectSubject(target.GetRemoteProcess()),
                                   EncodeFrame(frame, message.GetData(), message.GetSize()),
                                   completion == nullptr);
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
    if (name.str().size() > kMaxEventNameLength) {
        PrivateServices::PublishError(
            context_.GetContext(),
            "Nimbo::Node::Subscribe() event name of <" + std::to_string(name.str().size()) +
                "> bytes to node <" + emitter.GetName().str() + "> is longer than the limit of <" +
                std::to_string(kMaxEventNameLength) + "> bytes",
            "Nimbo");
        return E_FAIL;
    }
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
    ReplyOn(DirectSubject(process), call, result);
}

void NatsTransport::ReplyOn(const std::string& subject, std::uint64_t call, long result) {
    Frame frame = Header(FrameKind::kReply, nullptr);
    frame.call = call;
    char body[8];
    const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(result));
    for (int i = 0; i < 8; ++i) body[i] = static_cast<char>(value >> (8 * i));
    PublishFrame(subject, EncodeFrame(frame, body, sizeof body), true);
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

void NatsTransport::Drain() {
    const std::pair<natsSubscription*, Inbox*> subscriptions[] = {{direct_, directInbox_.get()},
                                                                  {all_, allInbox_.get()}};
    for (const auto& subscription : subscriptions) {
        int pending = 0;
        if (natsSubscription_GetPending(subscription.first, &pending, nullptr) != NATS_OK) continue;
        while (pending > 0) {
            natsMsg* msg = nullptr;
            const natsStatus status = natsSubscription_NextMsg(&msg, subscription.first, 0);
            // Told once after the client dropped messages, which OnAsyncError handles.
            if (status == NATS_SLOW_CONSUMER) continue;
            if (status != NATS_OK) break;
            OnMessage(nullptr, subscription.first, msg, subscription.second);
            --pending;
        }
    }
}

void NatsTransport::OnDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<NatsTransport*>(closure);
    self->connected_.store(false);
    // Nothing may answer the calls under way: they fail rather than wait for a reconnection.
    self->Interrupted(0);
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
    // Numbered from 1: a hello after a reconnection, unlike the first one.
    Frame hello = self->Header(FrameKind::kHello, nullptr);
    hello.call = ++self->reconnections_;
    self->Publish(self->allSubject_, EncodeFrame(hello, nullptr, 0));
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
        self->Interrupted(0);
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
            const std::size_t cost = total + kPartialCost;
            // A process reassembles one largest message at once: a new one drops what it left
            // unfinished before, if need be.
            auto mine = partialBytesBy_.find(frame.senderProcess);
            for (auto it = partials_.lower_bound(std::make_pair(frame.senderProcess, 0));
                 offset == 0 && mine != partialBytesBy_.end() &&
                 mine->second + cost > kMaxReassemblyPerProcess + kPartialCost &&
                 it != partials_.end() && it->first.first == frame.senderProcess;) {
                it = DropPartial(it);
                mine = partialBytesBy_.find(frame.senderProcess);
            }
            if (offset != 0) {
                reason = "a part at <" + std::to_string(offset) + "> of a message never begun";
            } else if (partialBytes_ + cost > kMaxReassembly) {
                reason = "<" + std::to_string(partialBytes_) +
                         "> bytes of large messages are already being reassembled";
            } else {
                found = partials_.emplace(key, Partial()).first;
                found->second.total = total;
                found->second.bytes.reserve(total);
                partialBytes_ += cost;
                partialBytesBy_[frame.senderProcess] += cost;
            }
        } else if (found->second.total != total || found->second.bytes.size() != offset) {
            reason = "a part at <" + std::to_string(offset) + "> where <" +
                     std::to_string(found->second.bytes.size()) + "> was expected";
        }
        if (reason.empty() && count > total - offset) {
            reason = "a part past the end of its message";
        }
        if (!reason.empty()) {
            if (found != partials_.end()) DropPartial(found);
        } else {
            Partial& partial = found->second;
            partial.bytes.append(bytes, count);
            partial.touched = Clock::now();
            if (partial.bytes.size() == partial.total) {
                whole.swap(partial.bytes);
                DropPartial(found);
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
    std::string knownAs;
    {
        // A process becomes known with the first node of it that we keep (ProxyFor), under the
        // identity it speaks as then, which it keeps.
        std::lock_guard<std::mutex> hold(mutex_);
        auto known = processes_.find(frame.senderProcess);
        if (known != processes_.end()) {
            if (known->second.identity != from.identity) {
                knownAs = known->second.identity;
            } else {
                known->second.lastSeen = Clock::now();
            }
        }
    }
    if (!knownAs.empty()) {
        return Refuse(subject, size,
                      "process <" + ProcessText(frame.senderProcess) + "> speaks as <" +
                          from.identity + "> but is known as <" + knownAs + ">");
    }
    switch (frame.kind) {
        case FrameKind::kAnnounce:
            return Announced(frame, from);
        case FrameKind::kHello:
            // A process says hello when it connects, and again (numbered) each time it
            // reconnects: what we sent it meanwhile may have found no one subscribed, and waiting
            // for an answer to it would be waiting forever. A first hello may come after the
            // process's later messages on our other subscription: it interrupts nothing.
            if (frame.call != 0) Interrupted(frame.senderProcess);
            return Publish(SubjectOf(from.identity, frame.senderProcess), AnnounceFrame());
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
            if (here) Publish(SubjectOf(from.identity, frame.senderProcess), AnnounceFrame());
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
        if (frame.call != 0)
            ReplyOn(SubjectOf(from.identity, frame.senderProcess), frame.call, E_FAIL);
        return Refuse(subject, size,
                      "node <" + std::to_string(frame.targetNode) + "> does not run here");
    }
    if (frame.kind == FrameKind::kSubscribe && frame.bodySize > kMaxEventNameLength) {
        if (frame.call != 0)
            ReplyOn(SubjectOf(from.identity, frame.senderProcess), frame.call, E_FAIL);
        return Refuse(subject, size,
                      "an event name of <" + std::to_string(frame.bodySize) +
                          "> bytes is longer than the limit of <" +
                          std::to_string(kMaxEventNameLength) + "> bytes");
    }
    std::string refused;
    std::shared_ptr<Budget> charge;
    std::shared_ptr<NodeCore> sender = ProxyFor(frame.senderProcess, from.identity,
                                                frame.senderNode, frame.name, &refused, &charge);
    if (sender == nullptr) {
        // A node that stopped: what it still had in flight is dropped, as in-process. One over
        // the limits is told.
        if (frame.call != 0) {
            ReplyOn(SubjectOf(from.identity, frame.senderProcess), frame.call, E_FAIL);
        }
        if (!refused.empty()) Refuse(subject, size, refused);
        return;
    }
    // What a node keeps for another process fails only over its budget while both run.
    auto overBudget = [&](std::size_t bytes) {
        if (sender->IsRunning() && target->IsRunning()) {
            Refuse(subject, size, OverBudget(*charge, bytes, frame.senderProcess));
        }
    };
    switch (frame.kind) {
        case FrameKind::kSend: {
            const long queued = target->EnqueueFromRemote(CopyBytes(frame.body, frame.bodySize),
                                                          sender, frame.senderProcess, frame.call);
            if (queued < 0 && frame.call != 0)
                ReplyOn(SubjectOf(from.identity, frame.senderProcess), frame.call, E_FAIL);
            return;
        }
        case FrameKind::kArm:
            if (target->Watch(sender, CopyBytes(frame.body, frame.bodySize), charge) < 0) {
                overBudget(NodeCore::kNoticeCost + frame.bodySize);
            }
            return;
        case FrameKind::kSubscribe: {
            const ZelUnicodeString name(std::string(frame.body, frame.bodySize));
            const long result = target->AddSubscriber(name, sender, charge);
            if (frame.call != 0)
                ReplyOn(SubjectOf(from.identity, frame.senderProcess), frame.call, result);
            if (result < 0) overBudget(NodeCore::SubscriptionCost(name));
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

NatsTransport::Process* NatsTransport::Known(std::uint64_t id, const std::string& identity,
                                             std::string* refused) {
    auto entry = processes_.find(id);
    if (entry != processes_.end()) return &entry->second;
    if (processes_.size() >= kMaxProcesses) {
        if (refused != nullptr) {
            *refused = "a message from one process more than " + std::to_string(kMaxProcesses);
        }
        return nullptr;
    }
    auto budget = std::make_shared<Budget>(total_->Limit() / kShareDivisor, total_);
    if (!budget->Take(kProcessCost)) {
        if (refused != nullptr) *refused = OverBudget(*budget, kProcessCost, id);
        return nullptr;
    }
    Process& process = processes_[id];
    process.identity = identity;
    process.subject = SubjectOf(identity, id);
    process.lastSeen = Clock::now();
    process.budget = std::move(budget);
    process.kept = kProcessCost;
    return &process;
}

bool NatsTransport::Charge(Process& process, std::uint64_t id, std::size_t bytes,
                           std::string* refused) {
    if (process.budget->Take(bytes)) {
        process.kept += bytes;
        return true;
    }
    if (refused != nullptr) *refused = OverBudget(*process.budget, bytes, id);
    return false;
}

std::shared_ptr<NodeCore> NatsTransport::ProxyFor(std::uint64_t process,
                                                  const std::string& identity, std::uint64_t serial,
                                                  const std::string& name, std::string* refused,
                                                  std::shared_ptr<Budget>* charge) {
    std::shared_ptr<NodeCore> proxy;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closing_.load()) return nullptr;
        auto departed = departed_.find(process);
        if (departed != departed_.end() && serial <= departed->second.lastSerial) return nullptr;
        Process* known = Known(process, identity, refused);
        if (known == nullptr) return nullptr;
        if (charge != nullptr) *charge = known->budget;
        auto found = known->nodes.find(serial);
        if (found != known->nodes.end()) return found->second;
        if (known->stopped.count(serial) != 0) return nullptr;
        const std::size_t cost = kProxyCost + 2 * name.size();
        // A process claiming more nodes than any real one runs gets no more proxies.
        if (known->nodes.size() >= kMaxNodesPerProcess) {
            if (refused != nullptr) {
                *refused =
                    "a process with more than " + std::to_string(kMaxNodesPerProcess) + " nodes";
            }
        } else if (Charge(*known, process, cost, refused)) {
            proxy = std::make_shared<NodeCore>(context_, ZelUnicodeString(name), process, serial);
            known->nodes.emplace(serial, proxy);
            known->born[serial] = Clock::now();
        }
        if (proxy == nullptr) {
            // Nothing kept: a process known only for this is forgotten again.
            if (known->kept == kProcessCost) {
                known->budget->Give(known->kept);
                processes_.erase(process);
            }
            return nullptr;
        }
    }
    context_.Register(proxy);
    discovered_.notify_all();
    return proxy;
}

void NatsTransport::NodeGone(std::uint64_t process, std::uint64_t serial) {
    std::shared_ptr<NodeCore> proxy;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto known = processes_.find(process);
        if (known == processes_.end()) return;
        Process& gone = known->second;
        auto found = gone.nodes.find(serial);
        if (found != gone.nodes.end()) {
            proxy = std::move(found->second);
            gone.nodes.erase(found);
            gone.born.erase(serial);
            const std::size_t cost = kProxyCost + 2 * proxy->GetName().str().size();
            gone.budget->Give(cost);
            gone.kept -= cost;
        }
        // Remembered while the process's budget allows; a node it never had is remembered too,
        // in case a late announcement names it.
        if (gone.stopped.count(serial) == 0 && Charge(gone, process, kTombstoneCost, nullptr)) {
            gone.stopped.emplace(serial, Clock::now());
        }
    }
    // Delivers, as from the stopped node, the notices it armed here and the watches on it.
    if (proxy != nullptr) proxy->Stop();
}

void NatsTransport::ProcessLost(std::uint64_t process, const char* why) {
    std::vector<std::shared_ptr<NodeCore>> proxies;
    bool announced = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Parts may come from a process not known yet: they go with it all the same.
        for (auto it = partials_.lower_bound(std::make_pair(process, 0));
             it != partials_.end() && it->first.first == process;) {
            it = DropPartial(it);
        }
        auto known = processes_.find(process);
        if (known == processes_.end()) return;
        Process& lost = known->second;
        announced = lost.announced;
        for (auto& node : lost.nodes) proxies.push_back(std::move(node.second));
        std::uint64_t lastSerial = lost.nodes.empty() ? 0 : lost.nodes.rbegin()->first;
        if (!lost.stopped.empty()) lastSerial = std::max(lastSerial, lost.stopped.rbegin()->first);
        lost.budget->Give(lost.kept);
        processes_.erase(known);
        // A process that said goodbye is gone for good, and what it sent before may still be on
        // its way: its nodes so far stay ignored. One that only went silent is taken back at
        // its next heartbeat.
        if (why == nullptr && lastSerial != 0) {
            auto departed = departed_.find(process);
            if (departed == departed_.end() && total_->Take(kTombstoneCost)) {
                departed = departed_.emplace(process, Departed()).first;
            }
            if (departed != departed_.end()) departed->second = Departed{Clock::now(), lastSerial};
        }
    }
    if (why != nullptr && !proxies.empty()) {
        // Each real process lost is told; those never announced (likely forged) share one kind.
        reporter_.Report(
            announced ? "lost|" + ProcessText(process) : std::string("lost unannounced"),
            "Nimbo::NatsTransport lost process <" + ProcessText(process) + "> with " +
                std::to_string(proxies.size()) + " node(s): " + why);
    }
    FailPending(process);
    for (const auto& proxy : proxies) proxy->Stop();
}

NatsTransport::Partials::iterator NatsTransport::DropPartial(Partials::iterator it) {
    const std::size_t cost = it->second.total + kPartialCost;
    partialBytes_ -= cost;
    auto mine = partialBytesBy_.find(it->first.first);
    if (mine != partialBytesBy_.end() && (mine->second -= cost) == 0) partialBytesBy_.erase(mine);
    return partials_.erase(it);
}

std::size_t NatsTransport::ReassemblingBytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return partialBytes_;
}

void NatsTransport::Announced(const Frame& frame, const Sender& from) {
    std::vector<AnnouncedNode> nodes;
    std::string reason;
    if (!DecodeAnnounceBody(frame.body, frame.bodySize, nodes, reason)) {
        return Refuse(
            allPrefix_ + from.identity + "." + ProcessText(frame.senderProcess) + " (announcement)",
            frame.bodySize, reason);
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
        std::string refused;
        std::shared_ptr<NodeCore> proxy =
            ProxyFor(frame.senderProcess, from.identity, node.serial, node.name, &refused);
        if (proxy != nullptr) proxy->SetRemoteQueued(node.queued);
        // Over the limits, so are the nodes after it.
        if (!refused.empty()) {
            return Refuse(allPrefix_ + from.identity + "." + ProcessText(frame.senderProcess) +
                              " (announcement)",
                          frame.bodySize, refused);
        }
    }
    if (!nodes.empty()) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto known = processes_.find(frame.senderProcess);
        if (known != processes_.end()) known->second.announced = true;
    }
}

void NatsTransport::Interrupted(std::uint64_t process) {
    FailPending(process);
    std::vector<std::shared_ptr<NodeCore>> proxies;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& known : processes_) {
            if (process != 0 && known.first != process) continue;
            for (const auto& node : known.second.nodes) proxies.push_back(node.second);
        }
    }
    for (const auto& proxy : proxies) proxy->Interrupt();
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
    std::vector<std::uint64_t> silent, quiet;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& entry : processes_) {
            Process& process = entry.second;
            // One never announced is likely forged, or gone before its first announcement.
            const auto limit = process.announced ? kSilenceLimit : kQuietLimit;
            if (!stalled && now - heardSince_ >= limit && now - process.lastSeen >= limit) {
                (process.announced ? silent : quiet).push_back(entry.first);
            }
            for (auto it = process.stopped.begin(); it != process.stopped.end();) {
                if (now - it->second < kTombstoneLife) {
                    ++it;
                    continue;
                }
                process.budget->Give(kTombstoneCost);
                process.kept -= kTombstoneCost;
                it = process.stopped.erase(it);
            }
        }
        for (auto it = partials_.begin(); it != partials_.end();) {
            it = now - it->second.touched >= kPartialLife ? DropPartial(it) : std::next(it);
        }
        for (auto it = departed_.begin(); it != departed_.end();) {
            if (now - it->second.at < kTombstoneLife) {
                ++it;
                continue;
            }
            total_->Give(kTombstoneCost);
            it = departed_.erase(it);
        }
    }
    for (std::uint64_t process : silent) {
        ProcessLost(process, "silent for more than 3 seconds");
    }
    for (std::uint64_t process : quiet) {
        ProcessLost(process, "silent for more than 1 second, and never announced itself");
    }
}

}  // namespace Nimbo

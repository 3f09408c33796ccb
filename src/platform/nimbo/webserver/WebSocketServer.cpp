#include "WebSocketServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ConsoleMemory.h"
#include "Nimbo/Context.h"
#include "Nimbo/PrivateServices.h"
#include "Nimbo/ResultCodes.h"

namespace Nimbo {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A request (headers and body) must arrive within this, so that a client trickling bytes cannot
// hold a connection for ever. Meanwhile a newer connection may take its place (Impl::Accept).
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// The largest request header, and the largest body, read (or the message limit when smaller):
// the console's requests are GETs and upgrades without a body, and nothing more is buffered for
// a client whose header was not yet found trustworthy.
constexpr std::size_t kHeaderLimit = 16u << 10;
constexpr std::size_t kBodyLimit = 16u << 10;
// The cookie that keeps the token for the page's own requests, one per port so that consoles on
// one host keep theirs apart: "<prefix><port>".
constexpr const char* kTokenCookie = "tarn_token_";
// After a failed accept (out of descriptors...), the pause before the next one.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A session's read buffer: its first size, which every session may have whatever the budget
// (it is not counted), and the most it keeps between messages. A larger one is released once its
// message has been handed over.
constexpr std::size_t kFirstReadBuffer = 4u << 10;
constexpr std::size_t kIdleReadBuffer = 64u << 10;
// What a message that is not kept (binary, refused, after the session's end) is read into.
constexpr std::size_t kScrapSize = 4u << 10;

constexpr const char* kSource = "Nimbo::Hypervisor";
constexpr const char* kTextFramesOnly = R"({"id":null,"ok":false,"error":"text frames only"})";
constexpr const char* kNoService = R"({"id":null,"ok":false,"error":"no console service"})";

std::atomic<std::uint64_t> g_lastSession{0};

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Compares a secret in a time that depends on the expected secret's length only.
bool SameSecret(const std::string& expected, std::string_view given) {
    unsigned difference = expected.size() == given.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(expected[i] ^ other);
    }
    return difference == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a malformed escape is kept as it is. '+' stays '+': tokens are passed
// through encodeURIComponent, which escapes a space as %20.
std::string PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigit(text[i + 1]);
            const int low = HexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

// The decoded value of the first `name=value` of a query string, if any.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            return PercentDecode(pair.substr(equals + 1));
        }
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return std::nullopt;
}

// A cookie cannot hold every byte: the others (and '%') become %XX escapes, which PercentDecode
// undoes.
std::string CookieValue(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string value;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x21 && byte <= 0x7e && byte != '"' && byte != ',' &&
                           byte != ';' && byte != '\\' && byte != '%';
        if (plain) {
            value.push_back(c);
        } else {
            value.push_back('%');
            value.push_back(kHex[byte >> 4]);
            value.push_back(kHex[byte & 0xf]);
        }
    }
    return value;
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The decoded values of every cookie `name` in the request: "a=1; b=2", in one Cookie header or
// several, a value possibly in double quotes.
std::vector<std::string> CookieValues(const http::request_header<>& request,
                                      std::string_view name) {
    std::vector<std::string> values;
    const auto headers = request.equal_range(http::field::cookie);
    for (auto header = headers.first; header != headers.second; ++header) {
        std::string_view pairs(header->value().data(), header->value().size());
        while (!pairs.empty()) {
            const std::size_t end = std::min(pairs.find(';'), pairs.size());
            const std::string_view pair = pairs.substr(0, end);
            pairs.remove_prefix(std::min(end + 1, pairs.size()));
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || TrimSpace(pair.substr(0, equals)) != name) {
                continue;
            }
            std::string_view value = TrimSpace(pair.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            values.push_back(PercentDecode(value));
        }
    }
    return values;
}

bool IsLoopback(const std::string& address) {
    if (Lower(address) == "localhost") return true;
    error_code failed;
    const net::ip::address parsed = net::ip::make_address(address, failed);
    return !failed && parsed.is_loopback();
}

// An address as it appears before ":port" in a URL or a Host header.
std::string HostForm(const std::string& address) {
    if (address.find(':') != std::string::npos && address.front() != '[') {
        return "[" + address + "]";
    }
    return address;
}

class WsSession;
class HttpConnection;

}  // namespace

// The state shared by the acceptor, the connections and the sessions. Members marked "io thread"
// are touched by the io thread only (and by the destructor once that thread is joined).
class WebSocketServer::Impl {
public:
    Impl(const Context& context, const HypervisorSettings& settings,
         std::unique_ptr<ConsoleEvents> events)
        : context_(context),
          settings_(settings),
          events_(std::move(events)),
          memory_(std::make_shared<ConsoleMemory>(settings.GetConsoleMemoryBudget())),
          budgetSpent_(R"({"id":null,"ok":false,"error":"message refused: the console memory )"
                       R"(budget ()" +
                       std::to_string(settings.GetConsoleMemoryBudget()) +
                       R"( bytes, all consoles together) has no room for it"})") {
        for (const std::string& origin : settings.GetAllowedOrigins()) {
            origins_.push_back(Lower(origin));
        }
    }
    ~Impl();

    long Listen();
    bool IsListening() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return listening_;
    }
    int GetPort() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return port_;
    }
    std::string GetUrl() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return url_;
    }
    void SetService(std::shared_ptr<ConsoleService> service);

    // What the consoles hold; its handles and sessions share it, as a handle may outlive the
    // server.
    const std::shared_ptr<ConsoleMemory>& Memory() const { return memory_; }

    // --- For the connections and sessions, on the io thread ---
    const HypervisorSettings& Settings() const { return settings_; }
    // The error frame for a message that the budget has no room for.
    const std::string& BudgetSpent() const { return budgetSpent_; }
    net::io_context& Io() { return io_; }
    std::shared_ptr<ConsoleService> CurrentService() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return service_;
    }
    bool Stopping() const { return stopping_; }
    // 0 when the request may be served, else the status that refuses it and why; judged on the
    // header alone, before any body is read. A request let in with the token by header or query
    // gets `cookie`, the Set-Cookie value that keeps the token for the page's own requests.
    unsigned Refusal(const http::request_header<>& request, std::string& why,
                     std::string& cookie) const;
    // True for "<address>:<port>" naming this server by a literal address when it listens on
    // every address.
    bool AnyAddressHost(const std::string& host) const;
    void AddSession(std::uint64_t id, const std::shared_ptr<WsSession>& session) {
        sessions_[id] = session;
    }
    void RemoveSession(std::uint64_t id) { sessions_.erase(id); }
    // A connection waits for its request, or reads it, between these (the key StartWaiting gave).
    std::uint64_t StartWaiting(const std::shared_ptr<HttpConnection>& connection) {
        waiting_.emplace(++lastWaiting_, connection);
        return lastWaiting_;
    }
    void StopWaiting(std::uint64_t key) { waiting_.erase(key); }
    // A console attached or detached: the events hear of it.
    void TellConsole(bool attached);
    void Publish(const std::string& text) const {
        PrivateServices::PublishError(context_, text, kSource);
    }
    // Runs a call into the service (or a node); false when it threw, which is published.
    template <typename Call>
    bool Guarded(const std::string& what, Call call) const;

    // Connections open (HTTP and WebSocket), for the connection limit.
    std::atomic<int> connections{0};

private:
    void Accept();
    // At the connection limit: closes the connection that has waited longest for its request, so
    // that idle connections cannot keep consoles out. False when none waits.
    bool EvictWaiting();
    // On the io thread: installs `service`, then closes the sessions opened before.
    void ReplaceService(std::shared_ptr<ConsoleService> service);
    // On the io thread: stops accepting, ends every session, stops the loop.
    void Shutdown();

    const Context& context_;
    const HypervisorSettings settings_;
    const std::unique_ptr<ConsoleEvents> events_;  // may be null; called on the io thread
    const std::shared_ptr<ConsoleMemory> memory_;
    const std::string budgetSpent_;
    std::vector<std::string> origins_;  // allowed beside the page's own, lower case
    std::vector<std::string> hosts_;    // Host values naming this server, lower case; set by Listen
    std::string anyAddressPort_;        // ":<port>" when bound to every address; set by Listen
    std::string cookieName_;            // of the token's cookie; set by Listen

    mutable std::mutex mutex_;  // guards the four below
    std::shared_ptr<ConsoleService> service_;
    bool listening_ = false;
    int port_ = 0;
    std::string url_;

    std::map<std::uint64_t, std::weak_ptr<WsSession>> sessions_;  // open sessions (io thread)
    bool stopping_ = false;                                       // io thread
    // Connections waiting for their request, the longest waiting first (io thread).
    std::map<std::uint64_t, std::weak_ptr<HttpConnection>> waiting_;
    std::uint64_t lastWaiting_ = 0;
    std::thread thread_;

    // Destroyed first of all, with the handlers still pending on it, whose connections and
    // sessions may then still reach the members above.
    net::io_context io_{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    tcp::acceptor acceptor_{io_};
    net::steady_timer pause_{io_};
};

namespace {

using Impl = WebSocketServer::Impl;

// One counted connection; the count drops when the connection object goes.
class ConnectionSlot {
public:
    explicit ConnectionSlot(Impl& server) : server_(&server) { server.connections.fetch_add(1); }
    ConnectionSlot(ConnectionSlot&& other) noexcept : server_(other.server_) {
        other.server_ = nullptr;
    }
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() { Release(); }

    // Counts the connection out before it goes: it was closed for another to take its place.
    void Release() {
        if (server_ != nullptr) server_->connections.fetch_sub(1);
        server_ = nullptr;
    }

private:
    Impl* server_;
};

// What the service holds of a session: its id and its queue of frames to send, which any thread
// fills and the io thread empties, one frame at a time. The frames queued and the one being
// written count in the server's console memory until written or dropped.
//
// While the session is open, the io context is alive: the server ends every session before it
// stops its loop, so a Send that finds the session open may post to it.
class SessionHandle final : public ConsoleSession {
public:
    SessionHandle(net::io_context::executor_type executor, std::size_t maxQueued,
                  std::shared_ptr<ConsoleMemory> memory)
        : id_(g_lastSession.fetch_add(1) + 1),
          executor_(executor),
          maxQueued_(maxQueued),
          memory_(std::move(memory)) {}
    ~SessionHandle() override { memory_->Give(queuedBytes_ + writingBytes_); }

    void Attach(std::weak_ptr<WsSession> session) { session_ = std::move(session); }

    std::uint64_t GetId() const override { return id_; }
    bool Send(std::string text) override;
    void Close() override;
    bool IsOpen() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return open_;
    }

    // --- io thread ---
    // Moves the next frame to `frame`, being written until Written. False when none.
    bool TakeNext(std::string& frame) {
        std::lock_guard<std::mutex> hold(mutex_);
        flushPosted_ = false;
        if (queue_.empty()) return false;
        frame = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= frame.size();
        writingBytes_ = frame.size();
        writing_ = true;
        return true;
    }
    // The frame taken last is written, or failed; the caller has let go of it.
    void Written() {
        std::lock_guard<std::mutex> hold(mutex_);
        writing_ = false;
        memory_->Give(writingBytes_);
        writingBytes_ = 0;
    }
    // No Send is accepted from now on; what is queued may still go out.
    void MarkClosed() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = false;
    }
    // Drops the queue; the frame being written, if any, counts until Written.
    void Discard() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = false;
        queue_.clear();
        memory_->Give(queuedBytes_);
        queuedBytes_ = 0;
        writing_ = false;
    }

private:
    const std::uint64_t id_;
    const net::io_context::executor_type executor_;
    const std::size_t maxQueued_;
    const std::shared_ptr<ConsoleMemory> memory_;
    std::weak_ptr<WsSession> session_;  // set before the service sees the handle

    mutable std::mutex mutex_;
    bool open_ = true;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;   // in queue_
    std::size_t writingBytes_ = 0;  // of the frame taken last, until Written
    bool writing_ = false;          // a frame taken from queue_ is being written
    bool flushPosted_ = false;      // a Flush is on its way, or the writer will look again
};

// One WebSocket session, from the upgrade on. Lives on the io thread, kept alive by its pending
// operations.
//
// Opened once the handshake succeeded: registered with the server, OnOpen, the events told. Ended
// (Finish) once, when the client goes, the service or the server closes it, or the client stops
// reading: OnClose, the events told, and the service's messages are no longer delivered. A
// graceful close drains the queue and sends a close frame; an abort drops the connection.
//
// Messages are read piece by piece into a buffer that grows (doubling, within the message limit)
// only as far as the console memory budget lets it. A message that does not fit, a binary one,
// and any read when there is no service or after the session's end is read into a small scrap
// buffer and dropped; the first three are answered with an error frame once whole.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(Impl& server, beast::tcp_stream&& stream, ConnectionSlot slot)
        : server_(server),
          memory_(server.Memory()),
          slot_(std::move(slot)),
          ws_(std::move(stream)) {}
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // A session ends before its last reference goes, unless an exception escaped one of its
    // handlers (the loop carries on): then it ends here, so that the service gets its OnClose,
    // the events hear of it, and its handle no longer posts to the loop. The server ends every
    // open session before its loop stops, so this is on the io thread, as Finish must be.
    ~WsSession() {
        memory_->Give(bufferBytes_);
        if (!opened_ || finished_) return;
        try {
            Finish();
        } catch (...) {
            // Thrown by a listener of published errors; the session is gone either way.
        }
        handle_->Discard();
    }

    void Accept(http::request<http::string_body> request) {
        request_ = std::move(request);
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(server_.Settings().GetMaxMessageSize());
        ws_.async_accept(request_,
                         beast::bind_front_handler(&WsSession::OnAccept, shared_from_this()));
    }

    void Flush() {
        if (writing_ || dead_ || handle_ == nullptr) return;
        if (!handle_->TakeNext(frame_)) {
            if (closing_ && !closeSent_) SendClose();
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(frame_),
                        beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
    }

    void CloseGracefully(websocket::close_code code) {
        if (closing_ || dead_) return;
        closing_ = true;
        closeCode_ = code;
        Finish();
        Flush();
    }

    void Abort() {
        Finish();
        if (handle_ != nullptr) handle_->Discard();
        if (dead_) return;
        dead_ = true;
        beast::get_lowest_layer(ws_).close();
    }

private:
    // Why the message being read is dropped rather than kept.
    enum class Drop { kNone, kUnwanted, kBudget };

    void OnAccept(error_code failed) {
        request_ = {};
        if (failed) return;  // Beast answered the bad upgrade; the connection just ends
        if (server_.Stopping()) {
            dead_ = true;
            beast::get_lowest_layer(ws_).close();
            return;
        }
        handle_ = std::make_shared<SessionHandle>(server_.Io().get_executor(),
                                                  server_.Settings().GetMaxQueuedBytes(), memory_);
        handle_->Attach(weak_from_this());
        service_ = server_.CurrentService();
        server_.AddSession(handle_->GetId(), shared_from_this());
        opened_ = true;
        // Calls hold their own reference: the service may replace itself meanwhile, which ends
        // this session and lets go of service_.
        bool fine = true;
        if (const std::shared_ptr<ConsoleService> service = service_) {
            fine = server_.Guarded("OnOpen", [&] { service->OnOpen(handle_); });
        }
        server_.TellConsole(true);
        toldAttached_ = true;
        if (!fine) CloseGracefully(websocket::close_code::internal_error);
        Read();
    }

    // Reads the next piece of the message under way (or of the next one). After the session's
    // end, messages are still read, and dropped, so that the client's close reply is seen.
    void Read() {
        if (drop_ == Drop::kNone && (finished_ || service_ == nullptr)) drop_ = Drop::kUnwanted;
        if (drop_ == Drop::kNone && buffer_.size() == buffer_.capacity() && !Grow()) {
            drop_ = Drop::kBudget;
        }
        if (drop_ != Drop::kNone) {
            ReleaseBuffer(0);
            ws_.async_read_some(net::buffer(scrap_),
                                beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
            return;
        }
        ws_.async_read_some(buffer_, buffer_.capacity() - buffer_.size(),
                            beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
    }

    // Makes room in the buffer, now full: doubles it (from kFirstReadBuffer), up to what the
    // message limit needs, or grows it by what is left of the budget, when that is at least a
    // quarter. False when it cannot grow.
    bool Grow() {
        const std::size_t size = buffer_.size();
        const std::size_t capacity = buffer_.capacity();
        std::size_t limit = server_.Settings().GetMaxMessageSize();
        if (limit == 0) limit = std::numeric_limits<std::size_t>::max();  // Beast: no limit
        // Past the limit, one byte more lets Beast see the frame that oversteps it, and close
        // the connection with 1009 as it should.
        std::size_t wanted =
            std::max(std::min(std::max(kFirstReadBuffer, 2 * capacity), limit), size + 1);
        const std::size_t needed = Counted(wanted) - bufferBytes_;
        if (needed > 0) {
            // Growing by less than a quarter would copy a large buffer too often.
            const std::size_t more = memory_->TakeUpTo(
                needed, std::min(needed, std::max(kFirstReadBuffer, capacity / 4)));
            if (more == 0) return false;
            bufferBytes_ += more;
            wanted = kFirstReadBuffer + bufferBytes_;
        }
        // With its maximum at the new capacity, the buffer grows to exactly that, and Beast's
        // reads never make it grow further.
        buffer_.max_size(wanted);
        buffer_.reserve(wanted);
        return true;
    }

    // What a buffer of `capacity` bytes counts in the console memory.
    static std::size_t Counted(std::size_t capacity) {
        return capacity > kFirstReadBuffer ? capacity - kFirstReadBuffer : 0;
    }

    // Drops the buffer's bytes and, when it is larger than `keep`, the buffer itself.
    void ReleaseBuffer(std::size_t keep) {
        buffer_.clear();
        if (buffer_.capacity() <= keep) return;
        buffer_ = beast::flat_buffer();
        memory_->Give(bufferBytes_);
        bufferBytes_ = 0;
    }

    void OnRead(error_code failed, std::size_t) {
        if (failed) {
            // Gone, refused a frame above the limit (Beast sent 1009), or timed out.
            Finish();
            if (!closeSent_ && !dead_) {
                dead_ = true;
                beast::get_lowest_layer(ws_).close();
            }
            return;
        }
        // A binary message is never kept: it is answered once whole.
        if (drop_ == Drop::kNone && !ws_.got_text()) drop_ = Drop::kUnwanted;
        if (!ws_.is_message_done()) {
            Read();
            return;
        }
        const Drop dropped = drop_;
        drop_ = Drop::kNone;
        if (!finished_) {
            if (!ws_.got_text()) {
                handle_->Send(kTextFramesOnly);
            } else if (dropped == Drop::kBudget) {
                handle_->Send(server_.BudgetSpent());
            } else if (service_ == nullptr) {
                handle_->Send(kNoService);
            } else {
                const std::string text = beast::buffers_to_string(buffer_.data());
                // Handed over: a large buffer goes before the service gets to work.
                ReleaseBuffer(kIdleReadBuffer);
                const std::shared_ptr<ConsoleService> service = service_;
                if (!server_.Guarded("OnText", [&] { service->OnText(handle_, text); })) {
                    CloseGracefully(websocket::close_code::internal_error);
                }
            }
        }
        ReleaseBuffer(kIdleReadBuffer);
        Read();
    }

    void OnWrite(error_code failed, std::size_t) {
        writing_ = false;
        std::string().swap(frame_);
        handle_->Written();
        if (failed) {
            Abort();
            return;
        }
        Flush();
    }

    void SendClose() {
        closeSent_ = true;
        ws_.async_close(closeCode_, [self = shared_from_this()](error_code failed) {
            if (failed && !self->dead_) {
                self->dead_ = true;
                beast::get_lowest_layer(self->ws_).close();
            }
        });
    }

    void Finish() {
        if (!opened_ || finished_) return;
        finished_ = true;
        handle_->MarkClosed();
        server_.RemoveSession(handle_->GetId());
        if (const std::shared_ptr<ConsoleService> service = std::move(service_)) {
            service_.reset();
            server_.Guarded("OnClose", [&] { service->OnClose(handle_); });
        }
        if (toldAttached_) server_.TellConsole(false);
    }

    Impl& server_;
    const std::shared_ptr<ConsoleMemory> memory_;
    ConnectionSlot slot_;
    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> request_;  // the upgrade, until accepted
    beast::flat_buffer buffer_;                 // the message being read
    std::size_t bufferBytes_ = 0;               // Counted(buffer_.capacity()), in memory_
    Drop drop_ = Drop::kNone;                   // the message being read is dropped, and why
    std::array<char, kScrapSize> scrap_;        // what a dropped message is read into
    std::shared_ptr<SessionHandle> handle_;
    std::shared_ptr<ConsoleService> service_;  // the one that got OnOpen, until OnClose
    std::string frame_;                        // being written
    websocket::close_code closeCode_ = websocket::close_code::normal;
    bool opened_ = false;
    bool finished_ = false;
    bool toldAttached_ = false;  // the events heard of the session's coming, so of its end too
    bool writing_ = false;
    bool closing_ = false;    // a graceful close is under way
    bool closeSent_ = false;  // its close frame went to the writer
    bool dead_ = false;       // the socket is closed
};

bool SessionHandle::Send(std::string text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!open_) return false;
    // The limit bounds what waits behind the frame being written (or the next to go, when none
    // is): a frame with nothing before it goes whatever its size, so that one large reply does
    // not cost a client that reads its session. It counts in the console memory all the same.
    const bool next = queue_.empty() || (!writing_ && queue_.size() == 1);
    std::size_t waiting = queuedBytes_ + text.size();
    if (!writing_ && !queue_.empty()) waiting -= queue_.front().size();
    if (next) {
        memory_->Take(text.size());
    } else if (waiting > maxQueued_ || !memory_->TryTake(text.size())) {
        // A client that does not read: it is dropped rather than buffered without end.
        open_ = false;
        net::post(executor_, [session = session_] {
            if (auto open = session.lock()) open->Abort();
        });
        return false;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!flushPosted_) {
        flushPosted_ = true;
        net::post(executor_, [session = session_] {
            if (auto open = session.lock()) open->Flush();
        });
    }
    return true;
}

void SessionHandle::Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!open_) return;
    open_ = false;
    net::post(executor_, [session = session_] {
        if (auto open = session.lock()) open->CloseGracefully(websocket::close_code::normal);
    });
}

// One HTTP connection: requests one after the other (keep-alive), each answered from the
// service's assets, until it is upgraded to a WebSocket session or closed.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(Impl& server, tcp::socket socket)
        : server_(server), slot_(server), stream_(std::move(socket)) {}
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection() { StopWaiting(); }

    // The header first, judged alone; a body only for a request let in.
    void Read() {
        const std::size_t limit = server_.Settings().GetMaxMessageSize();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min(kHeaderLimit, limit)));
        parser_->body_limit(std::min(kBodyLimit, limit));
        cookie_.clear();
        stream_.expires_after(kRequestTimeout);
        waitingKey_ = server_.StartWaiting(shared_from_this());
        http::async_read_header(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&HttpConnection::OnHeader, shared_from_this()));
    }

    // Closed to make way for a newer connection: counted out at once.
    void Evict() {
        waitingKey_ = 0;  // the server let go of it
        slot_.Release();
        stream_.close();
    }

private:
    void StopWaiting() {
        if (waitingKey_ != 0) server_.StopWaiting(waitingKey_);
        waitingKey_ = 0;
    }

    // False when the read failed: the connection is answered 413 or dropped.
    bool ReadWell(error_code failed) {
        if (failed == http::error::header_limit || failed == http::error::body_limit) {
            StopWaiting();
            Respond(http::status::payload_too_large, "request too large\n", 11, false);
            return false;
        }
        if (failed) {
            Drop();
            return false;
        }
        return true;
    }

    void OnHeader(error_code failed, std::size_t) {
        if (!ReadWell(failed)) return;
        const http::request_header<>& header = parser_->get();
        std::string why;
        if (const unsigned refusal = server_.Refusal(header, why, cookie_)) {
            StopWaiting();
            Respond(static_cast<http::status>(refusal), why + "\n", header.version(), false);
            return;
        }
        if (parser_->is_done()) {
            OnRequest();
            return;
        }
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpConnection::OnBody, shared_from_this()));
    }

    void OnBody(error_code failed, std::size_t) {
        if (ReadWell(failed)) OnRequest();
    }

    void OnRequest() {
        StopWaiting();
        http::request<http::string_body> request = parser_->release();
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        const bool head = request.method() == http::verb::head;

        const std::string_view target(request.target().data(), request.target().size());
        const std::string path(target.substr(0, target.find('?')));
        if (path == "/ws") {
            if (!websocket::is_upgrade(request)) {
                Respond(http::status::upgrade_required, "WebSocket only\n", version, false);
                return;
            }
            auto session =
                std::make_shared<WsSession>(server_, std::move(stream_), std::move(slot_));
            session->Accept(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && !head) {
            Respond(http::status::method_not_allowed, "method not allowed\n", version, keepAlive,
                    head);
            return;
        }
        std::shared_ptr<ConsoleService> service = server_.CurrentService();
        if (service == nullptr) {
            Respond(http::status::service_unavailable, "no console service\n", version, keepAlive,
                    head);
            return;
        }
        std::string type;
        std::string body;
        bool found = false;
        if (!server_.Guarded("FindAsset", [&] { found = service->FindAsset(path, type, body); })) {
            Respond(http::status::internal_server_error, "internal error\n", version, false, head);
            return;
        }
        service.reset();
        if (!found) {
            Respond(http::status::not_found, "not found\n", version, keepAlive, head);
            return;
        }
        Respond(http::status::ok, std::move(body), version, keepAlive, head, type);
    }

    void Respond(http::status status, std::string body, unsigned version, bool keepAlive,
                 bool head = false, const std::string& type = "text/plain; charset=utf-8") {
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        response->set(http::field::server, "Nimbo hypervisor");
        response->set(http::field::content_type, type);
        response->set("Content-Security-Policy", "default-src 'self'; connect-src 'self'");
        response->set("X-Content-Type-Options", "nosniff");
        response->set(http::field::cache_control, "no-store");
        if (status == http::status::unauthorized) {
            response->set(http::field::www_authenticate, "Bearer");
        }
        if (status == http::status::method_not_allowed)
            response->set(http::field::allow, "GET, HEAD");
        if (!cookie_.empty()) response->set(http::field::set_cookie, cookie_);
        response->keep_alive(keepAlive);
        response->body() = std::move(body);
        response->prepare_payload();
        if (head) response->body().clear();  // the length stays that of the body not sent
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](error_code failed, std::size_t) {
                              if (failed || !response->keep_alive()) {
                                  self->Drop();
                              } else {
                                  self->Read();
                              }
                          });
    }

    void Drop() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    Impl& server_;
    ConnectionSlot slot_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string cookie_;            // Set-Cookie of the answer to the request read, if any
    std::uint64_t waitingKey_ = 0;  // while the server counts it as waiting for its request
};

}  // namespace

// --- The server ----------------------------------------------------------------------------------

template <typename Call>
bool Impl::Guarded(const std::string& what, Call call) const {
    std::string thrown;
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        thrown = error.what();
    } catch (...) {
        thrown = "an unknown exception";
    }
    Publish("the console service's " + what + " threw <" + thrown + ">");
    return false;
}

bool Impl::AnyAddressHost(const std::string& host) const {
    // Bound to every address, the server is reached by any of the machine's addresses, which
    // cannot all be listed; a rebinding attack needs a name, so a literal address is safe.
    if (anyAddressPort_.empty() || host.size() <= anyAddressPort_.size() ||
        host.compare(host.size() - anyAddressPort_.size(), std::string::npos, anyAddressPort_) !=
            0) {
        return false;
    }
    std::string literal = host.substr(0, host.size() - anyAddressPort_.size());
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
        error_code failed;
        net::ip::make_address_v6(literal, failed);
        return !failed;
    }
    error_code failed;
    net::ip::make_address_v4(literal, failed);
    return !failed;
}

unsigned Impl::Refusal(const http::request_header<>& request, std::string& why,
                       std::string& cookie) const {
    // A page elsewhere may make the browser send requests here, under a name of its own that
    // resolves to this address: the Host must name this server.
    const auto host = request.find(http::field::host);
    std::string hostValue;
    if (host != request.end()) {
        hostValue = Lower(std::string_view(host->value().data(), host->value().size()));
        if (std::find(hosts_.begin(), hosts_.end(), hostValue) == hosts_.end() &&
            !AnyAddressHost(hostValue)) {
            why = "unknown host";
            return 403;
        }
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end()) {
        const std::string value =
            Lower(std::string_view(origin->value().data(), origin->value().size()));
        const bool own = host != request.end() && value == "http://" + hostValue;
        if (!own && std::find(origins_.begin(), origins_.end(), value) == origins_.end()) {
            why = "origin not allowed";
            return 403;
        }
    }
    const std::string& token = settings_.GetAccessToken();
    if (!token.empty()) {
        std::optional<std::string> given;
        const auto authorization = request.find(http::field::authorization);
        if (authorization != request.end()) {
            const std::string_view value(authorization->value().data(),
                                         authorization->value().size());
            if (value.size() > 7 && Lower(value.substr(0, 7)) == "bearer ") {
                given = std::string(value.substr(7));
            }
        }
        if (!given) {
            const std::string_view target(request.target().data(), request.target().size());
            const std::size_t question = target.find('?');
            if (question != std::string_view::npos) {
                given = QueryValue(target.substr(question + 1), "token");
            }
        }
        // The page's own requests (its script, its style) carry no token: the first answer
        // hands it back as a cookie, which they then carry. A token given otherwise comes first,
        // so that a stale cookie neither hides a wrong token nor outlives a right one.
        bool right = false;
        if (given) {
            right = SameSecret(token, *given);
            if (right) {
                cookie =
                    cookieName_ + "=" + CookieValue(token) + "; HttpOnly; SameSite=Strict; Path=/";
            }
        } else {
            for (const std::string& value : CookieValues(request, cookieName_)) {
                right = SameSecret(token, value) || right;
            }
        }
        if (!right) {
            why = "access token required";
            return 401;
        }
    }
    return 0;
}

void Impl::TellConsole(bool attached) {
    if (events_ == nullptr) return;
    if (attached) {
        events_->ConsoleAttached();
    } else {
        events_->ConsoleDetached();
    }
}

long Impl::Listen() {
    if (IsListening()) return S_FALSE;
    const std::string& address = settings_.GetAddress();
    const int requested = settings_.GetWebSocketPort();
    const std::string named = HostForm(address) + ":" + std::to_string(requested);
    if (requested < 0 || requested > 65535) {
        Publish("cannot listen on " + named + ": the port is out of range");
        return E_INVALIDARG;
    }
    if (!IsLoopback(address) && settings_.GetAccessToken().empty()) {
        Publish("cannot listen on " + named +
                " without an access token: the address is not loopback");
        return E_INVALIDARG;
    }

    error_code failed;
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(address, std::to_string(requested),
                                            tcp::resolver::numeric_service, failed);
    if (!failed && endpoints.empty()) failed = net::error::host_not_found;
    if (!failed) {
        for (const auto& entry : endpoints) {
            error_code ignored;
            acceptor_.close(ignored);
            failed = {};
            acceptor_.open(entry.endpoint().protocol(), failed);
            if (!failed) acceptor_.set_option(tcp::acceptor::reuse_address(true), failed);
            if (!failed) acceptor_.bind(entry.endpoint(), failed);
            if (!failed) acceptor_.listen(net::socket_base::max_listen_connections, failed);
            if (!failed) break;
        }
    }
    if (failed) {
        error_code ignored;
        acceptor_.close(ignored);
        Publish("cannot listen on " + named + ": " + failed.message());
        return E_FAIL;
    }
    const int port = acceptor_.local_endpoint(failed).port();
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"),
                                    std::string("[::1]"), Lower(HostForm(address))}) {
        hosts_.push_back(name + ":" + std::to_string(port));
        if (port == 80) hosts_.push_back(name);
    }
    error_code notAnAddress;
    if (net::ip::make_address(address, notAnAddress).is_unspecified() && !notAnAddress) {
        anyAddressPort_ = ":" + std::to_string(port);
    }
    cookieName_ = kTokenCookie + std::to_string(port);
    const std::string url = "http://" + HostForm(address) + ":" + std::to_string(port) + "/";

    work_.emplace(io_.get_executor());
    Accept();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        listening_ = true;
        port_ = port;
        url_ = url;
    }
    try {
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& error) {
                    Publish(std::string("the server's loop threw <") + error.what() + ">");
                }
            }
        });
    } catch (const std::system_error& error) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            listening_ = false;
            port_ = 0;
            url_.clear();
        }
        error_code ignored;
        acceptor_.close(ignored);
        Publish("cannot listen on " + named + ": no thread (" + error.what() + ")");
        return E_FAIL;
    }
    PrivateServices::Monitor("hypervisor", "console at " + url, 0);
    return S_OK;
}

void Impl::Accept() {
    acceptor_.async_accept([this](error_code failed, tcp::socket socket) {
        if (stopping_ || !acceptor_.is_open()) return;
        if (failed) {
            // Out of descriptors, say: try again shortly rather than spin.
            pause_.expires_after(kAcceptPause);
            pause_.async_wait([this](error_code cancelled) {
                if (!cancelled && !stopping_) Accept();
            });
            return;
        }
        if (connections.load() >= settings_.GetMaxConnections() && !EvictWaiting()) {
            // Every connection is a console, or a request being answered.
            error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<HttpConnection>(*this, std::move(socket))->Read();
        }
        Accept();
    });
}

bool Impl::EvictWaiting() {
    while (!waiting_.empty()) {
        const std::shared_ptr<HttpConnection> oldest = waiting_.begin()->second.lock();
        waiting_.erase(waiting_.begin());
        if (oldest != nullptr) {
            oldest->Evict();
            return true;
        }
    }
    return false;
}

void Impl::SetService(std::shared_ptr<ConsoleService> service) {
    if (io_.get_executor().running_in_this_thread()) {
        ReplaceService(std::move(service));
        return;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    if (!listening_) {
        // No session can be open: a swap is all; the old service goes outside the lock.
        service_.swap(service);
        hold.unlock();
        return;
    }
    std::promise<void> done;
    std::future<void> replaced = done.get_future();
    net::post(io_, [this, service = std::move(service), done = std::move(done)]() mutable {
        ReplaceService(std::move(service));
        done.set_value();
    });
    hold.unlock();
    // Ready also when the server stops first: the dropped task breaks the promise.
    replaced.wait();
}

void Impl::ReplaceService(std::shared_ptr<ConsoleService> service) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        service_.swap(service);
    }
    auto sessions = sessions_;
    for (const auto& entry : sessions) {
        if (auto session = entry.second.lock()) {
            session->CloseGracefully(websocket::close_code::going_away);
        }
    }
}

void Impl::Shutdown() {
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    auto sessions = sessions_;
    for (const auto& entry : sessions) {
        if (auto session = entry.second.lock()) session->Abort();
    }
    work_.reset();
    io_.stop();
}

Impl::~Impl() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        listening_ = false;
    }
    if (thread_.joinable()) {
        net::post(io_, [this] { Shutdown(); });
        thread_.join();
    }
}

// --- WebSocketServer -----------------------------------------------------------------------------

WebSocketServer::WebSocketServer(const Context& context, const HypervisorSettings& settings,
                                 std::unique_ptr<ConsoleEvents> events)
    : impl_(std::make_unique<Impl>(context, settings, std::move(events))) {}

WebSocketServer::~WebSocketServer() = default;

long WebSocketServer::Listen() { return impl_->Listen(); }

bool WebSocketServer::IsListening() const { return impl_->IsListening(); }

int WebSocketServer::GetPort() const { return impl_->GetPort(); }

std::string WebSocketServer::GetUrl() const { return impl_->GetUrl(); }

void WebSocketServer::SetService(std::shared_ptr<ConsoleService> service) {
    impl_->SetService(std::move(service));
}

std::size_t WebSocketServer::GetConsoleMemory() const { return impl_->Memory()->GetHeld(); }

std::size_t WebSocketServer::GetConsoleMemoryPeak() const { return impl_->Memory()->GetPeak(); }

std::unique_ptr<HypervisorServer> MakeHypervisorServer(const Context& context,
                                                       const HypervisorSettings& settings,
                                                       std::unique_ptr<ConsoleEvents> events) {
    return std::make_unique<WebSocketServer>(context, settings, std::move(events));
}

}  // namespace Nimbo

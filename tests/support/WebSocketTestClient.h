// A small synchronous HTTP and WebSocket client for tests of servers on this machine (the
// hypervisor's console), over Boost.Beast.
//
//   TarnTest::HttpReply page = TarnTest::HttpGet(port, "/");            // page.status, .body...
//   TarnTest::HttpRaw(port, "GET / HTTP/1.1\r\nHost: ...\r\n\r\n");      // the bytes as they are
//   TarnTest::WebSocketTestClient client;
//   ASSERT_TRUE(client.Connect(port));                                  // "/ws" by default
//   client.SendText(R"({"id":1,"op":"nodes"})");
//   client.SendTextPart(first, false); client.SendTextPart(rest, true);  // one message, 2 frames
//   std::optional<std::string> reply = client.ReceiveText();           // nullopt: closed/timeout
//
// Every call blocks for at most the client's timeout (20 s unless given), so a broken server
// fails a test instead of hanging it. Extra headers replace the default ones of the same name
// (Host is "127.0.0.1:<port>" unless given). One client is used from one thread at a time.
//
// Header-only, so that any test folder can include it from the tests/ root
// (#include "support/WebSocketTestClient.h"); this folder holds no .cpp and builds no program.
// The including test program compiles Beast: include it from one source file per folder.
#ifndef TESTS_SUPPORT_WEBSOCKETTESTCLIENT_H_
#define TESTS_SUPPORT_WEBSOCKETTESTCLIENT_H_

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TarnTest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An HTTP answer. status 0: no answer came (refused, closed, timed out), `error` says why.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // by lower-case name
    std::string body;
    std::string error;

    std::string Header(const std::string& lowerCaseName) const {
        auto found = headers.find(lowerCaseName);
        return found == headers.end() ? std::string() : found->second;
    }
};

namespace detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Runs one asynchronous operation on `io` to its end and returns its error: Beast's stream
// timeouts apply to asynchronous operations only.
template <typename Start>
boost::system::error_code RunOne(net::io_context& io, Start start) {
    boost::system::error_code result = net::error::would_block;
    start([&result](boost::system::error_code failed, auto&&...) { result = failed; });
    io.restart();
    io.run();
    return result;
}

inline void Throw(boost::system::error_code failed) {
    if (failed) throw boost::system::system_error(failed);
}

inline void Fill(HttpReply& reply, const http::response<http::string_body>& response) {
    reply.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        reply.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    }
    reply.body = response.body();
}

}  // namespace detail

namespace detail {

// Connects to `host`:`port`, lets `write` send the request on the stream, and reads one answer.
template <typename Write>
HttpReply Exchange(int port, const std::string& host, std::chrono::milliseconds timeout, bool head,
                   Write write) {
    HttpReply reply;
    try {
        net::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(timeout);
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(host, std::to_string(port));
        Throw(RunOne(io, [&](auto done) { stream.async_connect(endpoints, done); }));
        Throw(RunOne(io, [&](auto done) { write(stream, done); }));
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        parser.body_limit(64u << 20);
        Throw(RunOne(io, [&](auto done) { http::async_read(stream, buffer, parser, done); }));
        Fill(reply, parser.get());
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception& error) {
        reply.status = 0;
        reply.error = error.what();
    }
    return reply;
}

}  // namespace detail

// One request on a connection of its own to `host`:`port`.
inline HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                             const Headers& headers = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(20),
                             const std::string& host = "127.0.0.1") {
    namespace d = detail;
    d::http::request<d::http::string_body> request(d::http::string_to_verb(method), target, 11);
    request.set(d::http::field::host, host + ":" + std::to_string(port));
    for (const auto& header : headers) request.set(header.first, header.second);
    request.prepare_payload();
    return d::Exchange(port, host, timeout, method == "HEAD", [&](auto& stream, auto done) {
        d::http::async_write(stream, request, done);
    });
}

// Sends `bytes` as they are and reads one answer: for requests that the request type cannot
// make (several headers of one name, a body announced and never sent...).
inline HttpReply HttpRaw(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    namespace d = detail;
    return d::Exchange(port, "127.0.0.1", timeout, false, [&](auto& stream, auto done) {
        d::net::async_write(stream, d::net::buffer(bytes), done);
    });
}

inline HttpReply HttpGet(int port, const std::string& target, const Headers& headers = {}) {
    return HttpRequest(port, "GET", target, headers);
}

// A WebSocket client. Connect, then send and receive text frames; a failed Connect leaves the
// server's HTTP answer in HandshakeReply() (its status 401, 403... or 0 when the connection was
// closed without one).
class WebSocketTestClient {
public:
    explicit WebSocketTestClient(std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : timeout_(timeout), ws_(io_) {}
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    // Opens the TCP connection only: for tests that hold connections before upgrading them.
    bool Open(int port, const std::string& host = "127.0.0.1") {
        port_ = port;
        host_ = host;
        try {
            auto& stream = boost::beast::get_lowest_layer(ws_);
            stream.expires_after(timeout_);
            detail::tcp::resolver resolver(io_);
            const auto endpoints = resolver.resolve(host, std::to_string(port));
            detail::Throw(
                detail::RunOne(io_, [&](auto done) { stream.async_connect(endpoints, done); }));
            return true;
        } catch (const std::exception& error) {
            reason_ = error.what();
            return false;
        }
    }

    // Connects (unless Open did) and upgrades `target`; true once the session is open.
    bool Connect(int port, const std::string& target = "/ws", const Headers& headers = {}) {
        namespace d = detail;
        if (!connected_ && !Open(port)) return false;
        connected_ = true;
        try {
            auto& stream = boost::beast::get_lowest_layer(ws_);
            stream.expires_after(timeout_);
            ws_.set_option(d::beast::websocket::stream_base::decorator(
                [headers](d::beast::websocket::request_type& request) {
                    for (const auto& header : headers) request.set(header.first, header.second);
                }));
            ws_.read_message_max(64u << 20);
            const std::string host = host_ + ":" + std::to_string(port_);
            const auto failed = d::RunOne(
                io_, [&](auto done) { ws_.async_handshake(response_, host, target, done); });
            if (response_.result_int() != 0) d::Fill(handshake_, response_);
            d::Throw(failed);
            open_ = true;
            return true;
        } catch (const std::exception& error) {
            reason_ = error.what();
            return false;
        }
    }

    const HttpReply& HandshakeReply() const { return handshake_; }

    bool SendText(const std::string& text) { return Write(text, true); }
    bool SendBinary(const std::string& bytes) { return Write(bytes, false); }
    // One frame of a text message, its last when `last`: a message may come in several frames,
    // the first ones long before the last.
    bool SendTextPart(const std::string& bytes, bool last) {
        if (!open_) return false;
        try {
            boost::beast::get_lowest_layer(ws_).expires_after(timeout_);
            ws_.text(true);
            detail::Throw(detail::RunOne(io_, [&](auto done) {
                ws_.async_write_some(last, boost::asio::buffer(bytes), done);
            }));
            return true;
        } catch (const boost::system::system_error& error) {
            Closed(error);
            return false;
        }
    }

    // The next text frame; nullopt when the session closed (see CloseCode, ClosedReason) or when
    // nothing came within the timeout, which closes the connection ("timeout").
    std::optional<std::string> ReceiveText() {
        if (!open_) return std::nullopt;
        try {
            boost::beast::get_lowest_layer(ws_).expires_after(timeout_);
            detail::beast::flat_buffer buffer;
            detail::Throw(detail::RunOne(io_, [&](auto done) { ws_.async_read(buffer, done); }));
            return detail::beast::buffers_to_string(buffer.data());
        } catch (const boost::system::system_error& error) {
            Closed(error);
            return std::nullopt;
        }
    }

    // Reads until the server closes the session (true) or the timeout runs out (false),
    // dropping what arrives meanwhile.
    bool WaitForClose() {
        while (ReceiveText()) {
        }
        return closeCode_ != 0 || reason_ != "timeout";
    }

    // Closes the session with a close frame (normal closure), waiting for the server's reply.
    void Close() {
        if (!open_) return;
        try {
            boost::beast::get_lowest_layer(ws_).expires_after(timeout_);
            // Reads what is still on its way until the server's close reply.
            detail::Throw(detail::RunOne(io_, [&](auto done) {
                ws_.async_close(detail::beast::websocket::close_code::normal, done);
            }));
            open_ = false;
            reason_ = "closed";
        } catch (const boost::system::system_error& error) {
            Closed(error);
        }
    }

    // Drops the connection without a close frame, as a crashed client would.
    void Drop() {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        open_ = false;
        reason_ = "dropped";
    }

    bool IsOpen() const { return open_; }
    // The code of the server's close frame (1000 normal, 1009 too big...); 0 when none came.
    int CloseCode() const { return closeCode_; }
    // Why the session or the last attempt ended: "closed", "timeout", or the error's text.
    const std::string& ClosedReason() const { return reason_; }

private:
    bool Write(const std::string& bytes, bool text) {
        if (!open_) return false;
        try {
            boost::beast::get_lowest_layer(ws_).expires_after(timeout_);
            ws_.text(text);
            detail::Throw(detail::RunOne(
                io_, [&](auto done) { ws_.async_write(boost::asio::buffer(bytes), done); }));
            return true;
        } catch (const boost::system::system_error& error) {
            Closed(error);
            return false;
        }
    }

    void Closed(const boost::system::system_error& error) {
        open_ = false;
        // A close frame that came is kept even when the connection then ended badly (a server
        // may reset it right after its close frame).
        closeCode_ = static_cast<int>(ws_.reason().code);
        if (error.code() == detail::beast::websocket::error::closed) {
            reason_ = "closed";
        } else if (error.code() == detail::beast::error::timeout) {
            reason_ = "timeout";
        } else {
            reason_ = error.code().message();
        }
    }

    const std::chrono::milliseconds timeout_;
    detail::net::io_context io_;
    detail::beast::websocket::stream<detail::beast::tcp_stream> ws_;
    int port_ = 0;
    std::string host_ = "127.0.0.1";
    bool connected_ = false;
    bool open_ = false;
    int closeCode_ = 0;
    std::string reason_;
    detail::beast::websocket::response_type response_;
    HttpReply handshake_;
};

}  // namespace TarnTest

#endif  // TESTS_SUPPORT_WEBSOCKETTESTCLIENT_H_

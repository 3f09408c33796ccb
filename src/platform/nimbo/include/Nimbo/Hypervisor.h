// Nimbo::Hypervisor: the process's window for people and tools outside it.
//
// Started, a hypervisor makes itself known (Context::HasHypervisor() is true until it is
// destroyed). ListenOnWebSocket then serves HTTP and WebSocket on one port of its settings: the
// web console's static page on HTTP, and on WebSocket ("/ws") text frames that the process's
// ConsoleService answers (the library installs one; see docs/console.md for its protocol). The
// service also hands out the static files of the page.
//
// Trust: the default address is loopback, where no token is needed. Any other address needs an
// access token; every HTTP request and WebSocket upgrade must then carry it ("Authorization:
// Bearer <token>", a "token" query parameter, or the cookie "tarn_token_<port>" that the answer to
// either sets, for the page's own requests), compared in constant time. A request whose
// Origin is not the page's own (or one allowed by the settings) is refused, and so is a Host
// header naming another site, so that a web page elsewhere cannot drive the process through the
// user's browser. The Host must be a loopback name (127.0.0.1, localhost, [::1]) or the
// configured address, with the port listened on; bound to every address ("0.0.0.0", "::"), any
// literal address with that port is accepted too, as the machine's addresses cannot be listed
// and a rebinding page can only use a name. A request is judged on its header, before any body
// is read. Frames above the message limit close their connection, and so does a client whose
// unsent output outgrows the send limit. What the server holds for all consoles together (the
// messages it reads, the frames it queues) stays within one memory budget: a message it has no
// room for is refused with an error frame, and a client that does not read is disconnected when
// its output would outgrow what is left. A session's read buffer is released once a large message
// has been handed over. At the connection limit, a new connection takes the place of the one that
// has waited longest for its request; consoles never make way, and when every connection is one,
// new ones are refused at once. The process and its nodes go on serving through all of it.
//
// When a console attaches or detaches (a WebSocket session opens or closes), every running node of
// the hypervisor's context gets OnHypervisorConnect or OnHypervisorDisconnect, on the hypervisor's
// own thread: possibly while the node's OnBinary runs on the node's thread. Stopping a node waits
// for such a call in progress (unless the call itself stops it); stopped nodes are not called.
//
// A Hypervisor is used from one thread at a time, except SetConsoleService and the sessions'
// Send, which are safe from any thread. Its context must outlive it. Destroying it closes every
// session (their OnClose runs first) and stops the server; it must not be destroyed from a call
// into its service (the hypervisor's own thread).
#ifndef NIMBO_HYPERVISOR_H_
#define NIMBO_HYPERVISOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZelUnicodeString.h"

namespace Nimbo {

class Context;
class HypervisorServer;

// How Execute runs a named task. Callers often hold the policy as an int and cast it.
enum ExecutePolicy : int {
    kExecuteDefault = 0,  // as the task's own declaration says
    kExecuteAsync = 1,    // start it and return
    kExecuteWait = 2,     // return once it ended
};

// The port a hypervisor listens on unless told otherwise.
constexpr int kDefaultHypervisorPort = 7650;

class HypervisorSettings {
public:
    HypervisorSettings() = default;

    // The address ListenOnWebSocket binds: "127.0.0.1" by default; "::1", "localhost" and any
    // other address or host name are accepted. Anything not loopback needs an access token.
    HypervisorSettings& SetAddress(const std::string& address) {
        address_ = address;
        return *this;
    }
    const std::string& GetAddress() const { return address_; }

    // The port ListenOnWebSocket listens on; 0 lets the system choose (see Hypervisor::GetPort).
    HypervisorSettings& SetWebSocketPort(int port) {
        port_ = port;
        return *this;
    }
    int GetWebSocketPort() const { return port_; }

    // The token every request must carry; empty: none (allowed on loopback only).
    HypervisorSettings& SetAccessToken(const std::string& token) {
        token_ = token;
        return *this;
    }
    const std::string& GetAccessToken() const { return token_; }

    // One more origin ("http://host:port") whose pages may use the console, beyond the console's
    // own page.
    HypervisorSettings& AddAllowedOrigin(const std::string& origin) {
        origins_.push_back(origin);
        return *this;
    }
    const std::vector<std::string>& GetAllowedOrigins() const { return origins_; }

    // The largest WebSocket message accepted, in bytes. An HTTP request's header, and its body,
    // are held to 16 KiB, or to this when smaller.
    HypervisorSettings& SetMaxMessageSize(std::size_t bytes) {
        maxMessage_ = bytes;
        return *this;
    }
    std::size_t GetMaxMessageSize() const { return maxMessage_; }

    // The most bytes waiting to be sent to one client behind the frame being written, before it
    // is disconnected as one that does not read. A frame with nothing before it goes whatever its
    // size.
    HypervisorSettings& SetMaxQueuedBytes(std::size_t bytes) {
        maxQueued_ = bytes;
        return *this;
    }
    std::size_t GetMaxQueuedBytes() const { return maxQueued_; }

    // The most bytes the server holds for all its consoles together: the capacity of the read
    // buffers of the messages being read (beyond the first 4 KiB that every console has), and the
    // frames queued to be sent, the one being written included. A message that does not fit in what
    // is left is read to its end and dropped, the session staying open, and the client gets the
    // text frame {"id": null, "ok": false, "error": "message refused: the console memory budget
    // (<bytes> bytes, all consoles together) has no room for it"}. A frame queued behind others
    // that does not fit closes its session, as the send limit does; a frame with nothing before it
    // goes whatever its size, and counts. Read buffers grow as a message arrives, and one above
    // 64 KiB is released once its message has been handed to the service. 256 MiB by default.
    HypervisorSettings& SetConsoleMemoryBudget(std::size_t bytes) {
        consoleBudget_ = bytes;
        return *this;
    }
    std::size_t GetConsoleMemoryBudget() const { return consoleBudget_; }

    // The most connections (HTTP and WebSocket) served at once. At the limit, a new connection
    // closes the one that has waited longest for its request; when none waits (every connection
    // is a console, or a request being answered), the new one is closed at once.
    HypervisorSettings& SetMaxConnections(int connections) {
        maxConnections_ = connections;
        return *this;
    }
    int GetMaxConnections() const { return maxConnections_; }

private:
    std::string address_ = "127.0.0.1";
    int port_ = kDefaultHypervisorPort;
    std::string token_;
    std::vector<std::string> origins_;
    std::size_t maxMessage_ = 16u << 20;
    std::size_t maxQueued_ = 32u << 20;
    std::size_t consoleBudget_ = std::size_t{256} << 20;
    int maxConnections_ = 256;
};

// One attached console: a WebSocket session.
class ConsoleSession {
public:
    virtual ~ConsoleSession() = default;
    // Unique among the sessions of the process, never reused.
    virtual std::uint64_t GetId() const = 0;
    // Queues one text frame for the client and returns at once; frames go out in the order they
    // were queued. False when the session is closed (or just closed because its queue outgrew
    // the send limit). Safe from any thread.
    virtual bool Send(std::string text) = 0;
    // Closes the session; its OnClose follows on the hypervisor's thread. Safe from any thread.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
};

// What answers the consoles: the process's library installs one.
//
// Calls come on the hypervisor's thread, one at a time, and should return soon: long work goes
// elsewhere and answers through ConsoleSession::Send. OnClose comes once per opened session, also
// when the hypervisor is destroyed with sessions open.
class ConsoleService {
public:
    virtual ~ConsoleService() = default;
    virtual void OnOpen(const std::shared_ptr<ConsoleSession>& session) = 0;
    virtual void OnText(const std::shared_ptr<ConsoleSession>& session,
                        const std::string& text) = 0;
    virtual void OnClose(const std::shared_ptr<ConsoleSession>& session) = 0;
    // The static file served for an HTTP GET of `path` ("/" asks for the page itself): its
    // content type and bytes; false for a path it does not know (404).
    virtual bool FindAsset(const std::string& path, std::string& contentType,
                           std::string& body) = 0;
};

class Hypervisor {
public:
    explicit Hypervisor(const Context& context);
    Hypervisor(const Context& context, const HypervisorSettings& settings);
    ~Hypervisor();
    Hypervisor(const Hypervisor&) = delete;
    Hypervisor& operator=(const Hypervisor&) = delete;

    // S_OK on the first call, S_FALSE when already started.
    long Start();
    // Binds the settings' address and port and serves from a thread of its own. S_OK; S_FALSE
    // when already listening; E_FAIL when not started; E_INVALIDARG for a non-loopback address
    // without a token; E_FAIL when the address cannot be bound (the port is taken...), with a
    // published text naming the address, the port and the reason.
    long ListenOnWebSocket();
    // Running named tasks is not available: E_NOTIMPL.
    long Execute(const ZelUnicodeString& name, ExecutePolicy policy);

    // Installs the service that answers the consoles; null removes it (sessions then get an
    // error frame for every message). Replacing or removing waits until no call into the old
    // service runs, and closes the open sessions (close code 1001), their OnClose going to the
    // service that opened them, so that the old service may be destroyed after it returns. Safe
    // from any thread; called from a call of the service itself, the sessions' OnClose calls run
    // within it, before it returns.
    void SetConsoleService(std::shared_ptr<ConsoleService> service);

    // The port listened on (the chosen one when the settings said 0); 0 when not listening.
    int GetPort() const;
    // "http://<address>:<port>/", the page of the console; empty when not listening.
    std::string GetUrl() const;

    const HypervisorSettings& GetSettings() const { return settings_; }

private:
    const Context& context_;
    HypervisorSettings settings_;
    bool started_ = false;
    std::unique_ptr<HypervisorServer> server_;
};

}  // namespace Nimbo

#endif  // NIMBO_HYPERVISOR_H_

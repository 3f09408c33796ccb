// WebSocketServer: the HTTP and WebSocket server behind a Nimbo::Hypervisor, over Boost.Beast.
//
// It owns one io thread: everything that touches the network, and every call into the console
// service and into its ConsoleEvents, runs there, one at a time. Other threads reach it only by
// posting to that thread: SetService and the sessions' Send and Close. Boost.Beast stays inside
// WebSocketServer.cpp, so that one translation unit pays for compiling it.
//
// Memory: what it holds for its consoles (read buffers and queued frames, all sessions together)
// is counted against the settings' console memory budget (ConsoleMemory.h). A message that does
// not fit in what is left is read to its end and dropped, and the client gets an error frame; a
// frame queued behind others that does not fit closes its session, as the send limit does. A
// session's read buffer grows with the message it reads, and one above 64 KiB is released once
// its message has been handed over.
//
// Life: made idle with its settings; Listen binds and starts the thread; the destructor stops
// accepting, closes every session (each gets its OnClose, and the events their ConsoleDetached),
// stops the thread and joins it. It must not be destroyed on its own io thread (from a service
// call).
#ifndef NIMBO_WEBSERVER_WEBSOCKETSERVER_H_
#define NIMBO_WEBSERVER_WEBSOCKETSERVER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "HypervisorServer.h"

namespace Nimbo {

class WebSocketServer final : public HypervisorServer {
public:
    // `events`, when given, hears of every console attaching and detaching.
    WebSocketServer(const Context& context, const HypervisorSettings& settings,
                    std::unique_ptr<ConsoleEvents> events);
    ~WebSocketServer() override;

    long Listen() override;
    bool IsListening() const override;
    int GetPort() const override;
    std::string GetUrl() const override;
    void SetService(std::shared_ptr<ConsoleService> service) override;

    // The bytes held for the consoles now, and the most held at once so far.
    std::size_t GetConsoleMemory() const;
    std::size_t GetConsoleMemoryPeak() const;

    // The server's state and its connections, in WebSocketServer.cpp.
    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Nimbo

#endif  // NIMBO_WEBSERVER_WEBSOCKETSERVER_H_

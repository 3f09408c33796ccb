// HypervisorServer: the server behind a Nimbo::Hypervisor, as the kernel sees it, and the
// ConsoleEvents through which that server tells the kernel of consoles coming and going.
//
// The kernel owns these interfaces and makes its server with MakeHypervisorServer, which the
// server's own target defines (webserver/WebSocketServer.cpp: HTTP and WebSocket over
// Boost.Beast), so that the kernel compiles and links without knowing how the server is built.
//
// Life: made idle with its settings; Listen binds and starts serving from a thread of the
// server's own; destroying it stops accepting, closes every session (each gets its OnClose, and
// the events their ConsoleDetached) and stops that thread. It must not be destroyed on that thread
// (from a service call).
#ifndef NIMBO_SRC_HYPERVISORSERVER_H_
#define NIMBO_SRC_HYPERVISORSERVER_H_

#include <memory>
#include <string>

#include "Nimbo/Hypervisor.h"

namespace Nimbo {

class Context;

// What a server tells the kernel: a console attached (a WebSocket session opened) or detached.
// Called on the server's thread, one call at a time; each session attaches once and, later,
// detaches once.
class ConsoleEvents {
public:
    virtual ~ConsoleEvents() = default;
    virtual void ConsoleAttached() = 0;
    virtual void ConsoleDetached() = 0;
};

class HypervisorServer {
public:
    virtual ~HypervisorServer() = default;

    // Binds the settings' address and port and starts serving. S_OK; S_FALSE when already
    // listening; E_INVALIDARG for an address that is not loopback without a token, E_FAIL for one
    // that cannot be bound, both published.
    virtual long Listen() = 0;
    virtual bool IsListening() const = 0;
    // The port bound, 0 before Listen succeeded.
    virtual int GetPort() const = 0;
    // "http://<address>:<port>/", empty before Listen succeeded.
    virtual std::string GetUrl() const = 0;

    // Installs the service for the sessions opened from now on; the open ones are closed, their
    // OnClose going to the service they were opened with. From another thread, returns once that
    // is done and no call into the old service runs; from the server's thread (a service call),
    // at once.
    virtual void SetService(std::shared_ptr<ConsoleService> service) = 0;
};

// The server of a hypervisor of `context` (which must outlive it), idle until Listen; `events`
// hears of every console attaching and detaching.
std::unique_ptr<HypervisorServer> MakeHypervisorServer(const Context& context,
                                                       const HypervisorSettings& settings,
                                                       std::unique_ptr<ConsoleEvents> events);

}  // namespace Nimbo

#endif  // NIMBO_SRC_HYPERVISORSERVER_H_

// HypervisorServer: the HTTP and WebSocket server behind a Nimbo::Hypervisor.
//
// It owns one io thread: everything that touches the network, and every call into the console
// service and into the context's nodes (OnHypervisorConnect / OnHypervisorDisconnect), runs
// there, one at a time. Other threads reach it only by posting to that thread: SetService and the
// sessions' Send and Close. Boost.Beast stays inside HypervisorServer.cpp, so that one translation
// unit pays for compiling it.
//
// Life: made idle with its settings; Listen binds and starts the thread; the destructor stops
// accepting, closes every session (each gets its OnClose, and its nodes their
// OnHypervisorDisconnect), stops the thread and joins it. It must not be destroyed on its own io
// thread (from a service call).
#ifndef NIMBO_SRC_HYPERVISORSERVER_H_
#define NIMBO_SRC_HYPERVISORSERVER_H_

#include <memory>
#include <string>

#include "Nimbo/Hypervisor.h"

namespace Nimbo {

class Context;

class HypervisorServer {
public:
    HypervisorServer(const Context& context, const HypervisorSettings& settings);
    ~HypervisorServer();
    HypervisorServer(const HypervisorServer&) = delete;
    HypervisorServer& operator=(const HypervisorServer&) = delete;

    // Binds the settings' address and port and starts serving. S_OK; S_FALSE when already
    // listening; E_INVALIDARG for an address that is not loopback without a token, E_FAIL for one
    // that cannot be bound, both published.
    long Listen();
    bool IsListening() const;
    // The port bound, 0 before Listen succeeded.
    int GetPort() const;
    // "http://<address>:<port>/", empty before Listen succeeded.
    std::string GetUrl() const;

    // Installs the service for the sessions opened from now on; the open ones are closed, their
    // OnClose going to the service they were opened with. From another thread, returns once that
    // is done and no call into the old service runs; from the io thread (a service call), at once.
    void SetService(std::shared_ptr<ConsoleService> service);

    // The server's state and its connections, in HypervisorServer.cpp.
    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_HYPERVISORSERVER_H_

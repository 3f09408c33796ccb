// ConsoleNotifier: tells the running nodes of a context when consoles attach to its hypervisor
// and detach (Node::OnHypervisorConnect, OnHypervisorDisconnect), as the hypervisor's server
// reports them.
//
// A node hears of a console leaving only if it heard of it coming: one launched while consoles
// are attached is told of the next console, and of that one's leaving. What a node throws is
// published. Called on the server's thread, one call at a time; a node's call may run while its
// OnBinary runs on its own thread (NodeCore::Visit), and a node stopping waits for it.
#ifndef NIMBO_SRC_CONSOLENOTIFIER_H_
#define NIMBO_SRC_CONSOLENOTIFIER_H_

#include <map>
#include <memory>

#include "HypervisorServer.h"

namespace Nimbo {

class Context;
class NodeCore;

class ConsoleNotifier final : public ConsoleEvents {
public:
    explicit ConsoleNotifier(const Context& context) : context_(context) {}

    void ConsoleAttached() override { Tell(true); }
    void ConsoleDetached() override { Tell(false); }

private:
    void Tell(bool connected);

    const Context& context_;
    // Per node, the consoles it was told of and not yet told gone.
    std::map<std::weak_ptr<NodeCore>, int, std::owner_less<std::weak_ptr<NodeCore>>> told_;
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_CONSOLENOTIFIER_H_

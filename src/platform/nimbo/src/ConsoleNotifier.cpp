/*
 * Walks the context's local nodes each time a console attaches or detaches and calls the node's
 * hypervisor hook through NodeCore::Visit. Per node, told_ counts the attaches it heard, so that
 * detaches are matched to them. Entries are keyed by weak_ptr, so the map never keeps a node
 * alive.
 */
#include "ConsoleNotifier.h"

#include <exception>
#include <string>

#include "ContextImpl.h"
#include "Nimbo/Context.h"
#include "Nimbo/Node.h"
#include "Nimbo/PrivateServices.h"
#include "NodeCore.h"

namespace Nimbo {

void ConsoleNotifier::Tell(bool connected) {
    // Entries of destroyed nodes are dropped first, so told_ does not grow with nodes that come
    // and go.
    for (auto it = told_.begin(); it != told_.end();) {
        it = it->first.expired() ? told_.erase(it) : std::next(it);
    }
    context_.GetImpl().ForEachLocalNode([&](const std::shared_ptr<NodeCore>& core) {
        // A detach goes only to a node with a counted attach. Its count drops even when the node
        // has stopped meanwhile, and reaching 0 forgets the node.
        if (!connected) {
            const auto found = told_.find(core);
            if (found == told_.end()) return;
            if (--found->second == 0) told_.erase(found);
        }
        // Exceptions are caught inside the visit and published with the node and hook named, so
        // one throwing node does not keep the others from being told.
        const bool running = core->Visit([&](Node& node) {
            std::string thrown;
            try {
                if (connected) {
                    node.OnHypervisorConnect();
                } else {
                    node.OnHypervisorDisconnect();
                }
                return;
            } catch (const std::exception& error) {
                thrown = error.what();
            } catch (...) {
                thrown = "an unknown exception";
            }
            PrivateServices::PublishError(
                context_,
                std::string("Nimbo::Node::") +
                    (connected ? "OnHypervisorConnect" : "OnHypervisorDisconnect") +
                    "() of node <" + core->GetName().str() + "> threw <" + thrown + ">",
                "Nimbo::Hypervisor");
        });
        // Only a node that Visit reports as reached counts the attach, so a node that stopped
        // before being told is never told of the detach.
        if (connected && running) ++told_[core];
    });
}

}  // namespace Nimbo

// HostedNodes: what the library's getNodes learns of the nodes that the hosting layer, above this
// one, made: their pools and their live calls. The hosting layer installs the hook while the
// library loads; without it, getNodes knows the nodes from the kernel alone.
#ifndef TARN_SRC_DECLARATIONS_HOSTEDNODES_H_
#define TARN_SRC_DECLARATIONS_HOSTEDNODES_H_

#include <cstddef>
#include <vector>

#include "Nimbo/NodeId.h"
#include "ZelUnicodeString.h"

namespace Tarn {

class Node;

// One node made through a pool of the Commands that owns the node asked.
struct HostedNode {
    Nimbo::NodeId id;  // its kernel node
    ZelUnicodeString pool;
    std::size_t instances = 0;  // its live calls
};

// The nodes of the Commands that owns `node`; called on the serving node's thread, with no lock
// of the library held.
using HostedNodesHook = std::vector<HostedNode> (*)(Node& node);

// Installs `hook` from now on; null removes it.
void InstallHostedNodesHook(HostedNodesHook hook);
// What the installed hook says of `node`'s Commands; nothing without a hook.
std::vector<HostedNode> HostedNodesOf(Node& node);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_HOSTEDNODES_H_

// HostedNodes: what the library's getNodes and getStatistics learn of the nodes that the hosting
// layer, above this one, made: their pools, their live calls and what they counted of the calls
// they served. The hosting layer installs the hooks while the library loads; without them,
// getNodes knows the nodes from the kernel alone and getStatistics knows no rows.
#ifndef TARN_SRC_DECLARATIONS_HOSTEDNODES_H_
#define TARN_SRC_DECLARATIONS_HOSTEDNODES_H_

#include <cstddef>
#include <vector>

#include "Nimbo/NodeId.h"
#include "ZelUnicodeString.h"
#include "protocol/Statistics.h"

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

// What one node of the process counted of the calls it served, with its state when copied out.
struct NodeStatistics {
    ZelUnicodeString pool;
    ZelUnicodeString node;
    // The node's id as Nimbo::NodeId::ToString writes it; "" once the node is cut off.
    ZelUnicodeString id;
    std::size_t queuedMessages = 0;
    std::size_t liveInstances = 0;
    // Per command version, the unknown calls' row first (Statistics::Snapshot).
    std::vector<CommandStatistics> commands;
};

// The statistics of every node of the Commands that owns `node`, in the order the nodes were
// made; called on the serving node's thread, with no lock of the library held.
using HostedStatisticsHook = std::vector<NodeStatistics> (*)(Node& node);

void InstallHostedStatisticsHook(HostedStatisticsHook hook);
std::vector<NodeStatistics> HostedStatisticsOf(Node& node);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_HOSTEDNODES_H_

// HostedNodes: what the library's getNodes and getStatistics learn of the nodes that the hosting
// layer, above this one, made: their pools, their live calls and what they counted of the calls
// they served. The hosting layer installs the hooks while the library loads; without them,
// getNodes knows the nodes from the kernel alone and getStatistics knows no rows.
#ifndef TARN_SRC_DECLARATIONS_HOSTEDNODES_H_
#define TARN_SRC_DECLARATIONS_HOSTEDNODES_H_

#include <array>
#include <cstddef>
#include <cstdint>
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

// A latency histogram as getStatistics answers it: the count of each bucket (not cumulative), the
// last one above every bound, and the sum of the durations in seconds.
struct HostedHistogram {
    std::vector<unsigned long long> counts;
    double sum = 0;
};

// What one node of the process counted of the calls to one command version (TarnCommandStatistics).
struct HostedStatisticsRow {
    ZelUnicodeString node;  // its id as the process prints it
    ZelUnicodeString name;
    ZelUnicodeString pool;
    ZelUnicodeString command;  // "" with version 0: the calls of unknown commands
    int version = 0;
    std::uint64_t started = 0;
    std::array<std::uint64_t, 7> ended{};  // by Tarn::CallStatus
    std::uint64_t inFlight = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesAnswered = 0;
    std::vector<double> bounds;  // the buckets' upper bounds, seconds, ascending
    HostedHistogram calls;
    std::array<HostedHistogram, 3> phases;  // begin, send, end
    double p50 = 0, p90 = 0, p99 = 0;
};

// The rows of every node of the Commands that owns `node`, node by node in the order they were
// made; called on the serving node's thread, with no lock of the library held.
using HostedStatisticsHook = std::vector<HostedStatisticsRow> (*)(Node& node);

void InstallHostedStatisticsHook(HostedStatisticsHook hook);
std::vector<HostedStatisticsRow> HostedStatisticsOf(Node& node);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_HOSTEDNODES_H_

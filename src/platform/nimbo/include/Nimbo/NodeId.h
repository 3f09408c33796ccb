// Nimbo::NodeId: the address of one launched node.
//
// A NodeId is a value: it may be copied, compared and kept after its node stopped or was
// destroyed, and then simply reports the node as gone. Ids are unique in the process and ordered
// by the creation of their nodes. A default NodeId addresses nothing, and orders first. Reading one
// NodeId from several threads at once is safe; assigning it while another thread reads it is not.
#ifndef NIMBO_NODEID_H_
#define NIMBO_NODEID_H_

#include <cstddef>
#include <memory>
#include <string>

#include "ZelUnicodeString.h"

namespace Nimbo {

class NodeCore;

class NodeId {
public:
    NodeId();
    NodeId(const NodeId& other);
    NodeId& operator=(const NodeId& other);
    ~NodeId();

    // Non-zero while the node runs; 0 for a default id and for a node that stopped.
    long GetStatus() const;
    // The name the node was made with; empty for a default id.
    ZelUnicodeString GetName() const;
    // A printable id, the same for every copy and for the node's whole life, and unique in the
    // process: a node of this process prints as a decimal number ("42"); the proxy of a node of
    // another process as that process's id in 16 hex digits, a dot and the node's number there
    // ("9f3c61e2a07b5d14.7"). A default id prints "0".
    std::string ToString() const;
    // The messages queued for the node and not yet delivered; 0 for a default id and for a node
    // that stopped. For a node of another process, the count it last reported.
    std::size_t GetQueuedMessages() const;

    bool operator==(const NodeId& other) const;
    bool operator!=(const NodeId& other) const { return !(*this == other); }
    bool operator<(const NodeId& other) const;

private:
    friend class NodeInternal;
    explicit NodeId(std::shared_ptr<NodeCore> core);

    std::shared_ptr<NodeCore> core_;
};

}  // namespace Nimbo

#endif  // NIMBO_NODEID_H_

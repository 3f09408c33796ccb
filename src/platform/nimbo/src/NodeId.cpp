#include "Nimbo/NodeId.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "NodeCore.h"

namespace Nimbo {

NodeId::NodeId() = default;
NodeId::NodeId(const NodeId& other) = default;
NodeId& NodeId::operator=(const NodeId& other) = default;
NodeId::~NodeId() = default;
NodeId::NodeId(std::shared_ptr<NodeCore> core) : core_(std::move(core)) {}

long NodeId::GetStatus() const { return core_ != nullptr && core_->IsRunning() ? 1 : 0; }

ZelUnicodeString NodeId::GetName() const { return core_ ? core_->GetName() : ZelUnicodeString(); }

std::string NodeId::ToString() const {
    if (core_ == nullptr) return "0";
    char text[48];
    if (core_->IsRemote()) {
        std::snprintf(text, sizeof text, "%016" PRIx64 ".%" PRIu64, core_->GetRemoteProcess(),
                      core_->GetRemoteSerial());
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64, core_->GetSerial());
    }
    return text;
}

std::size_t NodeId::GetQueuedMessages() const {
    return core_ != nullptr && core_->IsRunning() ? core_->QueuedCount() : 0;
}

bool NodeId::operator==(const NodeId& other) const {
    return (core_ ? core_->GetSerial() : 0) == (other.core_ ? other.core_->GetSerial() : 0);
}

bool NodeId::operator<(const NodeId& other) const {
    return (core_ ? core_->GetSerial() : 0) < (other.core_ ? other.core_->GetSerial() : 0);
}

}  // namespace Nimbo

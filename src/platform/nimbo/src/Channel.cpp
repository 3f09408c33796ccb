/*
 * Implements Channel, the pair of node cores handed to OnBinary with each message: local_ is the
 * receiving node's side and remote_ the sender's. Answers go back by queueing on remote_ with
 * local_ as sender. A default channel, with both cores null, fails to answer and reports a default
 * id.
 */
#include "Nimbo/Channel.h"

#include <utility>

#include "Nimbo/ResultCodes.h"
#include "NodeCore.h"
#include "NodeInternal.h"

namespace Nimbo {

Channel::Channel() = default;
Channel::Channel(const Channel& other) = default;
Channel& Channel::operator=(const Channel& other) = default;
Channel::~Channel() = default;

Channel::Channel(std::shared_ptr<NodeCore> local, std::shared_ptr<NodeCore> remote)
    : local_(std::move(local)), remote_(std::move(remote)) {}

// The answer is queued on the sender as an ordinary message from this side; a channel whose
// receiving node has stopped cannot answer.
long Channel::AnswerBinary(const Binary& message) {
    if (local_ == nullptr || remote_ == nullptr || !local_->IsRunning()) return E_FAIL;
    return remote_->Enqueue(message, local_, nullptr);
}

// The id is built as (sender serial, receiver serial); a default channel gives a default
// ChannelId.
ChannelId Channel::GetId() const {
    if (local_ == nullptr || remote_ == nullptr) return ChannelId();
    return ChannelId(remote_->GetSerial(), local_->GetSerial());
}

// Serials are compared, not pointers, so any copy of the sender's NodeId matches; a default
// NodeId, which has no core, matches nothing.
bool Channel::IsFrom(const NodeId& node) const {
    const std::shared_ptr<NodeCore>& sender = NodeInternal::Core(node);
    return remote_ != nullptr && sender != nullptr && remote_->GetSerial() == sender->GetSerial();
}

bool Channel::IsSenderRunning() const { return remote_ != nullptr && remote_->IsRunning(); }

}  // namespace Nimbo

/*
 * Channel is a value handle that owns one ChannelImpl. Copying clones the impl, assignment copies
 * into the existing impl, and equality and ordering compare only the kernel channel. Each answer
 * is encoded with the channel's reply identity, sent over the kernel channel and counted in the
 * statistics row when one is set.
 */
#include "Tarn/Channel.h"

#include "Nimbo/ResultCodes.h"
#include "Tarn/Message.h"
#include "protocol/ChannelImpl.h"
#include "protocol/Statistics.h"

namespace Tarn {

Channel::Channel(ChannelImpl* impl) : impl_(impl) {}

Channel::Channel(const Channel& other) : impl_(new ChannelImpl(*other.impl_)) {}

Channel& Channel::operator=(const Channel& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

Channel::~Channel() { delete impl_; }

bool Channel::operator==(const Channel& other) const {
    return impl_->kernel == other.impl_->kernel;
}

bool Channel::operator!=(const Channel& other) const {
    return impl_->kernel != other.impl_->kernel;
}

bool Channel::operator<(const Channel& other) const { return impl_->kernel < other.impl_->kernel; }

namespace {

long Send(ChannelImpl& impl, const Nimbo::Binary& bytes) {
    const long sent = impl.kernel.AnswerBinary(bytes);
    // Only answers the kernel accepted are counted, by their encoded size in bytes.
    if (sent >= 0 && impl.statistics != nullptr) impl.statistics->Answered(bytes.GetSize());
    return sent;
}

}  // namespace

long Channel::Answer(const Parameters& p) {
    // Without types or a reply identity there is nothing to encode the answer with, so nothing is
    // sent.
    if (impl_->types == nullptr || !impl_->identity) return E_FAIL;
    return Send(*impl_, Protocol::EncodeAnswer(*impl_->identity, p));
}

long Channel::Answer(const Message& m) {
    if (impl_->types == nullptr || !impl_->identity) return E_FAIL;
    Nimbo::Binary bytes;
    // A failed encoding also sends nothing, and the kernel channel is never used for it.
    if (Protocol::EncodeAnswer(*impl_->identity, m, bytes) < 0) return E_FAIL;
    return Send(*impl_, bytes);
}

}  // namespace Tarn

// ChannelImpl: the kernel channel of a request and the identity its answers carry.
#ifndef TARN_SRC_PROTOCOL_CHANNELIMPL_H_
#define TARN_SRC_PROTOCOL_CHANNELIMPL_H_

#include <memory>

#include "Nimbo/Channel.h"
#include "Tarn/Channel.h"
#include "protocol/ProtocolCodec.h"

namespace Tarn {

class StatisticsRow;
class TypesImpl;

class ChannelImpl {
public:
    ChannelImpl(const Nimbo::Channel& kernel,
                std::shared_ptr<const Protocol::ReplyIdentity> identity, const TypesImpl* types)
        : kernel(kernel), identity(std::move(identity)), types(types) {}

    Nimbo::Channel kernel;
    std::shared_ptr<const Protocol::ReplyIdentity> identity;
    const TypesImpl* types;
    // The row that counts the answers, when the call is counted.
    std::shared_ptr<StatisticsRow> statistics;
};

class ChannelInternal {
public:
    static Channel Make(const Nimbo::Channel& kernel,
                        std::shared_ptr<const Protocol::ReplyIdentity> identity,
                        const TypesImpl& types) {
        return Channel(new ChannelImpl(kernel, std::move(identity), &types));
    }
    static ChannelImpl& Impl(const Channel& channel) { return *channel.impl_; }
};

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_CHANNELIMPL_H_

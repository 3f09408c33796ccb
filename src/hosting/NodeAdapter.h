// NodeAdapter: the kernel node of a Tarn::Node. The kernel calls OnBinary with every message; the
// adapter passes it to the node's endpoint while bound, and drops it once teardown has cut it off.
#ifndef TARN_SRC_HOSTING_NODEADAPTER_H_
#define TARN_SRC_HOSTING_NODEADAPTER_H_

#include <atomic>

#include "Nimbo/CallbackNode.h"
#include "Nimbo/Node.h"
#include "protocol/Endpoint.h"

namespace Tarn {

template <typename Base>
class NodeAdapter : public Base {
public:
    explicit NodeAdapter(const ZelUnicodeString& name) : Base(name) { Base::AllowWebAccess(); }
    NodeAdapter(const ZelUnicodeString& name, const Nimbo::NodeSettings& settings)
        : Base(name, settings) {
        Base::AllowWebAccess();
    }

    long OnBinary(const Nimbo::Binary& message, Nimbo::Channel& channel) override {
        Endpoint* endpoint = endpoint_.load(std::memory_order_acquire);
        if (endpoint != nullptr) endpoint->OnIncoming(message, channel);
        return 0;
    }

    void Bind(Endpoint* endpoint) { endpoint_.store(endpoint, std::memory_order_release); }

private:
    std::atomic<Endpoint*> endpoint_{nullptr};
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_NODEADAPTER_H_

// CommandCallKey: which command, which version, which call. The name and version select the
// command's declaration in its pool; the guid (with the channel the call came on) selects the
// live instance.
#ifndef TARN_SRC_DECLARATIONS_COMMANDCALLKEY_H_
#define TARN_SRC_DECLARATIONS_COMMANDCALLKEY_H_

#include <utility>

#include "Nimbo/Channel.h"
#include "Tarn/CommandGuid.h"
#include "ZelUnicodeString.h"

namespace Tarn {

struct CommandCallKey {
    ZelUnicodeString name;
    int version = 0;
    Details::CommandGuid guid;

    bool operator==(const CommandCallKey& other) const {
        return name == other.name && version == other.version && guid == other.guid;
    }
};

// A live instance's key in a table of instances: its channel, then its guid (the order of
// CommandGuid). Tables ordered by InstanceOrder are looked up through an InstanceView of a guid,
// which copies nothing.
using InstanceKey = std::pair<Nimbo::ChannelId, ZelUnicodeString>;
using InstanceView = std::pair<const Nimbo::ChannelId&, const ZelUnicodeString&>;
struct InstanceOrder {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    }
};
inline InstanceKey KeyOf(const Details::CommandGuid& guid) {
    return InstanceKey(guid.GetChannelId(), guid.GetGuid());
}
inline InstanceView ViewOf(const Details::CommandGuid& guid) {
    return InstanceView(guid.GetChannelId(), guid.GetGuid());
}

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_COMMANDCALLKEY_H_

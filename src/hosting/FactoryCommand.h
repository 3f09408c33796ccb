// FactoryCommand: serves in-process a command written for a module: one CommandInterface per call,
// made by a factory and released with delete.
//
// The pool that registered it makes each call's instance with Make and, knowing the instance, calls
// its callbacks directly; the InProcessCommand operations serve any other caller by guid.
#ifndef TARN_SRC_HOSTING_FACTORYCOMMAND_H_
#define TARN_SRC_HOSTING_FACTORYCOMMAND_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Nimbo/Channel.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/InProcessCommand.h"

namespace Tarn {

class FactoryCommand : public InProcessCommand {
public:
    explicit FactoryCommand(std::function<CommandInterface*(Node&)> factory)
        : factory_(std::move(factory)) {}

    // create(), handing back the instance made or the one that exists (null on failure).
    long Make(const Details::CommandGuid& guid, Node& node, CommandInterface*& instance);

    long create(const Details::CommandGuid& guid, Node& node) override;
    long destroy(const Details::CommandGuid& guid) override;
    long command(const Details::CommandGuid& guid, Commands& commands, Parameters& parameters,
                 Channel& channel) override;
    long begin(const Details::CommandGuid& guid, Parameters& parameters, Channel& channel) override;
    long end(const Details::CommandGuid& guid, Parameters& parameters, Channel& channel) override;
    long disconnect(const Details::CommandGuid& guid) override;

private:
    // An instance's key: its channel, then its guid (the order of CommandGuid); looked up through a
    // view of a CommandGuid, which copies nothing.
    using Key = std::pair<Nimbo::ChannelId, ZelUnicodeString>;
    using View = std::pair<const Nimbo::ChannelId&, const ZelUnicodeString&>;
    struct Order {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return a.first != b.first ? a.first < b.first : a.second < b.second;
        }
    };
    static View ViewOf(const Details::CommandGuid& guid) {
        return View(guid.GetChannelId(), guid.GetGuid());
    }

    // The instance of a call, or null. Calls of one guid come from one node's delivery thread,
    // so the instance is used without the lock, which only guards the table.
    CommandInterface* Find(const Details::CommandGuid& guid);

    std::function<CommandInterface*(Node&)> factory_;
    std::mutex lock_;
    std::map<Key, std::unique_ptr<CommandInterface>, Order> instances_;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_FACTORYCOMMAND_H_

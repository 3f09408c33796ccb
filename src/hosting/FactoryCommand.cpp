/*
 * Keeps one factory-made CommandInterface per call guid in a mutex-guarded map. Make or create
 * adds it, destroy removes and deletes it, and the guid-addressed callbacks look it up and call
 * it. The lock covers only map lookups and changes: the factory, the destructor and the callbacks
 * run outside it.
 */
#include "hosting/FactoryCommand.h"

#include "Nimbo/ResultCodes.h"

namespace Tarn {

// Returns S_FALSE with the existing instance when the guid already has one, and S_OK with the new
// one. It returns E_FAIL with null when the factory is empty or returns null.
long FactoryCommand::Make(const Details::CommandGuid& guid, Node& node,
                          CommandInterface*& instance) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = instances_.find(ViewOf(guid));
        if (found != instances_.end()) {
            instance = found->second.get();
            return S_FALSE;
        }
    }
    instance = nullptr;
    // The factory runs unlocked, so two first calls for one guid can both make an instance; the
    // emplace below decides which one is kept.
    std::unique_ptr<CommandInterface> made(factory_ ? factory_(node) : nullptr);
    if (!made) return E_FAIL;
    std::lock_guard<std::mutex> hold(lock_);
    // The entry is inserted with null and filled only when it is new, so `made` still owns the
    // instance that loses.
    auto placed = instances_.emplace(KeyOf(guid), nullptr);
    // Made meanwhile for the same guid: that one stays, this one goes once the lock is released.
    instance = placed.second ? made.get() : placed.first->second.get();
    if (!placed.second) return S_FALSE;
    placed.first->second = std::move(made);
    return S_OK;
}

// The instance pointer is discarded; only the result code is passed on.
long FactoryCommand::create(const Details::CommandGuid& guid, Node& node) {
    CommandInterface* instance = nullptr;
    return Make(guid, node, instance);
}

long FactoryCommand::destroy(const Details::CommandGuid& guid) {
    std::unique_ptr<CommandInterface> instance;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = instances_.find(ViewOf(guid));
        // An unknown guid, such as one destroyed twice, gives E_FAIL.
        if (found == instances_.end()) return E_FAIL;
        instance = std::move(found->second);
        instances_.erase(found);
    }
    // The destructor is user code: run it outside the lock.
    instance.reset();
    return S_OK;
}

CommandInterface* FactoryCommand::Find(const Details::CommandGuid& guid) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = instances_.find(ViewOf(guid));
    return found != instances_.end() ? found->second.get() : nullptr;
}

long FactoryCommand::command(const Details::CommandGuid& guid, Commands&, Parameters& parameters,
                             Channel& channel) {
    CommandInterface* instance = Find(guid);
    return instance != nullptr ? instance->OnCommand(parameters, channel) : E_FAIL;
}

long FactoryCommand::begin(const Details::CommandGuid& guid, Parameters& parameters,
                           Channel& channel) {
    CommandInterface* instance = Find(guid);
    return instance != nullptr ? instance->OnBegin(parameters, channel) : E_FAIL;
}

long FactoryCommand::end(const Details::CommandGuid& guid, Parameters& parameters,
                         Channel& channel) {
    CommandInterface* instance = Find(guid);
    return instance != nullptr ? instance->OnEnd(parameters, channel) : E_FAIL;
}

long FactoryCommand::disconnect(const Details::CommandGuid& guid) {
    CommandInterface* instance = Find(guid);
    return instance != nullptr ? instance->OnDisconnect() : E_FAIL;
}

}  // namespace Tarn

// CommandsImpl: the state behind a Tarn::Commands. Its pools and nodes are guarded by one lock, so
// pools and nodes may be created from several threads; they are only destroyed at teardown.
#ifndef TARN_SRC_HOSTING_COMMANDSIMPL_H_
#define TARN_SRC_HOSTING_COMMANDSIMPL_H_

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Nimbo/Context.h"
#include "Nimbo/Hypervisor.h"
#include "Nimbo/NodesLauncher.h"
#include "Tarn/Commands.h"
#include "Tarn/Response.h"
#include "Tarn/Types.h"
#include "protocol/Statistics.h"

namespace Tarn {

class CommandDeclaration;
class Node;
class Pool;
class PoolCommands;

// What answers the consoles of a started hypervisor. The console layer, above this one, installs
// the function that makes it (SetConsoleMaker); without one, the hypervisor serves no console.
class HostedConsole : public Nimbo::ConsoleService {
public:
    // Ends the service's work on the Commands (open calls, subscriptions, threads); called once
    // the hypervisor no longer calls in, before the Commands is taken apart.
    virtual void Shutdown() = 0;
};

// What one node of the process counted of the calls it served, with its state when copied out.
struct NodeStatistics {
    ZelUnicodeString pool;
    ZelUnicodeString node;
    // The node's id as Nimbo::NodeId::ToString writes it; "" once the node is cut off.
    ZelUnicodeString id;
    std::size_t queuedMessages = 0;
    std::size_t liveInstances = 0;
    // Per command version, the unknown calls' row first (Statistics::Snapshot).
    std::vector<CommandStatistics> commands;
};

class CommandsImpl {
public:
    using ConsoleMaker = std::shared_ptr<HostedConsole> (*)(CommandsImpl& commands);
    // Installs the maker of every hypervisor's console service from now on; null removes it.
    static void SetConsoleMaker(ConsoleMaker maker);

    // Borrows `context` when given, else creates one.
    explicit CommandsImpl(const Nimbo::Context* context);
    ~CommandsImpl();
    CommandsImpl(const CommandsImpl&) = delete;
    CommandsImpl& operator=(const CommandsImpl&) = delete;

    // The pool of `name`, made on first use; a new pool reads the commands deployed for it.
    Pool& GetPool(const ZelUnicodeString& name);
    // The commands deployed for `name` as read by GetPool, or null.
    PoolCommands* FindDeployed(const ZelUnicodeString& name) const;
    // The library's declaration of a command that every node serves, or null.
    const CommandDeclaration* FindEveryNodeCommand(const ZelUnicodeString& name, int version);
    // Launches the kernel node of `node`; on success the Commands owns `node` from now on.
    // Fails once teardown has begun.
    bool LaunchNode(Node* node, Nimbo::Node& kernel);
    bool LaunchNode(Node* node, Nimbo::CallbackNode& kernel);
    const Nimbo::Context& GetContext() const { return *context_; }
    Types& GetTypes() { return *types_; }
    Commands& GetOwner() const { return *owner_; }
    Response& GetDefaultResponse() { return defaultResponse_; }

    // The pools and the nodes made so far (nodes are only destroyed at teardown).
    std::vector<ZelUnicodeString> GetPoolNames();
    std::vector<Node*> GetNodes();
    // The statistics of every node, in the order the nodes were made.
    std::vector<NodeStatistics> GetStatistics();

    long StartHypervisor(const Nimbo::HypervisorSettings* settings);
    // The hypervisor once started, else null; for tests and tools of this library.
    Nimbo::Hypervisor* GetHypervisor();
    long Execute(const ZelUnicodeString& name, int policy);
    long WaitAll();

    Commands* owner_ = nullptr;

private:
    // Both destroyed explicitly at the end of the teardown: the context, then the registry with
    // its declarative context, whose live command instances may still publish through it.
    std::unique_ptr<Nimbo::Context> ownedContext_;
    const Nimbo::Context* context_;
    std::unique_ptr<Types> types_;
    std::mutex lock_;
    bool tearingDown_ = false;
    std::map<ZelUnicodeString, Pool*> pools_;
    std::vector<Node*> nodes_;
    std::unique_ptr<Nimbo::NodesLauncher> launcher_;
    std::unique_ptr<Nimbo::Hypervisor> hypervisor_;
    // What answers the hypervisor's consoles; shut down before anything else goes.
    std::shared_ptr<HostedConsole> console_;
    Response defaultResponse_;
};

class CommandsInternal {
public:
    static CommandsImpl& Impl(const Commands& commands) { return *commands.impl_; }
    static Types& GetTypes(const Commands& commands) { return commands.GetTypes(); }
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_COMMANDSIMPL_H_

/*
 * Runs a node's mailbox on a thread of its own and keeps its links to other nodes: watchers and
 * notices that are told when a node finishes, and subscribers to its named emissions. Launch
 * registers the core and starts Run, which takes envelopes from queue_ one at a time and hands
 * each to the Node's OnBinary. Halt refuses further mail and fails what was queued, and Finish
 * then waits for visitors, joins the thread and tells the links. A core built with a process and a
 * serial stands for a node elsewhere, and its sends and links go through the context's Transport.
 * Each queued envelope holds one BeginWork until its EndWork.
 */
#include "NodeCore.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "ContextImpl.h"
#include "LauncherState.h"
#include "Nimbo/Channel.h"
#include "Nimbo/Node.h"
#include "Nimbo/PrivateServices.h"
#include "Nimbo/ResultCodes.h"
#include "Transport.h"

namespace Nimbo {
namespace {

// The node whose delivery thread this is, if any. SendBinaryAndWait delivers inline when it is
// the target, and Stop does not try to join its own thread.
thread_local const NodeCore* tl_delivering = nullptr;

// Serials start at 1, since each constructor takes fetch_add plus 1, and LastSerial reads the
// highest serial given so far.
std::atomic<std::uint64_t> g_lastSerial{0};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Polls `ready` for about `spin`, giving the processor away now and then, so that a message that
// arrives soon is taken without the cost of sleeping and being woken.
template <typename Ready>
void Spin(std::chrono::microseconds spin, Ready ready) {
    if (spin.count() <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + spin;
    for (unsigned round = 1;; ++round) {
        if (ready()) return;
        // The clock is read and the thread yields only every 64th round, and the rounds between
        // just pause. The spin can therefore run past its deadline by up to 63 polls.
        if (round % 64 == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::yield();
        } else {
            CpuRelax();
        }
    }
}

}  // namespace

// done_ is set under the lock, so a waiter cannot see it unset and then start sleeping between the
// store and the notify.
void Completion::Complete(long result) {
    std::lock_guard<std::mutex> hold(mutex_);
    result_ = result;
    done_.store(true, std::memory_order_release);
    if (sleeping_) wake_.notify_one();
}

long Completion::Wait() {
    // Spins for up to spin_ first, then sleeps on the condition. The loop absorbs spurious
    // wakeups.
    Spin(spin_, [this] { return done_.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> hold(mutex_);
    while (!done_.load(std::memory_order_relaxed)) {
        sleeping_ = true;
        wake_.wait(hold);
    }
    return result_;
}

bool Completion::WaitUntil(std::chrono::steady_clock::time_point deadline, long& result) {
    // The spin is cut to the time left, so spinning does not overrun a near deadline. A deadline
    // already past gives a negative value, and Spin skips spinning.
    const auto left = deadline - std::chrono::steady_clock::now();
    Spin(std::min<std::chrono::microseconds>(
             spin_, std::chrono::duration_cast<std::chrono::microseconds>(left)),
         [this] { return done_.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> hold(mutex_);
    while (!done_.load(std::memory_order_relaxed)) {
        sleeping_ = true;
        // A timeout still counts as success when Complete ran just before the lock was taken back.
        if (wake_.wait_until(hold, deadline) == std::cv_status::timeout &&
            !done_.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    result = result_;
    return true;
}

// A local core starts idle with no context until Launch, and its serial is unique in this process.
NodeCore::NodeCore(Node& node, const ZelUnicodeString& name, const NodeSettings& settings,
                   bool callback)
    : serial_(g_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1),
      name_(name),
      callback_(callback),
      spin_(settings.GetSpinTime()),
      node_(&node) {}

// A proxy core for a node in another process runs from construction in `context`. It has no Node
// to call and no spin time, and it keeps the remote process and serial.
NodeCore::NodeCore(ContextImpl& context, const ZelUnicodeString& name, std::uint64_t process,
                   std::uint64_t serial)
    : serial_(g_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1),
      name_(name),
      callback_(true),
      spin_(0),
      node_(nullptr),
      remoteProcess_(process),
      remoteSerial_(serial) {
    context_.store(&context, std::memory_order_release);
    state_.store(kRunning, std::memory_order_release);
}

std::uint64_t NodeCore::LastSerial() { return g_lastSerial.load(std::memory_order_relaxed); }

NodeCore::~NodeCore() {
    // The last owner may be the delivery thread itself, on its way out.
    if (thread_.joinable()) {
        // When the delivery thread drops the last reference to its own core, joining would wait on
        // itself, so the thread is detached and left to end on its own.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool NodeCore::Launch(ContextImpl& context, std::shared_ptr<LauncherState> launcher) {
    {
        std::lock_guard<std::mutex> hold(mailMutex_);
        // Only an idle core launches. A running core, or one stopped by a Halt before launch,
        // returns false.
        if (state_.load(std::memory_order_relaxed) != kIdle) return false;
        context_.store(&context, std::memory_order_release);
        launcher_ = std::move(launcher);
        state_.store(kRunning, std::memory_order_release);
    }
    std::shared_ptr<NodeCore> self = shared_from_this();
    context.Register(self);
    // Registration and the transport's notice both come before the delivery thread exists.
    if (Transport* transport = context.GetTransport()) transport->LocalLaunched(self);
    try {
        // joinMutex_ keeps Finish from joining thread_ while it is being assigned.
        std::lock_guard<std::mutex> hold(joinMutex_);
        thread_ = std::thread(&NodeCore::Run, this, self);
        return true;
    } catch (const std::system_error&) {
    }
    // No thread: undo, dropping whatever was sent meanwhile.
    Halt();
    {
        std::lock_guard<std::mutex> hold(mailMutex_);
        // The state returns to idle, so a later Launch of this core can succeed.
        state_.store(kIdle, std::memory_order_release);
        context_.store(nullptr, std::memory_order_release);
        launcher_.reset();
    }
    // Notices and watchers gathered meanwhile have their charges returned without being told, and
    // subscriptions are dropped in both directions.
    Release(TakeLinks());
    DropLinks();
    return false;
}

bool NodeCore::CanSendTo(const std::shared_ptr<NodeCore>& target) const {
    // Sending needs a running sender and a target in the same context. A stopped target is left to
    // Enqueue, which then fails.
    return IsRunning() && target != nullptr && target->GetContext() == GetContext();
}

long NodeCore::Send(const std::shared_ptr<NodeCore>& target, const Binary& message) {
    if (!CanSendTo(target)) return E_FAIL;
    return target->Enqueue(message, shared_from_this(), nullptr);
}

long NodeCore::SendAndWait(const std::shared_ptr<NodeCore>& target, const Binary& message) {
    if (!CanSendTo(target)) return E_FAIL;
    if (!target->IsRemote() && tl_delivering == target.get()) {
        // The target's own thread is the caller: queueing would wait for ourselves forever.
        if (!target->IsRunning()) return E_FAIL;
        ContextImpl* context = GetContext();
        context->BeginWork();
        // Delivered inline on the caller's thread, counted as one unit of context work like a
        // queued message.
        const long result = target->Deliver(target, message, shared_from_this());
        context->EndWork();
        return result;
    }
    Completion done(spin_);
    const long queued = target->Enqueue(message, shared_from_this(), &done);
    // A failed queueing returns at once instead of waiting on done.
    if (queued < 0) return queued;
    // Another process may never answer: its transport bounds the wait.
    if (target->IsRemote()) return GetContext()->GetTransport()->Await(done);
    // done lives on this stack, so this call must not return before the target's Settle has
    // completed it.
    return done.Wait();
}

long NodeCore::Watch(const std::shared_ptr<NodeCore>& target, const Binary& message,
                     const std::shared_ptr<Budget>& charge) {
    if (!CanSendTo(target) || !target->IsRunning()) return E_FAIL;
    // Each watch charges kNoticeCost plus the message size to the optional budget. Release gives
    // that charge back.
    const std::size_t cost = kNoticeCost + message.GetSize();
    if (charge != nullptr && !charge->Take(cost)) return E_FAIL;
    std::lock_guard<std::mutex> hold(target->linksMutex_);
    // Checked again under the lock that the target's Finish takes to collect its watchers.
    if (!target->IsRunning()) {
        if (charge != nullptr) charge->Give(cost);
        return E_FAIL;
    }
    auto& watchers = target->watchers_;
    // Pruning only when size reaches capacity keeps the cost amortized. Expired links are moved to
    // the end in stable order, their charges are returned, and then they are erased.
    if (watchers.size() == watchers.capacity()) {
        // Before the vector grows, forget watchers that are gone, so that a long-lived node
        // watched by many short-lived ones keeps a bounded list.
        auto gone = std::stable_partition(watchers.begin(), watchers.end(),
                                          [](const Link& w) { return !w.node.expired(); });
        Release(std::vector<Link>(std::make_move_iterator(gone),
                                  std::make_move_iterator(watchers.end())));
        watchers.erase(gone, watchers.end());
    }
    watchers.push_back(Link{shared_from_this(), message, charge});
    return S_OK;
}

long NodeCore::ArmNotice(const std::shared_ptr<NodeCore>& target, const Binary& message) {
    if (!CanSendTo(target) || !target->IsRunning()) return E_FAIL;
    if (target->IsRemote()) {
        // Kept by the target's process, which delivers it also when this one is lost.
        return GetContext()->GetTransport()->Arm(*this, *target, message);
    }
    std::lock_guard<std::mutex> hold(linksMutex_);
    // Checked again under the lock that Finish takes to collect the notices.
    if (!IsRunning()) return E_FAIL;
    // The notice sits on this node's own list, and Finish sends it to target when this node
    // finishes.
    notices_.push_back(Link{target, message, nullptr});
    return S_OK;
}

long NodeCore::Emit(const ZelUnicodeString& name, const Binary& message) {
    if (!IsRunning()) return E_FAIL;
    std::vector<std::shared_ptr<NodeCore>> targets;
    {
        std::lock_guard<std::mutex> hold(linksMutex_);
        auto found = subscribers_.find(name);
        if (found != subscribers_.end()) {
            auto& subscribers = found->second;
            for (auto it = subscribers.begin(); it != subscribers.end();) {
                std::shared_ptr<NodeCore> subscriber = it->node.lock();
                if (subscriber != nullptr && subscriber->IsRunning()) {
                    targets.push_back(std::move(subscriber));
                    ++it;
                } else {
                    // Stopped for good: never again a subscriber.
                    if (it->charge != nullptr) it->charge->Give(SubscriptionCost(name));
                    it = subscribers.erase(it);
                }
            }
            if (subscribers.empty()) subscribers_.erase(found);
        }
    }
    if (targets.empty()) return S_OK;
    std::shared_ptr<NodeCore> self = shared_from_this();
    // Messages are queued only after linksMutex_ is released, so no target's Push runs under this
    // node's link lock. Each Enqueue result is ignored, so Emit returns S_OK even when a target
    // stopped in between.
    for (const auto& target : targets) target->Enqueue(message, self, nullptr);
    return S_OK;
}

long NodeCore::SubscribeTo(const std::shared_ptr<NodeCore>& emitter, const ZelUnicodeString& name) {
    if (!CanSendTo(emitter)) return E_FAIL;
    return emitter->AddSubscriber(name, shared_from_this());
}

long NodeCore::AddSubscriber(const ZelUnicodeString& name,
                             const std::shared_ptr<NodeCore>& subscriber,
                             const std::shared_ptr<Budget>& charge) {
    // A remote emitter's subscribers are kept in its own process, and only a local subscriber may
    // reach it, through the transport.
    if (IsRemote()) {
        if (!IsRunning() || subscriber->IsRemote()) return E_FAIL;
        return GetContext()->GetTransport()->Subscribe(*subscriber, *this, name);
    }
    // The cost is charged first and given back on each path that adds nothing: the emitter has
    // stopped, or the subscriber is already listed.
    const std::size_t cost = SubscriptionCost(name);
    if (charge != nullptr && !charge->Take(cost)) return E_FAIL;
    {
        std::lock_guard<std::mutex> hold(linksMutex_);
        const bool running = IsRunning();
        bool known = false;
        if (running) {
            auto& subscribers = subscribers_[name];
            known = std::any_of(subscribers.begin(), subscribers.end(),
                                [&](const Subscriber& s) { return s.node.lock() == subscriber; });
            if (!known) subscribers.push_back(Subscriber{subscriber, charge});
        }
        if (!running || known) {
            if (charge != nullptr) charge->Give(cost);
            // A repeated subscription returns S_OK without adding a second entry.
            return running ? S_OK : E_FAIL;
        }
    }
    // The subscriber tells us when it finishes; one that finished meanwhile is forgotten now.
    if (!subscriber->Remember(shared_from_this(), name)) Forget(name, subscriber.get());
    return S_OK;
}

std::size_t NodeCore::CountSubscribedNames() {
    std::lock_guard<std::mutex> hold(linksMutex_);
    return subscribers_.size();
}

bool NodeCore::Remember(const std::shared_ptr<NodeCore>& emitter, const ZelUnicodeString& name) {
    std::lock_guard<std::mutex> hold(linksMutex_);
    // Checked under the lock that Finish takes to collect the subscriptions.
    if (!IsRunning()) return false;
    if (subscriptions_.size() == subscriptions_.capacity()) {
        // Before the vector grows, forget emitters that are gone: they keep nothing of ours.
        subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                            [](const auto& s) {
                                                std::shared_ptr<NodeCore> e = s.first.lock();
                                                return e == nullptr || !e->IsRunning();
                                            }),
                             subscriptions_.end());
    }
    subscriptions_.emplace_back(emitter, name);
    return true;
}

// Removes the subscriber's entries for the name, and also any entry whose node has expired,
// returning each one's charge. The name is dropped once its list is empty.
void NodeCore::Forget(const ZelUnicodeString& name, const NodeCore* subscriber) {
    std::lock_guard<std::mutex> hold(linksMutex_);
    auto found = subscribers_.find(name);
    if (found == subscribers_.end()) return;
    auto& subscribers = found->second;
    for (auto it = subscribers.begin(); it != subscribers.end();) {
        std::shared_ptr<NodeCore> node = it->node.lock();
        if (node == nullptr || node.get() == subscriber) {
            if (it->charge != nullptr) it->charge->Give(SubscriptionCost(name));
            it = subscribers.erase(it);
        } else {
            ++it;
        }
    }
    if (subscribers.empty()) subscribers_.erase(found);
}

// Gives back each link's charge, kNoticeCost plus the message size, which matches what Watch took.
void NodeCore::Release(const std::vector<Link>& links) {
    for (const Link& link : links) {
        if (link.charge != nullptr) link.charge->Give(kNoticeCost + link.message.GetSize());
    }
}

void NodeCore::Release(const Subscribers& subscribers) {
    for (const auto& name : subscribers) {
        for (const Subscriber& subscriber : name.second) {
            if (subscriber.charge != nullptr) subscriber.charge->Give(SubscriptionCost(name.first));
        }
    }
}

// Both maps are swapped out under the lock and handled after it is released, so no emitter's lock,
// taken by Forget, is acquired while ours is held.
void NodeCore::DropLinks() {
    Subscribers subscribers;
    std::vector<std::pair<std::weak_ptr<NodeCore>, ZelUnicodeString>> subscriptions;
    {
        std::lock_guard<std::mutex> hold(linksMutex_);
        subscribers.swap(subscribers_);
        subscriptions.swap(subscriptions_);
    }
    Release(subscribers);
    // Each emitter still alive is asked to drop this node from the subscribers of that name.
    for (const auto& subscription : subscriptions) {
        if (std::shared_ptr<NodeCore> emitter = subscription.first.lock()) {
            emitter->Forget(subscription.second, this);
        }
    }
}

long NodeCore::Enqueue(const Binary& message, std::shared_ptr<NodeCore> sender,
                       Completion* completion) {
    if (IsRemote()) {
        // Only local nodes send; a proxy never sends to another proxy.
        if (!IsRunning() || sender == nullptr || sender->IsRemote()) return E_FAIL;
        return GetContext()->GetTransport()->Send(*sender, *this, message, completion);
    }
    // A local target queues the envelope, and Push refuses unless the core is running.
    return Push(Envelope{message, std::move(sender), completion});
}

long NodeCore::EnqueueFromRemote(const Binary& message, std::shared_ptr<NodeCore> sender,
                                 std::uint64_t process, std::uint64_t call) {
    if (IsRemote()) return E_FAIL;
    // A message from another process carries a reply address instead of a completion, and Settle
    // sends the result back because replyCall is nonzero.
    Envelope envelope{message, std::move(sender), nullptr};
    envelope.replyProcess = process;
    envelope.replyCall = call;
    return Push(std::move(envelope));
}

// Reports an envelope's result, whether delivered or dropped, to whoever waits for it: a local
// Completion, a remote caller through the transport, both, or neither.
void NodeCore::Settle(const Envelope& envelope, long result) {
    if (envelope.completion != nullptr) envelope.completion->Complete(result);
    if (envelope.replyCall != 0) {
        if (Transport* transport = GetContext()->GetTransport()) {
            transport->Reply(envelope.replyProcess, envelope.replyCall, result);
        }
    }
}

long NodeCore::Push(Envelope envelope) {
    bool wake;
    {
        std::lock_guard<std::mutex> hold(mailMutex_);
        if (state_.load(std::memory_order_relaxed) != kRunning) return E_FAIL;
        queue_.push_back(std::move(envelope));
        // queued_ mirrors the queue size so that Run can spin without taking the lock.
        queued_.store(queue_.size(), std::memory_order_release);
        // Each queued envelope is one unit of context work. Run ends it after delivery, or Halt
        // ends it when the envelope is dropped.
        context_.load(std::memory_order_relaxed)->BeginWork();
        // sleeping_ is read under the lock. The notify is skipped while Run spins or delivers,
        // because Run checks the queue under this lock before it sleeps.
        wake = sleeping_;
    }
    if (wake) mail_.notify_one();
    return S_OK;
}

// Returns true only for the call that moves the core from running to stopped. An idle core is
// marked stopped, so a later Launch fails.
bool NodeCore::Halt() {
    std::deque<Envelope> dropped;
    {
        std::lock_guard<std::mutex> hold(mailMutex_);
        const int state = state_.load(std::memory_order_relaxed);
        if (state != kRunning) {
            // A node stopped before its launch never runs.
            if (state == kIdle) state_.store(kStopped, std::memory_order_release);
            return false;
        }
        state_.store(kStopped, std::memory_order_release);
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
    }
    // notify_all wakes Run, which sees the state and leaves its loop.
    mail_.notify_all();
    ContextImpl* context = GetContext();
    context->Unregister(*this);
    // Outside the lock, each dropped envelope fails its waiter with E_FAIL and then ends its unit
    // of work.
    for (const Envelope& envelope : dropped) Settle(envelope, E_FAIL);
    const std::size_t count = dropped.size();
    dropped.clear();
    for (std::size_t i = 0; i < count; ++i) context->EndWork();
    return true;
}

void NodeCore::Interrupt() {
    // Only a running proxy tells its watchers. A local core, or a proxy that has stopped, does
    // nothing.
    if (!IsRemote() || !IsRunning()) return;
    std::vector<Link> watchers;
    {
        std::lock_guard<std::mutex> hold(linksMutex_);
        watchers = watchers_;  // kept: the proxy still runs
    }
    Tell(watchers);
}

std::vector<NodeCore::Link> NodeCore::TakeLinks() {
    std::vector<Link> links;
    std::lock_guard<std::mutex> hold(linksMutex_);
    // Notices and watchers are gathered into one list and both are left empty, so each link is
    // taken at most once.
    links.swap(notices_);
    links.insert(links.end(), std::make_move_iterator(watchers_.begin()),
                 std::make_move_iterator(watchers_.end()));
    watchers_.clear();
    return links;
}

void NodeCore::Tell(const std::vector<Link>& links) {
    if (links.empty()) return;
    std::shared_ptr<NodeCore> self = shared_from_this();
    for (const Link& link : links) {
        // A link whose target has expired is skipped. Each message is sent as coming from this
        // node.
        if (std::shared_ptr<NodeCore> target = link.node.lock()) {
            target->Enqueue(link.message, self, nullptr);
        }
    }
}

void NodeCore::Finish() {
    if (IsRemote()) {
        // A proxy has no thread and arms nothing: it tells its watchers, as from the remote node.
        std::vector<Link> watchers;
        {
            std::lock_guard<std::mutex> hold(linksMutex_);
            watchers.swap(watchers_);
        }
        DropLinks();
        Tell(watchers);
        Release(watchers);
        finished_.store(true, std::memory_order_release);
        return;
    }
    {
        // Halt stopped new visits; a visit that stops its own node does not wait for itself.
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> hold(mailMutex_);
        visitorsLeft_.wait(hold, [&] {
            return std::all_of(visitors_.begin(), visitors_.end(),
                               [&](const std::thread::id& visitor) { return visitor == self; });
        });
    }
    // The delivery thread cannot join itself. When Finish runs on it, the thread is left to end,
    // and the destructor later joins or detaches it.
    if (tl_delivering != this) {
        std::lock_guard<std::mutex> hold(joinMutex_);
        if (thread_.joinable()) thread_.join();
    }
    // Links are taken only now, after other visits have ended. Their charges are given back once
    // they have been told.
    const std::vector<Link> notices = TakeLinks();
    DropLinks();
    Tell(notices);
    Release(notices);
    ContextImpl* context = GetContext();
    if (Transport* transport = context != nullptr ? context->GetTransport() : nullptr) {
        // The transport hears of a local node finishing only if finished_ has not been set yet.
        if (!finished_.load(std::memory_order_acquire)) transport->LocalFinished(*this);
    }
    // exchange lets NodeFinished run for at most one Finish call, even if Finish is called twice.
    if (!finished_.exchange(true, std::memory_order_acq_rel) && launcher_ != nullptr) {
        launcher_->NodeFinished();
    }
}

// Runs `call` on the Node from any thread while the core runs. The thread stays listed in
// visitors_ for the length of the call, so Finish waits for it to leave.
bool NodeCore::Visit(const std::function<void(Node&)>& call) {
    if (node_ == nullptr) return false;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> hold(mailMutex_);
        if (state_.load(std::memory_order_relaxed) != kRunning) return false;
        visitors_.push_back(self);
    }
    struct Leave {
        NodeCore& core;
        std::thread::id self;
        // Removes one entry for this thread and wakes Finish, even when the call throws.
        ~Leave() {
            {
                std::lock_guard<std::mutex> hold(core.mailMutex_);
                core.visitors_.erase(std::find(core.visitors_.begin(), core.visitors_.end(), self));
            }
            core.visitorsLeft_.notify_all();
        }
    } leave{*this, self};
    call(*node_);
    return true;
}

// The delivery thread's loop spins, then sleeps until mail arrives or the core stops, then
// delivers and settles one envelope and ends its unit of work. `self` keeps the core alive for the
// whole loop.
void NodeCore::Run(std::shared_ptr<NodeCore> self) {
    tl_delivering = this;
    ContextImpl* context = GetContext();
    for (;;) {
        Spin(spin_, [this] {
            return queued_.load(std::memory_order_acquire) != 0 ||
                   state_.load(std::memory_order_relaxed) != kRunning;
        });
        {
            Envelope envelope;
            {
                std::unique_lock<std::mutex> hold(mailMutex_);
                while (queue_.empty() && state_.load(std::memory_order_relaxed) == kRunning) {
                    sleeping_ = true;
                    mail_.wait(hold);
                    sleeping_ = false;
                }
                // Halt emptied the queue and accounted for what it dropped.
                if (state_.load(std::memory_order_relaxed) != kRunning) break;
                envelope = std::move(queue_.front());
                queue_.pop_front();
                queued_.store(queue_.size(), std::memory_order_relaxed);
            }
            // A remote caller waits: the answers on the way leave with the reply.
            Transport* transport = envelope.replyCall != 0 ? context->GetTransport() : nullptr;
            if (transport != nullptr) transport->HoldWrites();
            const long result = Deliver(self, envelope.message, std::move(envelope.sender));
            Settle(envelope, result);
            if (transport != nullptr) transport->ReleaseWrites();
        }
        // The envelope, and the sender it holds, are released at the closing brace above, before
        // the unit of work that Push began is ended here.
        context->EndWork();
    }
    tl_delivering = nullptr;
}

// Any exception from OnBinary is caught, published as an error that names the node, and turned
// into E_FAIL for the sender or waiter.
long NodeCore::Deliver(const std::shared_ptr<NodeCore>& self, const Binary& message,
                       std::shared_ptr<NodeCore> sender) {
    Channel channel(self, std::move(sender));
    ZelUnicodeString what;
    try {
        return node_->OnBinary(message, channel);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
        what = "an unknown exception";
    }
    PrivateServices::PublishError(
        GetContext()->GetContext(),
        ZelUnicodeString("Nimbo::Node::OnBinary() of node <") + name_ + "> threw <" + what + ">",
        "Nimbo");
    return E_FAIL;
}

}  // namespace Nimbo

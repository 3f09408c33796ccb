#include "Nimbo/PrivateServices.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Nimbo/Node.h"

namespace Nimbo {
namespace PrivateServices {
namespace {

// Listeners are held by shared_ptr and copied out under the lock, so one is never destroyed while
// another thread still runs it, and no lock is held while it runs.
std::mutex& ListenerLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<const ErrorListener>& ErrorSlot() {
    static std::shared_ptr<const ErrorListener> slot;
    return slot;
}
std::shared_ptr<const MonitorListener>& MonitorSlot() {
    static std::shared_ptr<const MonitorListener> slot;
    return slot;
}

// Observers by number, held like the listeners; numbers are never reused.
struct Observers {
    std::uint64_t last = 0;
    std::map<std::uint64_t, std::shared_ptr<const ErrorListener>> errors;
    std::map<std::uint64_t, std::shared_ptr<const MonitorListener>> monitors;
};
Observers& ObserverSlots() {
    static Observers observers;
    return observers;
}

template <typename Listener>
std::vector<std::shared_ptr<const Listener>> CopyOut(
    const std::map<std::uint64_t, std::shared_ptr<const Listener>>& observers) {
    std::vector<std::shared_ptr<const Listener>> copy;
    copy.reserve(observers.size());
    for (const auto& observer : observers) copy.push_back(observer.second);
    return copy;
}

void DefaultError(const ZelUnicodeString& message, const ZelUnicodeString& source) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), message.c_str());
}

bool DefaultMonitorPrints() {
    static const bool enabled = std::getenv("NIMBO_MONITOR") != nullptr;
    return enabled;
}

void DefaultMonitor(const ZelUnicodeString& nodeName, const ZelUnicodeString& text, long code) {
    if (DefaultMonitorPrints()) {
        std::fprintf(stderr, "%s: %s (%ld)\n", nodeName.c_str(), text.c_str(), code);
    }
}

// Whether a monitor line goes anywhere: a listener, an observer, or the default listener that
// prints. Kept up to date under the listener lock, read without it.
std::atomic<bool>& Monitored() {
    static std::atomic<bool> monitored{DefaultMonitorPrints()};
    return monitored;
}

// Called with the listener lock held.
void UpdateMonitored() {
    Monitored().store(
        MonitorSlot() != nullptr || !ObserverSlots().monitors.empty() || DefaultMonitorPrints(),
        std::memory_order_release);
}

}  // namespace

void PublishError(const Context&, const ZelUnicodeString& message, const ZelUnicodeString& source) {
    std::shared_ptr<const ErrorListener> listener;
    std::vector<std::shared_ptr<const ErrorListener>> observers;
    {
        std::lock_guard<std::mutex> hold(ListenerLock());
        listener = ErrorSlot();
        observers = CopyOut(ObserverSlots().errors);
    }
    if (listener) {
        (*listener)(message, source);
    } else {
        DefaultError(message, source);
    }
    for (const auto& observer : observers) (*observer)(message, source);
}

bool IsMonitored() { return Monitored().load(std::memory_order_acquire); }

void Monitor(const ZelUnicodeString& nodeName, const ZelUnicodeString& text, long code) {
    if (!IsMonitored()) return;
    std::shared_ptr<const MonitorListener> listener;
    std::vector<std::shared_ptr<const MonitorListener>> observers;
    {
        std::lock_guard<std::mutex> hold(ListenerLock());
        listener = MonitorSlot();
        observers = CopyOut(ObserverSlots().monitors);
    }
    if (listener) {
        (*listener)(nodeName, text, code);
    } else {
        DefaultMonitor(nodeName, text, code);
    }
    for (const auto& observer : observers) (*observer)(nodeName, text, code);
}

void Monitor(Node& node, const ZelUnicodeString& text, long code) {
    Monitor(node.GetName(), text, code);
}

void SetErrorListener(ErrorListener listener) {
    auto held = listener ? std::make_shared<const ErrorListener>(std::move(listener)) : nullptr;
    std::lock_guard<std::mutex> hold(ListenerLock());
    ErrorSlot() = std::move(held);
}

void SetMonitorListener(MonitorListener listener) {
    auto held = listener ? std::make_shared<const MonitorListener>(std::move(listener)) : nullptr;
    std::lock_guard<std::mutex> hold(ListenerLock());
    MonitorSlot() = std::move(held);
    UpdateMonitored();
}

std::uint64_t AddErrorObserver(ErrorListener observer) {
    if (!observer) return 0;
    auto held = std::make_shared<const ErrorListener>(std::move(observer));
    std::lock_guard<std::mutex> hold(ListenerLock());
    Observers& observers = ObserverSlots();
    observers.errors.emplace(++observers.last, std::move(held));
    return observers.last;
}

std::uint64_t AddMonitorObserver(MonitorListener observer) {
    if (!observer) return 0;
    auto held = std::make_shared<const MonitorListener>(std::move(observer));
    std::lock_guard<std::mutex> hold(ListenerLock());
    Observers& observers = ObserverSlots();
    observers.monitors.emplace(++observers.last, std::move(held));
    UpdateMonitored();
    return observers.last;
}

void RemoveObserver(std::uint64_t observer) {
    // Released outside the lock: the last copy may be the one destroyed here, and an observer's
    // destructor may publish.
    std::shared_ptr<const ErrorListener> error;
    std::shared_ptr<const MonitorListener> monitor;
    std::lock_guard<std::mutex> hold(ListenerLock());
    Observers& observers = ObserverSlots();
    auto e = observers.errors.find(observer);
    if (e != observers.errors.end()) {
        error = std::move(e->second);
        observers.errors.erase(e);
    }
    auto m = observers.monitors.find(observer);
    if (m != observers.monitors.end()) {
        monitor = std::move(m->second);
        observers.monitors.erase(m);
        UpdateMonitored();
    }
}

}  // namespace PrivateServices
}  // namespace Nimbo

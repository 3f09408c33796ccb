// Nimbo::PrivateServices: the kernel's error publication and monitoring.
//
// Both go to process-wide listeners. The defaults: an error prints one line "<source>: <message>"
// to stderr; a monitor line is dropped unless the environment variable NIMBO_MONITOR is set, then
// it prints "<node name>: <text> (<code>)" to stderr. A listener may be replaced at any time from
// any thread; an empty function restores the default. Listeners may be called from several threads
// at once and must not call the setters.
//
// Observers see the same errors and monitor lines beside the listener (a console streaming them,
// say), each on the thread that published. They may be added and removed from any thread, also
// from an observer; an observer being called on another thread when it is removed finishes that
// call (RemoveObserver does not wait for it), and is destroyed only after it, never during.
#ifndef NIMBO_PRIVATESERVICES_H_
#define NIMBO_PRIVATESERVICES_H_

#include <cstdint>
#include <functional>

#include "ZelUnicodeString.h"

namespace Nimbo {

class Context;
class Node;

namespace PrivateServices {

using ErrorListener =
    std::function<void(const ZelUnicodeString& message, const ZelUnicodeString& source)>;
using MonitorListener =
    std::function<void(const ZelUnicodeString& nodeName, const ZelUnicodeString& text, long code)>;

void PublishError(const Context& context, const ZelUnicodeString& message,
                  const ZelUnicodeString& source);
void Monitor(Node& node, const ZelUnicodeString& text, long code);
// The same for a node known by its name only.
void Monitor(const ZelUnicodeString& nodeName, const ZelUnicodeString& text, long code);

void SetErrorListener(ErrorListener listener);
void SetMonitorListener(MonitorListener listener);

// True when a monitor line goes anywhere: a listener or an observer is set, or the default
// listener prints (NIMBO_MONITOR). Callers may skip making lines that nobody would see; Monitor
// drops them itself. Cheap (one atomic read), safe from any thread.
bool IsMonitored();

// Adds an observer of every published error, or of every monitor line, called after the listener.
// Returns its number for RemoveObserver (never 0); an empty function is not added and gives 0.
std::uint64_t AddErrorObserver(ErrorListener observer);
std::uint64_t AddMonitorObserver(MonitorListener observer);
// Removes the observer with that number; nothing for an unknown number.
void RemoveObserver(std::uint64_t observer);

}  // namespace PrivateServices
}  // namespace Nimbo

#endif  // NIMBO_PRIVATESERVICES_H_

// A call whose answers and outcome gather into one CallResult: what Node::Call and
// Node::CallAsync make.
#ifndef TARN_SRC_PROTOCOL_COLLECTEDCALL_H_
#define TARN_SRC_PROTOCOL_COLLECTEDCALL_H_

#include <chrono>
#include <future>
#include <memory>

#include "Tarn/CallResult.h"

namespace Nimbo {
class NodeId;
}

namespace Tarn {

class Endpoint;

// Sends begin, send and end in one message to `target` and returns the future result. An answer
// given as a Message is split into its domains. `timeout` above zero is the call's deadline.
std::future<CallResult> StartCollectedCall(const std::shared_ptr<Endpoint>& endpoint,
                                           const Nimbo::NodeId& target,
                                           const ZelUnicodeString& command, int version,
                                           const Parameters& begin, const Parameters& send,
                                           const Parameters& end,
                                           std::chrono::milliseconds timeout);

// A result that is there already: a call that could not start.
std::future<CallResult> FinishedCall(const Outcome& outcome);

}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_COLLECTEDCALL_H_

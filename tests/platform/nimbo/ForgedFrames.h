// What a plain NATS client forges in the kernel's tests: a frame in the name of any process.
#ifndef TESTS_PLATFORM_NIMBO_FORGEDFRAMES_H_
#define TESTS_PLATFORM_NIMBO_FORGEDFRAMES_H_

#include <cstdint>
#include <string>

#include "../../../src/platform/nimbo/transports/nats/TransportFrame.h"

namespace KernelTest {

// A frame of `kind` from node `node` (named `name`) of `process`, to node `target`, as `call`.
inline std::string ForgedFrame(Nimbo::FrameKind kind, std::uint64_t process, std::uint64_t node,
                               std::uint64_t target, std::uint64_t call, const std::string& body,
                               const std::string& name) {
    Nimbo::Frame frame;
    frame.kind = kind;
    frame.senderProcess = process;
    frame.senderNode = node;
    frame.targetNode = target;
    frame.call = call;
    frame.name = name;
    return Nimbo::EncodeFrame(frame, body.data(), body.size());
}

}  // namespace KernelTest

#endif  // TESTS_PLATFORM_NIMBO_FORGEDFRAMES_H_

// TransportFrame: one kernel message between processes, as it travels in one NATS message.
//
// Grammar (numbers little-endian):
//
//   frame         = magic version kind sender-process sender-node target-node call
//                   name-length name body
//   magic         = "NMB"                      3 bytes
//   version       = %x01                       u8
//   kind          = u8                         one of Kind below
//   sender-process, sender-node, target-node, call = u64
//   name-length   = u16                        at most kMaxNameLength
//   name          = name-length bytes          the sender node's name (empty for process frames)
//   body          = every byte left            its meaning depends on the kind
//
//   announce-body = count:u32 *(serial:u64 queued:u32 name-length:u16 name)
//   reply-body    = result:i64
//   part-body     = total:u32 offset:u32 bytes     a slice [offset, offset + |bytes|) of a frame
//                                                  of `total` bytes, sent in order
//
// Processes are named by a random non-zero 64-bit id; a node by its process and its serial there.
#ifndef NIMBO_TRANSPORTS_NATS_TRANSPORTFRAME_H_
#define NIMBO_TRANSPORTS_NATS_TRANSPORTFRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/NodesLauncher.h"

namespace Nimbo {

enum class FrameKind : std::uint8_t {
    // sender node -> target node: `body` for the target's OnBinary; a non-zero call asks for a
    // kReply once OnBinary returned.
    kSend = 1,
    // -> the process of the caller: `call` ended with the result in the body.
    kReply = 2,
    // sender node -> target node: keep `body` and deliver it to the target, as from the sender,
    // when the sender stops or its process is lost.
    kArm = 3,
    // sender node -> target node (an emitter): subscribe the sender to the emission named by the
    // body; answered by a kReply.
    kSubscribe = 4,
    // sender node stopped: deliver what it armed, forget it.
    kGone = 5,
    // process -> everyone (or one asker): the nodes it runs; `call` is the highest node serial it
    // had given when it listed them. Sent as the heartbeat too.
    kAnnounce = 6,
    // a process that (re)connected -> everyone: announce yourselves to me now. `call` counts its
    // reconnections: from 1, calls waiting on it may have been lost.
    kHello = 7,
    // process -> everyone: I am ending; all my nodes are gone.
    kBye = 8,
    // process -> everyone: whoever runs a node named by the body, announce yourself to me now.
    kWho = 9,
    // a slice of a frame too large for one message; `call` numbers the whole.
    kPart = 10,
};

struct Frame {
    FrameKind kind = FrameKind::kSend;
    std::uint64_t senderProcess = 0;
    std::uint64_t senderNode = 0;
    std::uint64_t targetNode = 0;
    std::uint64_t call = 0;
    std::string name;
    const char* body = nullptr;  // into the parsed bytes; not owned
    std::size_t bodySize = 0;
};

struct AnnouncedNode {
    std::uint64_t serial = 0;
    std::uint32_t queued = 0;
    std::string name;
};

constexpr std::size_t kFrameHeaderSize = 3 + 1 + 1 + 8 * 4 + 2;
// A node name: NodesLauncher::Launch refuses longer ones, so a frame carries every name whole.
constexpr std::size_t kMaxNameLength = kMaxNodeNameLength;
constexpr std::size_t kPartHeaderSize = 8;

// The header of `frame` followed by `bodySize` bytes of `body`.
std::string EncodeFrame(const Frame& frame, const void* body, std::size_t bodySize);
std::string EncodeAnnounceBody(const std::vector<AnnouncedNode>& nodes);

// Subject tokens of ours (a system name, an identity): 1 to 64 letters, digits, '-' and '_'.
bool IsSubjectToken(const std::string& text, std::size_t from = 0,
                    std::size_t to = std::string::npos);
// A process id as subjects write it: 16 lower-case hex digits.
std::string ProcessText(std::uint64_t process);
// Reads the sender that ends every subject, "<identity>.<process id>", from `from` to the end of
// `subject`; false when that is not what is there.
bool ParseSender(const std::string& subject, std::size_t from, std::string& identity,
                 std::uint64_t& process);

// Reads `size` bytes at `data`; on failure gives false and the reason, a short text.
bool DecodeFrame(const char* data, std::size_t size, Frame& frame, std::string& reason);
bool DecodeAnnounceBody(const char* data, std::size_t size, std::vector<AnnouncedNode>& nodes,
                        std::string& reason);

}  // namespace Nimbo

#endif  // NIMBO_TRANSPORTS_NATS_TRANSPORTFRAME_H_

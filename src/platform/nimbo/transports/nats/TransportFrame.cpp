/*
 * Encodes and decodes the binary frames that processes send each other, and the sender names
 * carried on their subjects. A frame is the three bytes NMB, a version byte (1), a kind byte, four
 * little-endian 64-bit numbers (sender process, sender node, target node, call), a 16-bit name
 * length, the name, and then the body up to the end. An announce body is a 32-bit entry count,
 * followed by entries that each hold a 64-bit serial, a 32-bit queued count, a 16-bit length and a
 * name. The Put helpers build both formats. A Cursor takes them apart, and the decoders turn
 * anything short, unknown or out of range into a false result with a reason text.
 */
#include "TransportFrame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace Nimbo {
namespace {

// Little-endian, low byte first, as Cursor reads it back: 0x1234 goes out as 0x34 then 0x12.
void PutU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void PutU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

void PutU64(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Reads numbers and byte runs from a bounded range; every read checks what is left.
class Cursor {
public:
    Cursor(const char* data, std::size_t size) : at_(data), left_(size) {}

    bool U8(std::uint8_t& value) { return Number(value, 1); }
    bool U16(std::uint16_t& value) { return Number(value, 2); }
    bool U32(std::uint32_t& value) { return Number(value, 4); }
    bool U64(std::uint64_t& value) { return Number(value, 8); }
    bool Bytes(std::size_t count, std::string& out) {
        if (count > left_) return false;
        out.assign(at_, count);
        Skip(count);
        return true;
    }
    const char* At() const { return at_; }
    std::size_t Left() const { return left_; }

private:
    // Assembles `width` bytes low first into 64 bits, then narrows to T; a read that is too short
    // leaves the value and the position unchanged.
    template <typename T>
    bool Number(T& value, std::size_t width) {
        if (width > left_) return false;
        std::uint64_t read = 0;
        for (std::size_t i = 0; i < width; ++i) {
            read |= static_cast<std::uint64_t>(static_cast<unsigned char>(at_[i])) << (8 * i);
        }
        value = static_cast<T>(read);
        Skip(width);
        return true;
    }
    void Skip(std::size_t count) {
        at_ += count;
        left_ -= count;
    }

    const char* at_;
    std::size_t left_;
};

}  // namespace

// Accepts text[from, to), with `to` clipped to the end of the text, only when it holds 1 to 64
// letters, digits, '-' or '_'; an empty or longer range fails.
bool IsSubjectToken(const std::string& text, std::size_t from, std::size_t to) {
    to = std::min(to, text.size());
    if (from >= to || to - from > 64) return false;
    for (std::size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Fills from the right, 4 bits per digit, so the result is always 16 lowercase hex digits: 255
// gives 00000000000000ff, the form ParseSender reads back.
std::string ProcessText(std::uint64_t process) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, process >>= 4) text[i] = kDigits[process & 0xf];
    return text;
}

// Reads subject[from..] as "<identity>.<16 hex digits>". The identity ends at the first dot after
// `from` and must be a subject token. Uppercase hex, a second dot or a count other than 16 fails,
// and the outputs are written only on success.
bool ParseSender(const std::string& subject, std::size_t from, std::string& identity,
                 std::uint64_t& process) {
    const std::size_t dot = subject.find('.', from);
    if (dot == std::string::npos || !IsSubjectToken(subject, from, dot) ||
        subject.size() - dot - 1 != 16) {
        return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = dot + 1; i < subject.size(); ++i) {
        const char c = subject[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    identity.assign(subject, from, dot - from);
    process = value;
    return true;
}

std::string EncodeFrame(const Frame& frame, const void* body, std::size_t bodySize) {
    std::string out;
    // Launch refused longer names; were one to come, the cut keeps the frame readable.
    assert(frame.name.size() <= kMaxNameLength);
    const std::size_t nameLength =
        frame.name.size() > kMaxNameLength ? kMaxNameLength : frame.name.size();
    out.reserve(kFrameHeaderSize + nameLength + bodySize);
    out.append("NMB", 3);
    out.push_back(1);
    out.push_back(static_cast<char>(frame.kind));
    PutU64(out, frame.senderProcess);
    PutU64(out, frame.senderNode);
    PutU64(out, frame.targetNode);
    PutU64(out, frame.call);
    PutU16(out, static_cast<std::uint16_t>(nameLength));
    out.append(frame.name.data(), nameLength);
    // A null body is accepted when bodySize is zero.
    if (bodySize > 0) out.append(static_cast<const char*>(body), bodySize);
    return out;
}

std::string EncodeAnnounceBody(const std::vector<AnnouncedNode>& nodes) {
    std::string out;
    // The count comes first, so a reader can weigh it against the bytes left before allocating.
    PutU32(out, static_cast<std::uint32_t>(nodes.size()));
    for (const AnnouncedNode& node : nodes) {
        assert(node.name.size() <= kMaxNameLength);
        const std::size_t length =
            node.name.size() > kMaxNameLength ? kMaxNameLength : node.name.size();
        PutU64(out, node.serial);
        PutU32(out, node.queued);
        PutU16(out, static_cast<std::uint16_t>(length));
        out.append(node.name.data(), length);
    }
    return out;
}

bool DecodeFrame(const char* data, std::size_t size, Frame& frame, std::string& reason) {
    if (size < 4 || std::memcmp(data, "NMB", 3) != 0) {
        reason = "not a kernel message";
        return false;
    }
    if (data[3] != 1) {
        reason = "unknown version " + std::to_string(static_cast<unsigned char>(data[3]));
        return false;
    }
    Cursor cursor(data + 4, size - 4);
    std::uint8_t kind = 0;
    std::uint16_t nameLength = 0;
    // Each read fails when its bytes are missing, so a short frame stops at the first absent
    // field.
    if (!cursor.U8(kind) || !cursor.U64(frame.senderProcess) || !cursor.U64(frame.senderNode) ||
        !cursor.U64(frame.targetNode) || !cursor.U64(frame.call) || !cursor.U16(nameLength) ||
        !cursor.Bytes(nameLength, frame.name)) {
        reason = "truncated header";
        return false;
    }
    // Only kinds from kSend to kPart are known.
    if (kind < static_cast<std::uint8_t>(FrameKind::kSend) ||
        kind > static_cast<std::uint8_t>(FrameKind::kPart)) {
        reason = "unknown kind " + std::to_string(kind);
        return false;
    }
    if (nameLength > kMaxNameLength) {
        reason = "node name of " + std::to_string(nameLength) + " bytes";
        return false;
    }
    if (frame.senderProcess == 0) {
        reason = "no sender process";
        return false;
    }
    frame.kind = static_cast<FrameKind>(kind);
    // The body is not copied: it points into `data` and stays valid only while the caller's buffer
    // does. It runs to the end of the frame and may be empty.
    frame.body = cursor.At();
    frame.bodySize = cursor.Left();
    return true;
}

bool DecodeAnnounceBody(const char* data, std::size_t size, std::vector<AnnouncedNode>& nodes,
                        std::string& reason) {
    Cursor cursor(data, size);
    std::uint32_t count = 0;
    if (!cursor.U32(count)) {
        reason = "truncated node list";
        return false;
    }
    // Each entry takes at least 14 bytes: a count beyond what is left is a lie.
    if (count > cursor.Left() / 14) {
        reason = "node list of " + std::to_string(count) + " entries in " +
                 std::to_string(cursor.Left()) + " bytes";
        return false;
    }
    // Cleared only once the count is plausible; an entry that fails later leaves the ones before
    // it in `nodes`.
    nodes.clear();
    // The reservation is bounded by the check above: 30 bytes left allow at most 2 entries,
    // whatever count was claimed.
    nodes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        AnnouncedNode node;
        std::uint16_t length = 0;
        // An entry fails when it is short, when its name exceeds kMaxNameLength, or when its
        // serial is 0. The length is checked before its bytes are read.
        if (!cursor.U64(node.serial) || !cursor.U32(node.queued) || !cursor.U16(length) ||
            length > kMaxNameLength || !cursor.Bytes(length, node.name) || node.serial == 0) {
            reason = "bad node list entry " + std::to_string(i);
            return false;
        }
        nodes.push_back(std::move(node));
    }
    return true;
}

}  // namespace Nimbo

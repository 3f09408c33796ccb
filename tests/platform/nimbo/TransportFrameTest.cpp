// The frames that carry kernel messages between processes: what is read back, and how every
// malformed frame or node list is refused, with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../src/platform/nimbo/transports/nats/TransportFrame.h"

namespace Nimbo {
namespace {

// Each header field gets its own value so that one read from the wrong offset shows up; the sender
// process must not be zero, since a frame whose bytes 5 to 12 are zeroed is refused with "no
// sender process".
Frame SampleFrame() {
    Frame frame;
    frame.kind = FrameKind::kSend;
    frame.senderProcess = 0x0102030405060708ull;
    frame.senderNode = 42;
    frame.targetNode = 7;
    frame.call = 99;
    frame.name = "server";
    return frame;
}

// Decodes `bytes`, expecting a refusal, and returns the reason so each case can compare its text;
// a frame that decodes anyway is recorded as a failure here.
std::string Refusal(const std::string& bytes) {
    Frame frame;
    std::string reason;
    EXPECT_FALSE(DecodeFrame(bytes.data(), bytes.size(), frame, reason));
    return reason;
}

TEST(TransportFrameTest, AFrameReadsBackWithItsBody) {
    const std::string bytes = EncodeFrame(SampleFrame(), "payload", 7);
    // The name "server" (6 bytes) follows the fixed header, and the 7-byte body follows the name,
    // so the frame is kFrameHeaderSize + 6 + 7 bytes long.
    ASSERT_EQ(bytes.size(), kFrameHeaderSize + 6 + 7);
    Frame frame;
    std::string reason;
    ASSERT_TRUE(DecodeFrame(bytes.data(), bytes.size(), frame, reason)) << reason;
    EXPECT_EQ(frame.kind, FrameKind::kSend);
    EXPECT_EQ(frame.senderProcess, 0x0102030405060708ull);
    EXPECT_EQ(frame.senderNode, 42u);
    EXPECT_EQ(frame.targetNode, 7u);
    EXPECT_EQ(frame.call, 99u);
    EXPECT_EQ(frame.name, "server");
    EXPECT_EQ(std::string(frame.body, frame.bodySize), "payload");
    // An empty body is a body too.
    const std::string bare = EncodeFrame(SampleFrame(), nullptr, 0);
    // The frame from the first decode is reused, so a body size of 0 shows that the decode
    // overwrites the earlier fields.
    ASSERT_TRUE(DecodeFrame(bare.data(), bare.size(), frame, reason));
    EXPECT_EQ(frame.bodySize, 0u);
}

TEST(TransportFrameTest, MalformedFramesAreRefusedWithTheirReason) {
    const std::string good = EncodeFrame(SampleFrame(), "x", 1);
    std::string wrongVersion = good, unknownKind = good, noKind = good, noSender = good;
    // Offsets as the cases show them: bytes 0 to 2 are the magic, byte 3 the version, byte 4 the
    // kind, and bytes 5 to 12 the sender process.
    wrongVersion[3] = 2;
    unknownKind[4] = 11;
    noKind[4] = 0;
    for (int i = 5; i < 13; ++i) noSender[i] = 0;
    std::string longName = good;
    longName[37] = '\x01';  // a name length of 1025 + ...
    longName[38] = '\x04';
    // The 2000 appended bytes are more than the claimed 1025 (0x01 + 0x04 × 256), so the refusal
    // comes from the length limit and not from a truncated name.
    longName.append(2000, 'n');
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"", "not a kernel message"},
        {"NMB", "not a kernel message"},
        {"XMB\x01\x01", "not a kernel message"},
        {wrongVersion, "unknown version 2"},
        {unknownKind, "unknown kind 11"},
        {noKind, "unknown kind 0"},
        {noSender, "no sender process"},
        {longName, "node name of 1025 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(Refusal(c.bytes), c.reason) << c.reason;
    // Cut anywhere inside the header or the name, a frame is truncated.
    for (std::size_t size = 5; size < kFrameHeaderSize + 6; ++size) {
        // Prefixes shorter than 5 bytes are covered by the "not a kernel message" cases above;
        // from 5 bytes up to one byte short of the name's end, every cut reports a truncated
        // header.
        EXPECT_EQ(Refusal(good.substr(0, size)), "truncated header") << size;
    }
}

TEST(TransportFrameTest, NodeListsReadBackAndLiesAreRefused) {
    // Entries are serial, queued count and name; an empty name is accepted, but a serial of 0 is
    // not.
    const std::vector<AnnouncedNode> nodes = {{1, 0, "a"}, {9, 3, "pool"}, {12, 0, ""}};
    const std::string body = EncodeAnnounceBody(nodes);
    std::vector<AnnouncedNode> read;
    std::string reason;
    ASSERT_TRUE(DecodeAnnounceBody(body.data(), body.size(), read, reason)) << reason;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1].serial, 9u);
    EXPECT_EQ(read[1].queued, 3u);
    EXPECT_EQ(read[1].name, "pool");

    std::string lying = body;
    // The error text counts the bytes after a 4-byte count field, so this claim of 255 entries is
    // measured against body.size() - 4 bytes.
    lying[0] = '\xff';  // 255 entries claimed in a few bytes
    std::string zeroSerial = EncodeAnnounceBody({{0, 0, "x"}});
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"", "truncated node list"},
        {lying, "node list of 255 entries in " + std::to_string(body.size() - 4) + " bytes"},
        {body.substr(0, body.size() - 1), "bad node list entry 2"},
        {zeroSerial, "bad node list entry 0"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(DecodeAnnounceBody(c.bytes.data(), c.bytes.size(), read, reason));
        EXPECT_EQ(reason, c.reason);
    }
}

// The sender at the end of a subject: exactly an identity token, a dot and 16 lower-case hex
// digits; anything else names nobody.
TEST(TransportFrameTest, SubjectsNameTheirSenderExactly) {
    std::string identity;
    std::uint64_t process = 0;
    // The second argument is where the identity begins; here it skips the 8 characters of
    // "sys.all.".
    ASSERT_TRUE(ParseSender("sys.all.main-2_x.00000000000000ff", 8, identity, process));
    EXPECT_EQ(identity, "main-2_x");
    EXPECT_EQ(process, 0xffu);
    ASSERT_TRUE(ParseSender("x.9f3c61e2a07b5d14", 0, identity, process));
    EXPECT_EQ(process, 0x9f3c61e2a07b5d14u);
    EXPECT_EQ(ProcessText(process), "9f3c61e2a07b5d14");
    // These are refused in order for 15 and 17 digits, upper-case hex, an empty identity, a '*', a
    // dot among the digits, two identity tokens, a 65-character identity, no dot at all, and an
    // empty subject.
    for (const std::string& bad :
         {std::string("main.00000000000000f"), std::string("main.00000000000000fff"),
          std::string("main.00000000000000FF"), std::string(".00000000000000ff"),
          std::string("ma*n.00000000000000ff"), std::string("main.0000000000000.ff"),
          std::string("a.b.00000000000000ff"), std::string(65, 'a') + ".00000000000000ff",
          std::string("main"), std::string()}) {
        EXPECT_FALSE(ParseSender(bad, 0, identity, process)) << bad;
    }
    // 64 characters is accepted, while the 65-character identity above is refused.
    EXPECT_TRUE(IsSubjectToken(std::string(64, 'a')));
    EXPECT_FALSE(IsSubjectToken("a b"));
}

}  // namespace
}  // namespace Nimbo

// Decodes arbitrary bytes as a frame between processes, and its body as a process announcement;
// a frame that decodes encodes back to the same bytes. The same bytes, read as the subject a
// frame came on, name a sender only when they are exactly "<identity>.<16 hex digits>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nats/TransportFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string subject(bytes, size);
    std::string identity;
    std::uint64_t process = 0;
    if (Nimbo::ParseSender(subject, 0, identity, process) &&
        (!Nimbo::IsSubjectToken(identity) ||
         identity + "." + Nimbo::ProcessText(process) != subject)) {
        std::abort();
    }
    Nimbo::Frame frame;
    std::string reason;
    if (!Nimbo::DecodeFrame(bytes, size, frame, reason)) {
        if (reason.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (frame.bodySize > size || (frame.bodySize != 0 && frame.body == nullptr)) std::abort();
    if (Nimbo::EncodeFrame(frame, frame.body, frame.bodySize) != std::string(bytes, size)) {
        std::abort();
    }
    // An announcement that decodes reads back the same from its own encoding.
    std::vector<Nimbo::AnnouncedNode> nodes, again;
    if (Nimbo::DecodeAnnounceBody(frame.body, frame.bodySize, nodes, reason)) {
        const std::string encoded = Nimbo::EncodeAnnounceBody(nodes);
        if (!Nimbo::DecodeAnnounceBody(encoded.data(), encoded.size(), again, reason) ||
            again.size() != nodes.size()) {
            std::abort();
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (again[i].serial != nodes[i].serial || again[i].queued != nodes[i].queued ||
                again[i].name != nodes[i].name) {
                std::abort();
            }
        }
    }
    return 0;
}

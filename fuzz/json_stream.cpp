// Fuzzes JSON::JIStream::Parse over arbitrary bytes, then walks what it accepted.
//
// Besides surviving any input (and refusing depth and size beyond the limits without exhausting
// the stack), the streams must agree with themselves: every member Apply hands over is found by
// Exist, strings and objects read back by name equal what the visit gave, arrays never mix kinds,
// nesting never exceeds kMaxDepth, and Stringify gives text that parses back to the same text.
// A refused input leaves a reason and the empty object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Nimbo/JIStream.h"
#include "Nimbo/JOStream.h"
#include "Nimbo/JVisitor.h"

namespace {

using JSON::JIStream;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string Text(const JIStream& stream) { return JSON::JOStream(stream).Stringify().str(); }

class Walker : public JSON::JVisitor {
public:
    Walker(const JIStream& owner, int depth) : owner_(owner), depth_(depth) {
        Check(depth_ <= JIStream::kMaxDepth);
    }

    bool VisitNullValue(const ZelUnicodeString& name) override { return Scalar(name); }
    bool Visit(const ZelUnicodeString& name, const std::vector<double>&) override {
        return Scalar(name);
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<JIStream>& values) override {
        for (const auto& value : values) Walk(value, depth_ + 2);  // the array is a level
        return Scalar(name);
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<bool>&) override {
        return Scalar(name);
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<ZelUnicodeString>&) override {
        return Scalar(name);
    }
    bool Visit(const ZelUnicodeString& name, double) override { return Scalar(name); }
    bool Visit(const ZelUnicodeString& name, const JIStream& value) override {
        Check(owner_.Exist(name));
        Check(Text(owner_.ReadObject(name)) == Text(value));
        Walk(value, depth_ + 1);
        return true;
    }
    bool Visit(const ZelUnicodeString& name, bool) override { return Scalar(name); }
    bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value) override {
        Check(owner_.Exist(name));
        Check(owner_.ReadString(name) == value);
        Check(Text(owner_.ReadObject(name)) == "{}");
        return true;
    }

    static void Walk(const JIStream& stream, int depth) {
        Walker walker(stream, depth);
        ZelUnicodeString stoppedAt;
        // The walker takes every kind, so only an array of mixed kinds can stop it, and then at a
        // member that exists.
        if (!stream.Apply(walker, stoppedAt)) Check(stream.Exist(stoppedAt));
    }

private:
    bool Scalar(const ZelUnicodeString& name) {
        Check(owner_.Exist(name));
        Check(owner_.ReadString(name) == "");
        return true;
    }

    const JIStream& owner_;
    int depth_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JIStream stream;
    const ZelUnicodeString input(reinterpret_cast<const char*>(data), size);
    if (!stream.Parse(input)) {
        Check(!stream.GetParseError().IsEmpty());
        Check(Text(stream) == "{}");
        return 0;
    }
    Check(stream.GetParseError().IsEmpty());
    Walker::Walk(stream, 1);

    const std::string once = Text(stream);
    // Numbers may grow when written back ("1e9" gives "1000000000.0"), so only text within the
    // size limit must parse again.
    if (once.size() <= JIStream::kMaxFileSize) {
        JIStream again;
        Check(again.Parse(once));
        Check(Text(again) == once);
    }
    return 0;
}

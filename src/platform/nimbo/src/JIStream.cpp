#include "Nimbo/JIStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <new>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "JIStreamImpl.h"
#include "JsonDocumentBuilder.h"
#include "Nimbo/JVisitor.h"

namespace JSON {

namespace {

using json = nlohmann::json;

// A reason is one line meant to be appended to a report: long enough to locate the fault, short
// enough that a 10 MB string token does not end up in it.
constexpr std::size_t kMaxReasonBytes = 300;

// Length of the valid UTF-8 sequence starting at text[i], 0 when there is none (stray
// continuation byte, truncated or overlong sequence, surrogate, beyond U+10FFFF).
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned int codePoint;
    unsigned int smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// The reason as printable UTF-8 on one line: control characters and bytes that are not UTF-8
// become \xNN, and the text is cut at a character boundary after kMaxReasonBytes.
ZelUnicodeString PrintableReason(const std::string& reason) {
    std::string out;
    for (std::size_t i = 0; i < reason.size();) {
        if (out.size() >= kMaxReasonBytes) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(reason[i]);
        std::size_t length = Utf8SequenceAt(reason, i);
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
            ++i;
        } else {
            out.append(reason, i, length);
            i += length;
        }
    }
    return out;
}

// The path as the file system reads it, spelt as QorSysPath reads it: "\\" separates like "/",
// the long-path prefix "//?" is dropped ("//?/tmp/a" is "/tmp/a") and "//?/UNC/" stands for "//".
// Empty when the text cannot be a path (a NUL byte would silently cut it short).
std::string NativePath(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::string();
    std::string path = text;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.compare(0, 8, "//?/UNC/") == 0) {
        path.erase(2, 6);
    } else if (path.compare(0, 4, "//?/") == 0) {
        path.erase(0, 3);
    }
    return path;
}

// Feeds a file to the parser in chunks and stops after `limit` bytes, noting whether the file had
// more, so that a file that grows after its size was checked is still refused.
class LimitedFileBuffer : public std::streambuf {
public:
    LimitedFileBuffer(std::FILE* file, unsigned long long limit) : file_(file), left_(limit) {}
    ~LimitedFileBuffer() override { std::fclose(file_); }
    LimitedFileBuffer(const LimitedFileBuffer&) = delete;
    LimitedFileBuffer& operator=(const LimitedFileBuffer&) = delete;

    bool Overflowed() const { return overflowed_; }
    bool ReadFailed() const { return readFailed_; }
    // Offset of the first NUL byte read, npos when none.
    std::size_t FirstNul() const { return firstNul_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (left_ == 0) {
            if (std::fgetc(file_) != EOF) overflowed_ = true;
            return traits_type::eof();
        }
        std::size_t want = sizeof buffer_;
        if (left_ < want) want = static_cast<std::size_t>(left_);
        std::size_t got = std::fread(buffer_, 1, want, file_);
        if (got == 0) {
            if (std::ferror(file_)) readFailed_ = true;
            return traits_type::eof();
        }
        if (firstNul_ == std::string::npos) {
            if (const void* nul = std::memchr(buffer_, '\0', got))
                firstNul_ =
                    offset_ + static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_);
        }
        offset_ += got;
        left_ -= got;
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::FILE* file_;
    unsigned long long left_;
    bool overflowed_ = false;
    bool readFailed_ = false;
    std::size_t offset_ = 0;
    std::size_t firstNul_ = std::string::npos;
    char buffer_[64 * 1024];
};

struct ParseOutcome {
    std::shared_ptr<const JIStreamImpl> impl;  // null on failure
    std::string error;
};

template <class Input>
ParseOutcome ParseJson(Input&& input) {
    try {
        JsonDocumentBuilder builder(JIStream::kMaxDepth);
        if (!json::sax_parse(std::forward<Input>(input), &builder, json::input_format_t::json,
                             /*strict=*/true)) {
            return {nullptr, builder.Error().empty() ? "invalid JSON" : builder.Error()};
        }
        auto document = std::make_shared<const json>(std::move(builder.Document()));
        return {std::make_shared<const JIStreamImpl>(std::move(document)), std::string()};
    } catch (const std::bad_alloc&) {
        return {nullptr, "out of memory"};
    } catch (const std::exception& error) {
        return {nullptr, error.what()};
    }
}

// JSON allows a NUL only escaped, but nlohmann's lexer takes a raw NUL for the end of the input,
// so "{}\0{..." would pass as "{}" and "{\"a\":\0" would fail as a truncated file. Say what it is.
void RefuseRawNul(ParseOutcome& outcome, std::size_t firstNul) {
    if (firstNul == std::string::npos) return;
    if (outcome.impl || outcome.error.find("unexpected end of input") != std::string::npos)
        outcome = {nullptr, "NUL byte at offset " + std::to_string(firstNul)};
}

std::string TooLarge(const char* what) {
    return std::string(what) + " larger than " + std::to_string(JIStream::kMaxFileSize) + " bytes";
}

// Calls the handler that takes `value`; false when it refuses or none takes it.
bool VisitMember(JVisitor& visitor, const JIStreamImpl& owner, const ZelUnicodeString& name,
                 const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return visitor.VisitNullValue(name);
        case json::value_t::boolean:
            return visitor.Visit(name, value.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return visitor.Visit(name, value.get<double>());
        case json::value_t::string:
            return visitor.Visit(name, ZelUnicodeString(value.get_ref<const json::string_t&>()));
        case json::value_t::object: {
            JIStream member;
            JIStreamInternal::SetImpl(member, owner.Child(value));
            return visitor.Visit(name, static_cast<const JIStream&>(member));
        }
        case json::value_t::array:
            break;
        default:
            return false;  // binary and discarded values are never built from JSON text
    }
    const auto& array = value.get_ref<const json::array_t&>();
    auto all = [&array](bool (json::*is)() const noexcept) {
        for (const json& element : array) {
            if (!(element.*is)()) return false;
        }
        return true;
    };
    if (all(&json::is_number)) {  // an empty array lands here too
        std::vector<double> values;
        values.reserve(array.size());
        for (const json& element : array) values.push_back(element.get<double>());
        return visitor.Visit(name, values);
    }
    if (all(&json::is_boolean)) {
        std::vector<bool> values;
        values.reserve(array.size());
        for (const json& element : array) values.push_back(element.get<bool>());
        return visitor.Visit(name, values);
    }
    if (all(&json::is_string)) {
        std::vector<ZelUnicodeString> values;
        values.reserve(array.size());
        for (const json& element : array) {
            values.emplace_back(element.get_ref<const json::string_t&>());
        }
        return visitor.Visit(name, values);
    }
    if (all(&json::is_object)) {
        std::vector<JIStream> values(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            JIStreamInternal::SetImpl(values[i], owner.Child(array[i]));
        }
        return visitor.Visit(name, values);
    }
    return false;  // mixed kinds, nulls or nested arrays: no handler takes them
}

}  // namespace

JIStream::JIStream() = default;
JIStream::JIStream(const JIStream& other) = default;
JIStream::JIStream(JIStream&& other) noexcept = default;
JIStream& JIStream::operator=(const JIStream& other) = default;
JIStream& JIStream::operator=(JIStream&& other) noexcept = default;
JIStream::~JIStream() = default;

bool JIStream::ParseFile(const ZelUnicodeString& path) {
    impl_.reset();
    parseError_ = ZelUnicodeString();
    const std::string native = NativePath(path.str());
    ParseOutcome outcome;
    // Opened without waiting, then looked at through the descriptor: a FIFO, a device or a file
    // that someone swaps in after the caller looked at the path is refused unread, and a
    // pseudo-file whose reads would wait (/proc/kmsg) fails its first read instead.
    int descriptor =
        native.empty() ? -1 : ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0) {
        outcome.error = native.empty() || errno == ENOENT || errno == ENOTDIR ? "no such file"
                                                                              : "cannot open file";
    } else if (::fstat(descriptor, &status) != 0) {
        outcome.error = "cannot open file";
    } else if (!S_ISREG(status.st_mode)) {
        outcome.error = "not a regular file";
    } else if (static_cast<unsigned long long>(status.st_size) > kMaxFileSize) {
        outcome.error = TooLarge("file");
    } else if (std::FILE* file = ::fdopen(descriptor, "rb")) {
        descriptor = -1;  // the buffer closes the file now
        LimitedFileBuffer buffer(file, kMaxFileSize);
        std::istream in(&buffer);
        outcome = ParseJson(in);
        RefuseRawNul(outcome, buffer.FirstNul());
        if (buffer.Overflowed()) {
            outcome = {nullptr, TooLarge("file")};
        } else if (buffer.ReadFailed()) {
            outcome = {nullptr, "cannot read file"};
        }
    } else {
        outcome.error = "cannot open file";
    }
    if (descriptor >= 0) ::close(descriptor);
    impl_ = std::move(outcome.impl);
    if (!impl_) parseError_ = PrintableReason(outcome.error);
    return impl_ != nullptr;
}

bool JIStream::Parse(const ZelUnicodeString& text) {
    impl_.reset();
    parseError_ = ZelUnicodeString();
    ParseOutcome outcome;
    if (text.str().size() > kMaxFileSize) {
        outcome.error = TooLarge("text");
    } else {
        outcome = ParseJson(text.str());
        RefuseRawNul(outcome, text.str().find('\0'));
    }
    impl_ = std::move(outcome.impl);
    if (!impl_) parseError_ = PrintableReason(outcome.error);
    return impl_ != nullptr;
}

const ZelUnicodeString& JIStream::GetParseError() const { return parseError_; }

bool JIStream::Apply(JVisitor& visitor) const {
    ZelUnicodeString stoppedAt;
    return Apply(visitor, stoppedAt);
}

bool JIStream::Apply(JVisitor& visitor, ZelUnicodeString& stoppedAt) const {
    if (!impl_) return true;
    // The object is a std::map keyed by std::string, whose order is byte order.
    for (const auto& member : impl_->Node().get_ref<const json::object_t&>()) {
        ZelUnicodeString name(member.first);
        if (!VisitMember(visitor, *impl_, name, member.second)) {
            stoppedAt = std::move(name);
            return false;
        }
    }
    return true;
}

bool JIStream::Exist(const ZelUnicodeString& name) const {
    return impl_ && impl_->Node().contains(name.str());
}

JIStream JIStream::ReadObject(const ZelUnicodeString& name) const {
    JIStream member;
    if (!impl_) return member;
    const auto& object = impl_->Node().get_ref<const json::object_t&>();
    auto found = object.find(name.str());
    if (found != object.end() && found->second.is_object())
        member.impl_ = impl_->Child(found->second);
    return member;
}

ZelUnicodeString JIStream::ReadString(const ZelUnicodeString& name) const {
    if (!impl_) return ZelUnicodeString();
    const auto& object = impl_->Node().get_ref<const json::object_t&>();
    auto found = object.find(name.str());
    if (found == object.end() || !found->second.is_string()) return ZelUnicodeString();
    return ZelUnicodeString(found->second.get_ref<const json::string_t&>());
}

}  // namespace JSON

// JSON::JIStream: a parsed JSON object, read member by member.
//
// A stream holds one JSON object: the document of a file or text it parsed, or a member object of
// such a document. Streams are read-only views: copies, and the streams that ReadObject and Apply
// hand out for member objects, share one immutable document, which lives as long as the last stream
// that refers to it. Copying is cheap (no document is copied). Parsing again replaces what this
// stream refers to and leaves its copies untouched.
//
// A default-constructed stream, and one whose parse failed, is the empty object.
//
// Definition files are written by hand and arrive from deployers, so parsing is defensive. It
// refuses, with a reason given by GetParseError():
// - anything but a regular file ("not a regular file"): the file is opened without waiting and
//   checked through the open descriptor, so a FIFO or a device, even one swapped in for a file
//   the caller looked at, is never read nor waited for; a read that would wait fails ("cannot
//   read file");
// - a file larger than kMaxFileSize bytes (checked before anything is read; the file is parsed
//   as it is read, never loaded whole first), and a text longer than that;
// - nesting of objects and arrays deeper than kMaxDepth (the document itself counts as level 1);
//   the parser does not recurse, and nothing built from a stream needs to recurse deeper than this;
// - text that is not JSON: syntax errors, bytes that are not UTF-8 inside strings, raw control
//   characters inside strings, a raw NUL byte anywhere, numbers beyond the range of a double;
// - a top level that is not an object;
// - an object that names one member twice (which of the two to believe is not ours to guess).
// A "\u0000" escape is valid and gives a string holding a NUL byte.
//
// Numbers are handed out as double; an integer beyond 2^53 loses precision but is never refused.
//
// Thread safety: a stream is a value. Distinct streams, even copies sharing one document, may be
// used from different threads at once; one stream must not be parsed into while another thread
// reads it.
#ifndef NIMBO_JISTREAM_H_
#define NIMBO_JISTREAM_H_

#include <memory>

#include "ZelUnicodeString.h"

namespace JSON {

class JVisitor;
class JIStreamImpl;
class JIStreamInternal;

class JIStream {
public:
    // Largest file (or text) Parse and ParseFile accept, in bytes: 16 MiB.
    static constexpr unsigned long long kMaxFileSize = 16ull * 1024 * 1024;
    // Deepest nesting of objects and arrays Parse and ParseFile accept.
    static constexpr int kMaxDepth = 256;

    // The empty object.
    JIStream();
    JIStream(const JIStream& other);
    JIStream(JIStream&& other) noexcept;
    JIStream& operator=(const JIStream& other);
    JIStream& operator=(JIStream&& other) noexcept;
    ~JIStream();

    // Parses the file at `path`, spelt as QorSysPath reads paths ("\\" as "/", long-path
    // prefixes dropped). True when it holds one valid JSON object
    // within the limits above; otherwise false, the stream is the empty object and GetParseError()
    // says why.
    bool ParseFile(const ZelUnicodeString& path);
    // The same for JSON text held in memory.
    bool Parse(const ZelUnicodeString& text);
    // Why the last Parse or ParseFile failed, empty after a success or before any parse. One line,
    // meant to follow a caller's own message, for example "file larger than 16777216 bytes",
    // "nesting deeper than 256", "duplicate member <name>", "no such file", "NUL byte at offset
    // 12" or the parser's "parse error at line 3, column 7: syntax error while parsing object -
    // ...". Control characters and bytes that are not UTF-8 are shown as \xNN; long texts are
    // shortened.
    const ZelUnicodeString& GetParseError() const;

    // Calls one handler of `visitor` for each member of the object, in ascending byte order of the
    // member names, with the member's name and value, chosen by the value's kind:
    //   null                         VisitNullValue(name)
    //   number                       Visit(name, double)
    //   true, false                  Visit(name, bool)
    //   string                       Visit(name, const ZelUnicodeString&)
    //   object                       Visit(name, const JIStream&)
    //   array of numbers, or empty   Visit(name, const std::vector<double>&)
    //   array of booleans            Visit(name, const std::vector<bool>&)
    //   array of strings             Visit(name, const std::vector<ZelUnicodeString>&)
    //   array of objects             Visit(name, const std::vector<JIStream>&)
    // An empty array always reaches the std::vector<double> handler. No handler takes an array
    // whose elements are not all of one of these kinds (mixed kinds, nulls, nested arrays): the
    // visit stops there and fails. The visit also stops, and fails, as soon as a handler returns
    // false. True when every member was handled (an empty object calls nothing and gives true).
    bool Apply(JVisitor& visitor) const;
    // The same; on failure `stoppedAt` names the member where the visit stopped (left unchanged on
    // success), so that a reader can name it in its message.
    bool Apply(JVisitor& visitor, ZelUnicodeString& stoppedAt) const;

    // True when the object has a member `name`, whatever its value.
    bool Exist(const ZelUnicodeString& name) const;
    // The member `name` when it is an object; the empty object when it is absent or not an object.
    JIStream ReadObject(const ZelUnicodeString& name) const;
    // The member `name` when it is a string; the empty string when it is absent or not a string.
    ZelUnicodeString ReadString(const ZelUnicodeString& name) const;

private:
    friend class JIStreamInternal;  // the kernel's own access to the document

    std::shared_ptr<const JIStreamImpl> impl_;  // null: the empty object
    ZelUnicodeString parseError_;
};

}  // namespace JSON

#endif  // NIMBO_JISTREAM_H_

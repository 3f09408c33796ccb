// JSON::JOStream: renders a JSON object as text.
//
// Built from a JIStream, whose document it shares (no copy); the stream it was built from may be
// destroyed or parsed again afterwards. Stringify gives compact JSON: no blanks or line breaks,
// members in ascending byte order of their names, strings escaped as JSON requires (control
// characters as \uXXXX, other characters as UTF-8), integers as written, other numbers with the
// digits needed to read back the same double. The empty object gives "{}". Parsing the text
// again gives an equal object.
//
// Thread safety: a value, as JIStream.
#ifndef NIMBO_JOSTREAM_H_
#define NIMBO_JOSTREAM_H_

#include "Nimbo/JIStream.h"
#include "ZelUnicodeString.h"

namespace JSON {

class JOStream {
public:
    explicit JOStream(const JIStream& source);

    ZelUnicodeString Stringify() const;

private:
    JIStream source_;
};

}  // namespace JSON

#endif  // NIMBO_JOSTREAM_H_

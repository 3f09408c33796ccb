// Plain JSON: a Parameters rendered as the JSON a person or a browser writes, values only.
//
// Parameters::ToJSON gives every property with its type ({"x":{"type":"double","value":1}}); a
// client that shows an answer, or hands it to a script, wants the values alone. ToPlainJson
// renders, in compact JSON text:
//
//   string, string[]          a string, an array of strings
//   bool, bool[]              true or false, an array of them
//   integer kinds, arrays     numbers, exact at every width (64-bit values are not rounded)
//   float, double, arrays     numbers that read back as the same double (a float is widened
//                             to double first); an infinity or a NaN gives null
//   buffer                    its bytes in base64 (RFC 4648, with padding)
//   nested bag                an object, its members rendered by these same rules
//   object array              an array of objects (a slot holding no bag is left out)
//
// Members come in ascending byte order of their names. When one name is held in several kinds,
// the last kind in the bag's enumeration order wins. Bags nested deeper than 64 levels below the
// rendered one render as null, so no bag makes the rendering recurse without bound. Texts that
// are not valid UTF-8 have their bad bytes replaced by U+FFFD.
//
// The functions read the bag's own properties (not its defaults link), take no lock and keep no
// state: a bag that no thread modifies meanwhile may be rendered from any thread.
#ifndef TARN_PLAINJSON_H_
#define TARN_PLAINJSON_H_

#include <cstddef>
#include <string>

#include "Tarn/Export.h"
#include "Tarn/Parameters.h"

namespace Tarn {

// The bag as compact plain JSON text: always an object.
TARN_EXPORT std::string ToPlainJson(const Parameters& parameters);

// Base64 of `size` bytes at `data` (RFC 4648 alphabet, "=" padding).
TARN_EXPORT std::string EncodeBase64(const void* data, std::size_t size);
// The bytes of base64 `text` into `bytes`: false, with `bytes` unspecified, when the text is not
// padded base64 (a length that is not a multiple of 4, a character outside the alphabet, "="
// anywhere but in the last two places).
TARN_EXPORT bool DecodeBase64(const std::string& text, std::string& bytes);

}  // namespace Tarn

#endif  // TARN_PLAINJSON_H_

// The encoder behind Parameters::ToBinary, open to the library and its tests.
//
// Parameters::ToBinary encodes with EncodeParameters and the typed writer's own BeginBuffer. The
// function that opens byte entries is a parameter so that a test can make it fail, which the real
// writer only does for blocks near 4 GiB; ParametersEncoding.cpp holds the byte layout.
#ifndef TARN_SRC_PARAMETERS_PARAMETERSENCODING_H_
#define TARN_SRC_PARAMETERS_PARAMETERSENCODING_H_

#include <cstddef>

#include "Nimbo/Binary.h"
#include "Nimbo/TypedBinaryWriter.h"
#include "ZelUnicodeString.h"

namespace Tarn {

class Parameters;
class ParametersImpl;

// Opens the byte entry `name` in `writer`, as Nimbo::TypedBinaryWriter::BeginBuffer does: the
// mark to close it with, or Nimbo::TypedBinaryWriter::kInvalidMark when nothing was written.
using BeginBufferFunction = unsigned int (*)(Nimbo::TypedBinaryWriter& writer,
                                             const ZelUnicodeString& name);

// The encoding of `impl`, with every "buffer", "object" and "objectArray" entry opened through
// `begin`. A property whose entry cannot be opened is left out, and published with the text
// "Parameters::ToBinary() encoding fail, property <name> type <kind>".
Nimbo::Binary EncodeParameters(const ParametersImpl& impl, BeginBufferFunction begin);

// Writing one bag's encoding entry by entry, for the builders of messages that keep their own
// properties outside a bag and splice their callers' bags in, instead of copying them into one.
// The caller writes the frame, then the entries kind by kind and by name within a kind, exactly
// as EncodeParameters writes a bag holding them (docs/wire-format.md).
//
//   WriteFrame        magic and object type
//   WriteObjectEntry  the entry `name` of kind object, holding `value` as a deep copy of it
//                     would be written (slots of object arrays holding no bag are left out);
//                     an entry that cannot be opened is left out and reported through the
//                     registry of `value`, as EncodeParameters reports it
//
// The sizes are the bytes each writes, for a writer to reserve before it begins.
std::size_t EncodedFrameSize(const ZelUnicodeString& objectType);
void WriteFrame(Nimbo::TypedBinaryWriter& writer, const ZelUnicodeString& objectType);
std::size_t EncodedObjectEntrySize(const ZelUnicodeString& name, const ParametersImpl& value);
void WriteObjectEntry(Nimbo::TypedBinaryWriter& writer, const ZelUnicodeString& name,
                      const ParametersImpl& value);
// A size to reserve as a writer's initial capacity (0, to grow on demand, past the block limit).
unsigned int ReservedSize(std::size_t size);

// Decoding a message whose top-level entries of a few kinds its reader keeps for itself: each is
// offered to the taker before the bag stores it, and one taken is not stored. Decoding is that of
// Parameters::FromBinary otherwise: it fails as a whole at the first unreadable entry, taken or
// not.
class MessageEntryTaker {
public:
    virtual bool TakeString(const ZelUnicodeString& name, const ZelUnicodeString& value) = 0;
    virtual bool TakeInt8(const ZelUnicodeString& name, signed char value) = 0;
    virtual bool TakeUint8(const ZelUnicodeString& name, unsigned char value) = 0;
    virtual bool TakeInt32(const ZelUnicodeString& name, int value) = 0;
    // Where to decode the nested bag `name`, or null for the bag to store it.
    virtual Parameters* TakeObject(const ZelUnicodeString& name) = 0;

protected:
    ~MessageEntryTaker() = default;
};
long DecodeMessage(ParametersImpl& impl, const Nimbo::Binary& bytes, MessageEntryTaker& taker);

}  // namespace Tarn

#endif  // TARN_SRC_PARAMETERS_PARAMETERSENCODING_H_

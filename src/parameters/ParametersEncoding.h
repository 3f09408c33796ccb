// The encoder behind Parameters::ToBinary, open to the library and its tests.
//
// Parameters::ToBinary encodes with EncodeParameters and the typed writer's own BeginBuffer. The
// function that opens byte entries is a parameter so that a test can make it fail, which the real
// writer only does for blocks near 4 GiB; ParametersEncoding.cpp holds the byte layout.
#ifndef TARN_SRC_PARAMETERS_PARAMETERSENCODING_H_
#define TARN_SRC_PARAMETERS_PARAMETERSENCODING_H_

#include "Nimbo/Binary.h"
#include "Nimbo/TypedBinaryWriter.h"
#include "ZelUnicodeString.h"

namespace Tarn {

class ParametersImpl;

// Opens the byte entry `name` in `writer`, as Nimbo::TypedBinaryWriter::BeginBuffer does: the
// mark to close it with, or Nimbo::TypedBinaryWriter::kInvalidMark when nothing was written.
using BeginBufferFunction = unsigned int (*)(Nimbo::TypedBinaryWriter& writer,
                                             const ZelUnicodeString& name);

// The encoding of `impl`, with every "buffer", "object" and "objectArray" entry opened through
// `begin`. A property whose entry cannot be opened is left out, and published with the text
// "Parameters::ToBinary() encoding fail, property <name> type <kind>".
Nimbo::Binary EncodeParameters(const ParametersImpl& impl, BeginBufferFunction begin);

}  // namespace Tarn

#endif  // TARN_SRC_PARAMETERS_PARAMETERSENCODING_H_

// JsonWriter: appends the JSON text of stored values to a string.
//
// The iterator renders the value under its cursor with it, and Parameters::ToJSON (JsonWriter.cpp)
// builds a bag's whole text from those renderings. Texts are quoted and escaped; numbers are
// printed in decimal, bools as 1 and 0, non-finite floating-point values as null; a buffer shows
// its size only; arrays are bracketed lists, a nested bag its own ToJSON text. The writer only
// appends: it holds no state besides the string, and reads the values it is given.
#ifndef TARN_SRC_PARAMETERS_JSONWRITER_H_
#define TARN_SRC_PARAMETERS_JSONWRITER_H_

#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Binary.h"
#include "Tarn/Parameters.h"
#include "ZelUnicodeString.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    // A JSON string: quote, backslash and control characters escaped.
    void Value(const ZelUnicodeString& text);
    void Value(bool value);
    void Value(signed char value);
    void Value(unsigned char value);
    void Value(short value);
    void Value(unsigned short value);
    void Value(int value);
    void Value(unsigned int value);
    void Value(long long value);
    void Value(unsigned long long value);
    void Value(float value);
    void Value(double value);
    void Value(const Nimbo::Binary& buffer);
    void Value(const std::unique_ptr<Parameters>& object);
    // A slot that holds no bag adds nothing but its comma.
    void Value(const ObjectArray& objects);
    template <typename T>
    void Value(const std::vector<T>& values) {
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) out_ += ',';
            Value(values[i]);  // a bool vector hands out plain bools
        }
        out_ += ']';
    }

    // The ToJSON text of `bag`.
    void Bag(const Parameters& bag);

private:
    std::string& out_;
};

}  // namespace Tarn

#endif  // TARN_SRC_PARAMETERS_JSONWRITER_H_

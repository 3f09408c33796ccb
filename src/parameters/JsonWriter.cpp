/*
 * Serializes a Parameters bag into JSON text in a std::string. Bag writes each member as its name
 * mapped to an object holding its type and its value text; Value overloads render scalars,
 * strings, buffers and nested bags. Narrow integer types widen to int or unsigned int, and float
 * widens to double, before formatting. ToJSON runs one writer over the bag and moves the result
 * into the caller's string.
 */
#include "parameters/JsonWriter.h"

#include <cmath>
#include <utility>

#include "Tarn/ParametersIterator.h"

namespace Tarn {
namespace {

void AppendEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    // Since c is below 0x20 here, the high nibble is only ever 0 or 1.
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

void JsonWriter::Value(const ZelUnicodeString& text) {
    out_ += '"';
    AppendEscaped(out_, text.str());
    out_ += '"';
}

// Booleans are written as the digits 1 and 0, not as true and false.
void JsonWriter::Value(bool value) { out_ += value ? '1' : '0'; }

void JsonWriter::Value(signed char value) { Value(static_cast<int>(value)); }

void JsonWriter::Value(unsigned char value) { Value(static_cast<unsigned int>(value)); }

void JsonWriter::Value(short value) { Value(static_cast<int>(value)); }

void JsonWriter::Value(unsigned short value) { Value(static_cast<unsigned int>(value)); }

void JsonWriter::Value(int value) { out_ += ZelUnicodeString().BuildFromNum(value, "%d").str(); }

void JsonWriter::Value(unsigned int value) {
    out_ += ZelUnicodeString().BuildFromNum(value, "%u").str();
}

void JsonWriter::Value(long long value) {
    // The 64-bit values use the I64 format specifiers of BuildFromNum.
    out_ += ZelUnicodeString().BuildFromNum(value, "%I64d").str();
}

void JsonWriter::Value(unsigned long long value) {
    out_ += ZelUnicodeString().BuildFromNum(value, "%I64u").str();
}

void JsonWriter::Value(float value) { Value(static_cast<double>(value)); }

// JSON has no infinity or NaN; they render as null.
void JsonWriter::Value(double value) {
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    // %g keeps six significant digits and may switch to exponent form: 3.14159265 gives 3.14159
    // and 1e20 gives 1e+20.
    out_ += ZelUnicodeString().BuildFromNum(value, "%g").str();
}

void JsonWriter::Value(const Nimbo::Binary& buffer) {
    out_ += "\"buffer(";
    // Only the size is written, inside a string, so a 12-byte buffer appears as "buffer(12)".
    Value(buffer.GetSize());
    out_ += ")\"";
}

void JsonWriter::Value(const std::unique_ptr<Parameters>& object) { Bag(*object); }

void JsonWriter::Value(const ObjectArray& objects) {
    out_ += '[';
    bool first = true;
    for (const Parameters* element : objects.elements) {
        if (!first) out_ += ',';
        first = false;
        if (element != nullptr) Bag(*element);
    }
    out_ += ']';
}

void JsonWriter::Bag(const Parameters& bag) {
    out_ += '{';
    bool first = true;
    ZelUnicodeString value;
    // Members are written in the order the iterator yields them, separated by commas.
    for (ParametersIterator it = bag.Begin(), end = bag.End(); it != end; ++it) {
        if (!first) out_ += ',';
        first = false;
        Value(it.GetName());
        out_ += ":{\"type\":";
        Value(it.GetType());
        out_ += ",\"value\":";
        // The value text from GetStringValue is appended as it is, with no quoting or escaping
        // added here.
        it.GetStringValue(value);
        out_ += value.str();
        out_ += '}';
    }
    out_ += '}';
}

long Parameters::ToJSON(ZelUnicodeString& text) const {
    std::string out;
    JsonWriter(out).Bag(*this);
    text = std::move(out);
    // The result is always 0; the text is replaced in full by the new output.
    return 0;
}

}  // namespace Tarn

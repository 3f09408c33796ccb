// Plain JSON rendering of a bag, read straight from its kind tables: no encoding on the way, so
// every value is rendered as stored (a double keeps every digit, a 64-bit integer every bit).
//
// Each value becomes the nlohmann::json of its own C++ type (a float is widened to double), so
// that integers keep their sign and width and doubles print with the shortest digits that read
// back the same. Tables are walked in kind order, the order in which the bag enumerates and
// encodes its properties; a name held in several kinds takes the value of the last.
#include "parameters/PlainJson.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "Nimbo/Binary.h"
#include "Tarn/PlainJson.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

namespace {

using nlohmann::json;

json Render(const ParametersImpl& bag, int depth);

json ValueOf(const ZelUnicodeString& value, int) { return value.str(); }
json ValueOf(float value, int) { return static_cast<double>(value); }
// bool and the integer kinds, each as its own C++ type.
template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
json ValueOf(T value, int) {
    return value;
}
json ValueOf(const Nimbo::Binary& value, int) {
    return EncodeBase64(value.GetData(), value.GetSize());
}
json ValueOf(const std::unique_ptr<Parameters>& value, int depth) {
    if (!value) return json::object();
    return Render(ParametersInternal::Impl(*value), depth + 1);
}
json ValueOf(const ObjectArray& value, int depth) {
    json elements = json::array();
    for (const Parameters* element : value.elements) {
        if (element != nullptr)
            elements.push_back(Render(ParametersInternal::Impl(*element), depth + 1));
    }
    return elements;
}
template <typename T>
json ValueOf(const std::vector<T>& values, int depth) {
    json array = json::array();
    for (const auto& value : values) array.push_back(ValueOf(static_cast<T>(value), depth));
    return array;
}

json Render(const ParametersImpl& bag, int depth) {
    if (depth > kPlainJsonMaxDepth) return nullptr;
    json object = json::object();
    bag.ForEachTable([&](auto, const auto& table) {
        for (const auto& entry : table) object[entry.first.str()] = ValueOf(entry.second, depth);
    });
    return object;
}

}  // namespace

json PlainJsonOf(const ParametersImpl& bag) { return Render(bag, 0); }

json PlainJsonOf(const ParametersImpl& bag, int depth) { return Render(bag, depth); }

json PlainJsonWithoutElements(const ParametersImpl& bag, const ZelUnicodeString& name) {
    json object = json::object();
    bag.ForEachTable([&](auto tableKind, const auto& table) {
        constexpr ValueKind kind = decltype(tableKind)::value;
        for (const auto& entry : table) {
            if (kind == ValueKind::ObjectArray && entry.first == name) {
                object[entry.first.str()] = json::array();
            } else {
                object[entry.first.str()] = ValueOf(entry.second, 0);
            }
        }
    });
    return object;
}

bool PlainJsonOfProperty(const ParametersImpl& bag, const ZelUnicodeString& name, ValueKind kind,
                         json& value) {
    bool found = false;
    bag.ForEachTable([&](auto tableKind, const auto& table) {
        if (decltype(tableKind)::value != kind) return;
        auto entry = table.find(name);
        if (entry == table.end()) return;
        value = ValueOf(entry->second, 0);
        found = true;
    });
    return found;
}

std::string ToPlainJson(const Parameters& parameters) {
    return DumpPlainJson(PlainJsonOf(ParametersInternal::Impl(parameters)));
}

std::string EncodeBase64(const void* data, std::size_t size) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        unsigned int n = static_cast<unsigned int>(bytes[i]) << 16;
        if (i + 1 < size) n |= static_cast<unsigned int>(bytes[i + 1]) << 8;
        if (i + 2 < size) n |= bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[n & 63] : '=';
    }
    return out;
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
    if (text.size() % 4 != 0) return false;
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                d[k] = 0;
                ++pad;
            } else if (pad > 0 || (d[k] = digit(c)) < 0) {
                return false;  // a digit after padding, or outside the alphabet
            }
        }
        const unsigned int n =
            (static_cast<unsigned int>(d[0]) << 18) | (static_cast<unsigned int>(d[1]) << 12) |
            (static_cast<unsigned int>(d[2]) << 6) | static_cast<unsigned int>(d[3]);
        bytes += static_cast<char>((n >> 16) & 255);
        if (pad < 2) bytes += static_cast<char>((n >> 8) & 255);
        if (pad < 1) bytes += static_cast<char>(n & 255);
    }
    return true;
}

}  // namespace Tarn

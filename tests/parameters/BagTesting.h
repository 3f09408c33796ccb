// Helpers for tests that compare whole bags and make random ones.
#ifndef TARN_TESTS_PARAMETERS_BAGTESTING_H_
#define TARN_TESTS_PARAMETERS_BAGTESTING_H_

#include <cstring>
#include <random>
#include <string>

#include "Tarn/Parameters.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace Testing {

// Same properties in the same kinds with the same values (bitwise for floating point), same
// object types, same element types of empty object arrays. Describes the first difference.
inline bool SameBag(const Parameters& a, const Parameters& b, std::string* why = nullptr);

namespace detail {

// The generic case compares with ==. The float and double overloads below compare bits instead, so
// a NaN matches an identical NaN, while 0.0 and -0.0 differ.
template <typename T>
bool SameValue(const T& x, const T& y) {
    return x == y;
}
inline bool SameValue(const float& x, const float& y) { return std::memcmp(&x, &y, sizeof x) == 0; }
inline bool SameValue(const double& x, const double& y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
}
// Arrays must have the same length and then match element by element.
template <typename T>
bool SameValue(const std::vector<T>& x, const std::vector<T>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The cast turns a std::vector<bool> proxy into a plain bool, so the scalar overload is
        // chosen. For other types it is a copy of the element.
        if (!SameValue(static_cast<T>(x[i]), static_cast<T>(y[i]))) return false;
    }
    return true;
}
// Both pointers are dereferenced without a check, so nested objects are assumed to be non-null.
inline bool SameValue(const std::unique_ptr<Parameters>& x, const std::unique_ptr<Parameters>& y) {
    return SameBag(*x, *y);
}
// A slot holding no bag only matches another empty slot at the same index. Slots holding bags are
// compared as whole bags.
inline bool SameValue(const ObjectArray& x, const ObjectArray& y) {
    if (x.elements.size() != y.elements.size()) return false;
    for (std::size_t i = 0; i < x.elements.size(); ++i) {
        if ((x.elements[i] == nullptr) != (y.elements[i] == nullptr)) return false;
        if (x.elements[i] != nullptr && !SameBag(*x.elements[i], *y.elements[i])) return false;
    }
    return true;
}

}  // namespace detail

// A difference in object type is recorded first. The table walk still runs, but each kind returns
// at once while a reason is set, so only the first difference is described.
inline bool SameBag(const Parameters& a, const Parameters& b, std::string* why) {
    const ParametersImpl& x = ParametersInternal::Impl(a);
    const ParametersImpl& y = ParametersInternal::Impl(b);
    std::string reason;
    if (x.objectType != y.objectType) {
        reason = "object type " + x.objectType.str() + " vs " + y.objectType.str();
    }
    x.ForEachTable([&](auto k, const auto& table) {
        if (!reason.empty()) return;
        // This fetches `y`'s table of the same kind, so each kind is compared only with its
        // counterpart.
        const auto& other = KindTable<decltype(k)::value>::Get(y);
        if (table.size() != other.size()) {
            reason = std::string("count of kind ") + KindName(decltype(k)::value);
            return;
        }
        // Both tables are walked in step. Equal content must therefore also appear in the same
        // order, and this holds when the sizes already match.
        for (auto i = table.begin(), j = other.begin(); i != table.end(); ++i, ++j) {
            if (i->first != j->first || !detail::SameValue(i->second, j->second)) {
                reason = std::string("property ") + i->first.str() + " of kind " +
                         KindName(decltype(k)::value);
                return;
            }
        }
    });
    if (reason.empty()) {
        // Empty object arrays are the only ones whose recorded element type is compared here.
        for (const auto& array : x.objectArrays) {
            if (!array.second.elements.empty()) continue;
            ZelUnicodeString tx, ty;
            // An empty recorded type is not the absence of one.
            bool recordedX = x.GetObjectArrayElementType(array.first, tx) >= 0;
            bool recordedY = y.GetObjectArrayElementType(array.first, ty) >= 0;
            if (recordedX != recordedY || tx != ty) {
                reason = "element type of " + array.first.str();
            }
        }
    }
    // `why` is written even when the bags match, and then it is left empty.
    if (why != nullptr) *why = reason;
    return reason.empty();
}

// A random bag: every kind may appear, names are shared across kinds, nesting up to `depth`.
class BagGenerator {
public:
    // The generator is seeded, so a given seed rebuilds the same bag. This is what lets a failing
    // seed be reproduced.
    explicit BagGenerator(unsigned int seed) : random_(seed) {}

    // A bag gets between 0 and 12 additions; the same name may be written more than once. In one
    // case out of four, it also gets an object type.
    void Fill(Parameters& bag, int depth) {
        int count = Pick(0, 12);
        for (int i = 0; i < count; ++i) AddOne(bag, depth);
        if (Pick(0, 3) == 0) ParametersInternal::Impl(bag).SetObjectType(Name());
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // The eight names include one with a space, one with a quote and an empty name. They are
    // shared across all kinds, so one bag often holds a name in several kinds.
    ZelUnicodeString Name() {
        static const char* const kNames[] = {
            "a", "b", "name", "x y", "\xC3\xA9t\xC3\xA9", "quote\"d", "long_property_name_here",
            ""};
        return kNames[Pick(0, 7)];
    }
    ZelUnicodeString Text() {
        std::string text;
        int length = Pick(0, 20);
        // Bytes run from 1 to 255, so the text never holds a NUL. Its length is between 0 and 20.
        for (int i = 0; i < length; ++i) text += static_cast<char>(Pick(1, 255));
        return text;
    }
    template <typename T>
    T Number() {
        // The value takes its bytes from 64 random bits. Floats and doubles can therefore come out
        // as NaN or infinity, which is why SameValue compares them bitwise.
        unsigned long long bits = random_();
        T value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    template <typename T>
    std::vector<T> Numbers() {
        // Each numeric array holds between 0 and 6 values.
        std::vector<T> values(static_cast<std::size_t>(Pick(0, 6)));
        for (T& v : values) v = Number<T>();
        return values;
    }

    void AddOne(Parameters& bag, int depth) {
        ZelUnicodeString name = Name();
        // At depth 0 the choice stops at 24, which leaves out nested objects (25) and object
        // arrays (the default). Fill(bag, 3) therefore nests at most three levels below the bag.
        switch (Pick(0, depth > 0 ? 26 : 24)) {
            case 0:
                bag.WriteString(name, Text());
                break;
            case 1:
                bag.WriteBool(name, Pick(0, 1) == 1);
                break;
            case 2:
                bag.WriteInt8(name, Number<signed char>());
                break;
            case 3:
                bag.WriteUint8(name, Number<unsigned char>());
                break;
            case 4:
                bag.WriteInt16(name, Number<short>());
                break;
            case 5:
                bag.WriteUint16(name, Number<unsigned short>());
                break;
            case 6:
                bag.WriteInt32(name, Number<int>());
                break;
            case 7:
                bag.WriteUint32(name, Number<unsigned int>());
                break;
            case 8:
                bag.WriteInt64(name, Number<long long>());
                break;
            case 9:
                bag.WriteUint64(name, Number<unsigned long long>());
                break;
            case 10:
                bag.WriteFloat(name, Number<float>());
                break;
            case 11:
                bag.WriteDouble(name, Number<double>());
                break;
            case 12: {
                std::vector<unsigned char> bytes = Numbers<unsigned char>();
                // The buffer's length is passed as an unsigned int, at most 6 here.
                bag.WriteBuffer(name, bytes.data(), static_cast<unsigned int>(bytes.size()));
                break;
            }
            case 13: {
                std::vector<ZelUnicodeString> texts(static_cast<std::size_t>(Pick(0, 4)));
                for (auto& t : texts) t = Text();
                bag.WriteStringArray(name, texts);
                break;
            }
            case 14: {
                std::vector<bool> bits(static_cast<std::size_t>(Pick(0, 17)));
                for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = Pick(0, 1) == 1;
                bag.WriteBoolArray(name, bits);
                break;
            }
            case 15:
                bag.WriteInt8Array(name, Numbers<signed char>());
                break;
            case 16:
                bag.WriteUint8Array(name, Numbers<unsigned char>());
                break;
            case 17:
                bag.WriteInt16Array(name, Numbers<short>());
                break;
            case 18:
                bag.WriteUint16Array(name, Numbers<unsigned short>());
                break;
            case 19:
                bag.WriteInt32Array(name, Numbers<int>());
                break;
            case 20:
                bag.WriteUint32Array(name, Numbers<unsigned int>());
                break;
            case 21:
                bag.WriteInt64Array(name, Numbers<long long>());
                break;
            case 22:
                bag.WriteUint64Array(name, Numbers<unsigned long long>());
                break;
            case 23:
                bag.WriteFloatArray(name, Numbers<float>());
                break;
            case 24:
                bag.WriteDoubleArray(name, Numbers<double>());
                break;
            case 25: {
                // The name may already hold an object. It is cleared so that the nested bag holds
                // only what this Fill writes.
                ParametersImpl& impl = ParametersInternal::Impl(bag);
                Parameters* nested = impl.GetOrCreateObject(name);
                ParametersInternal::Impl(*nested).Clear();
                Fill(*nested, depth - 1);
                break;
            }
            default: {
                ParametersImpl& impl = ParametersInternal::Impl(bag);
                // Any earlier array under this name, and its recorded element type, is dropped so
                // that this one starts clean.
                impl.objectArrays.erase(name);
                impl.elementTypes.erase(name);
                int count = Pick(0, 3);
                std::vector<Parameters*>* elements = impl.GetOrCreateObjectArray(name, "");
                // An empty array records a named element type, the empty one, or none.
                int record = count == 0 ? Pick(0, 2) : 2;
                if (record < 2) impl.elementTypes[name] = record == 0 ? "Point" : "";
                for (int i = 0; i < count; ++i) {
                    Parameters* element = impl.NewParameters("Parameters");
                    Fill(*element, depth - 1);
                    elements->push_back(element);
                }
            }
        }
    }

    // The 64-bit engine supplies the full 64 bits that Number copies from.
    std::mt19937_64 random_;
};

}  // namespace Testing
}  // namespace Tarn

#endif  // TARN_TESTS_PARAMETERS_BAGTESTING_H_

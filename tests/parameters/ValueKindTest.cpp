// Type names of the 27 kinds, the classification of other type names, and the conversion of a
// double into each numeric kind through WriteNumber and WriteNumberArray.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Nimbo/Context.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Parameters.h"
#include "Tarn/Types.h"
#include "parameters/ErrorCapture.h"
#include "parameters/ParametersImpl.h"
#include "parameters/ValueKind.h"

namespace Tarn {
namespace {

// Names in kind order: entry i - 1 names the kind numbered i.
const char* const kCanonicalNames[] = {
    "string",   "bool",    "int8",     "uint8",   "int16",    "uint16",      "int32",
    "uint32",   "int64",   "uint64",   "float",   "double",   "buffer",      "object",
    "string[]", "bool[]",  "int8[]",   "uint8[]", "int16[]",  "uint16[]",    "int32[]",
    "uint32[]", "int64[]", "uint64[]", "float[]", "double[]", "objectArray",
};

TEST(ValueKindTest, KindsAreNumberedInCanonicalOrderAndNamedExactly) {
    // Kinds are numbered from 1 to kKindCount, so the loop visits each of the 27 once.
    for (int i = 1; i <= kKindCount; ++i) {
        const ZelUnicodeString name = kCanonicalNames[i - 1];
        EXPECT_EQ(name, KindName(static_cast<ValueKind>(i)));
        // Each name maps back to its own kind.
        EXPECT_EQ(static_cast<ValueKind>(i), KindOfTypeName(name)) << name;
        // A simple array holds the kind named without its "[]".
        if (IsSimpleArrayKind(static_cast<ValueKind>(i))) {
            // Dropping the last two bytes strips "[]"; for example, "int32[]" is 7 bytes and its
            // first 5 give "int32".
            EXPECT_EQ(KindOfTypeName(name.SubString(0, name.GetLengthInByte() - 2)),
                      ElementKind(static_cast<ValueKind>(i)))
                << name;
        }
    }
    // ElementKind is None for objectArray and for every scalar kind.
    EXPECT_EQ(ValueKind::None, ElementKind(ValueKind::ObjectArray));
    EXPECT_EQ(ValueKind::None, ElementKind(ValueKind::Int32));
}

TEST(ValueKindTest, TypeNamesFallIntoKindObjectAndObjectArrayNames) {
    // Each case gives the expected answers of the four classifiers; element applies only to
    // object-array names.
    struct Case {
        const char* name;
        bool kind, objectArray, object, builtIn;
        const char* element;  // for object-array names
    } cases[] = {{"string[]", true, false, false, true, ""},
                 {"object", true, false, false, false, ""},
                 {"objectArray", true, false, false, false, ""},
                 {"Parameters", false, false, true, true, ""},
                 {"Int32", false, false, true, false, ""},
                 {"Point", false, false, true, false, ""},
                 {"Point[]", false, true, false, false, "Point"},
                 {"String[]", false, true, false, false, "String"},
                 {"a[]b[]", false, true, false, false, "ab"}};
    // The cases show that "object" and "objectArray" count as kinds but as neither object nor
    // built-in names; "Int32" and "String[]" show that matching is case-sensitive; and "a[]b[]"
    // yields the element name "ab".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kind, KindOfTypeName(c.name) != ValueKind::None);
        EXPECT_EQ(c.objectArray, IsObjectArrayTypeName(c.name));
        EXPECT_EQ(c.object, IsObjectTypeName(c.name));
        EXPECT_EQ(c.builtIn, IsBuiltInTypeName(c.name));
        if (c.objectArray) {
            EXPECT_EQ(c.element, ElementTypeName(c.name));
        }
    }
}

class WriteNumberTest : public ::testing::Test {
protected:
    // The numeric property "n" and the array "a" of the given kind, read back as long doubles.
    std::vector<long double> ReadBack(const std::string& type) {
        std::vector<long double> values;
        // sample only fixes the value type; the two member-function pointers read "n", then "a",
        // pushing the scalar first and the array elements after it.
        auto take = [&](auto scalarRead, auto arrayRead, auto sample) {
            decltype(sample) value{};
            std::vector<decltype(sample)> array;
            EXPECT_EQ(S_OK, (p.*scalarRead)("n", value));
            EXPECT_EQ(S_OK, (p.*arrayRead)("a", array));
            values.push_back(static_cast<long double>(value));
            for (auto element : array) values.push_back(static_cast<long double>(element));
        };
        using P = Parameters;
        // A type matching none of these lines returns an empty vector.
        if (type == "int8") take(&P::ReadInt8, &P::ReadInt8Array, (signed char)0);
        if (type == "uint8") take(&P::ReadUint8, &P::ReadUint8Array, (unsigned char)0);
        if (type == "int16") take(&P::ReadInt16, &P::ReadInt16Array, (short)0);
        if (type == "uint16") take(&P::ReadUint16, &P::ReadUint16Array, (unsigned short)0);
        if (type == "int32") take(&P::ReadInt32, &P::ReadInt32Array, 0);
        if (type == "uint32") take(&P::ReadUint32, &P::ReadUint32Array, 0u);
        if (type == "int64") take(&P::ReadInt64, &P::ReadInt64Array, 0LL);
        if (type == "uint64") take(&P::ReadUint64, &P::ReadUint64Array, 0ULL);
        if (type == "float") take(&P::ReadFloat, &P::ReadFloatArray, 0.0f);
        if (type == "double") take(&P::ReadDouble, &P::ReadDoubleArray, 0.0);
        return values;
    }
    // The same value goes to the scalar "n" and to both elements of "a"; the two results must
    // agree, so a good write reads back as three equal values.
    long Write(const std::string& type, double value) {
        long scalar = Impl().WriteNumber("n", type, value);
        long array = Impl().WriteNumberArray("a", type + "[]", {value, value});
        EXPECT_EQ(scalar, array) << type;
        return scalar;
    }
    ParametersImpl& Impl() { return ParametersInternal::Impl(p); }

    // Declared first, so it is constructed before the bag and destroyed after it.
    Testing::ErrorCapture errors;
    Nimbo::Context context;
    Types types{context};
    Parameters p{types};
};

// Truncation toward zero, then the low bits of the kind: 300.7 gives 300 and 300 - 256 = 44; 200 -
// 256 = -56; 40000 - 65536 = -25536; 4294967301 - 4294967296 = 5. 1e19 exceeds the int64 range yet
// is stored exactly as uint64, and 16777217 rounds to the float 16777216.
TEST_F(WriteNumberTest, ConvertsByTruncationAndKeepsTheLowBits) {
    struct Case {
        const char* type;
        double input;
        long double stored;
    } cases[] = {{"uint8", 300.7, 44},
                 {"uint8", -1.0, 255},
                 {"int8", -1.0, -1},
                 {"int8", 200.0, -56},
                 {"int16", 40000.0, -25536},
                 {"uint16", 70000.9, 4464},
                 {"int32", 2.9, 2},
                 {"int32", -2.9, -2},
                 {"int32", -2147483648.0, -2147483648.0L},
                 {"uint32", -1.0, 4294967295.0L},
                 {"uint32", 4294967301.0, 5},
                 {"int64", -2.5, -2},
                 {"uint64", 1.0e19, 10000000000000000000.0L},
                 {"uint64", 9223372036854775808.0, 9223372036854775808.0L},
                 {"uint64", 18446744073709549568.0, 18446744073709549568.0L},
                 {"float", 0.1, static_cast<long double>(0.1f)},
                 {"float", 16777217.0, 16777216},
                 {"double", 0.1, static_cast<long double>(0.1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " from " + std::to_string(c.input));
        ASSERT_EQ(S_OK, Write(c.type, c.input));
        // Each case expects the stored value three times: the scalar and both array elements.
        EXPECT_EQ(std::vector<long double>(3, c.stored), ReadBack(c.type));
    }
}

TEST_F(WriteNumberTest, NaNAndOutOfRangeInputsStoreSomeValueOfTheKind) {
    // Infinities, values outside every integer range, 2^64 just past the uint64 range, and a value
    // just below the int64 range.
    const double inputs[] = {
        std::nan(""),          HUGE_VAL, -HUGE_VAL, 1.0e300, -1.0e300, 18446744073709551616.0,
        -9223372036854777856.0};
    for (const char* type :
         {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float"}) {
        for (double input : inputs) {
            SCOPED_TRACE(std::string(type) + " from " + std::to_string(input));
            EXPECT_EQ(S_OK, Write(type, input));
            // Only the write result and the count of values are checked; no value is asserted for
            // these inputs.
            EXPECT_EQ(3u, ReadBack(type).size());
        }
    }
    // NaN has no integer value; every integer kind stores 0.
    for (const char* type :
         {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"}) {
        // For NaN, each integer kind stores 0 in all three places.
        Write(type, std::nan(""));
        EXPECT_EQ(std::vector<long double>(3, 0), ReadBack(type)) << type;
    }
    Write("float", std::nan(""));
    EXPECT_TRUE(std::isnan(static_cast<double>(ReadBack("float")[0])));
    Write("float", 1.0e39);
    // 1e39 is above the float range and becomes infinity; index 2 is the second array element.
    EXPECT_EQ(std::numeric_limits<float>::infinity(), ReadBack("float")[2]);
}

TEST_F(WriteNumberTest, NonNumericTypeNamesFailSilentlyAndStoreNothing) {
    for (const char* type : {"bool", "string", "buffer", "object", "objectArray", "Parameters",
                             "Int32", "int", "", "int32[]", "bool[]", "Point[]"}) {
        // WriteNumber refuses non-numeric names, wrong-case names, an empty name and array names
        // such as "int32[]".
        EXPECT_EQ(E_FAIL, Impl().WriteNumber("n", type, 1.0)) << type;
    }
    for (const char* type : {"bool[]", "string[]", "int32", "objectArray", "Int32[]", "Point[]"}) {
        // WriteNumberArray refuses the scalar name "int32" and arrays whose elements are not
        // numeric.
        EXPECT_EQ(E_FAIL, Impl().WriteNumberArray("a", type, {1.0})) << type;
    }
    // No refused write stored anything or published a message.
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_EQ(std::vector<Testing::PublishedError>{}, errors.Errors());
}

}  // namespace
}  // namespace Tarn

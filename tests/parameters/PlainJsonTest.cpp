// Rendering a bag as plain JSON: values exact at every kind, nesting bounded, base64 both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Nimbo/Context.h"
#include "Tarn/PlainJson.h"
#include "Tarn/Types.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace {

// Each test gets a fresh context and a Types built on it; every bag in the test comes from
// types_.CreateParameters().
class PlainJsonTest : public ::testing::Test {
protected:
    Nimbo::Context context_;
    // Declared after context_, so it is constructed from a context that already exists.
    Types types_{context_};
};

TEST_F(PlainJsonTest, EveryKindExactly) {
    Parameters bag = types_.CreateParameters();
    // The text holds a quote, a backslash, a newline and a valid two-byte UTF-8 sequence; the
    // expected output escapes the first three and passes the UTF-8 bytes through unchanged.
    bag.WriteString("string", "a\"b\\\n\xc3\xa9");
    bag.WriteBool("bool", true);
    // Every integer kind is written at an end of its range, so the expected text must show all
    // digits with no rounding through double.
    bag.WriteInt8("int8", -128);
    bag.WriteUint8("uint8", 255);
    bag.WriteInt16("int16", -32768);
    bag.WriteUint16("uint16", 65535);
    bag.WriteInt32("int32", std::numeric_limits<int>::min());
    bag.WriteUint32("uint32", std::numeric_limits<unsigned int>::max());
    bag.WriteInt64("int64", std::numeric_limits<long long>::min());
    bag.WriteUint64("uint64", std::numeric_limits<unsigned long long>::max());
    // 0.1f widened to double is not 0.1, so the float renders as 0.10000000149011612 while the
    // double renders as 0.1.
    bag.WriteFloat("float", 0.1f);
    bag.WriteDouble("double", 0.1);
    const char bytes[] = {'\0', '\xff', '\x10', 'a'};
    // The four bytes, a zero and 0xff among them, render as the base64 text "AP8QYQ==".
    bag.WriteBuffer("buffer", bytes, sizeof bytes);
    // A zero-length buffer still creates the property; it renders as an empty string.
    bag.WriteBuffer("empty buffer", bytes, 0);
    bag.WriteStringArray("strings", std::vector<ZelUnicodeString>{"x", ""});
    bag.WriteBoolArray("bools", std::vector<bool>{true, false});
    bag.WriteInt8Array("int8s", std::vector<signed char>{-1, 127});
    bag.WriteUint8Array("uint8s", std::vector<unsigned char>{0, 200});
    bag.WriteInt16Array("int16s", std::vector<short>{-300});
    bag.WriteUint16Array("uint16s", std::vector<unsigned short>{60000});
    bag.WriteInt32Array("int32s", std::vector<int>{});
    bag.WriteUint32Array("uint32s", std::vector<unsigned int>{4000000000u});
    bag.WriteInt64Array("int64s", std::vector<long long>{std::numeric_limits<long long>::max(),
                                                         std::numeric_limits<long long>::min()});
    bag.WriteUint64Array("uint64s", std::vector<unsigned long long>{18446744073709551615ull});
    bag.WriteFloatArray("floats", std::vector<float>{1.5f, 0.1f});
    // Infinity and NaN have no JSON number form and both render as null; -0.0 keeps its sign and
    // 1.0 keeps its ".0".
    bag.WriteDoubleArray(
        "doubles", std::vector<double>{1e308, 5e-324, -0.0, 1.0, 0.30000000000000004,
                                       std::numeric_limits<double>::infinity(), std::nan("")});

    Parameters inner = types_.CreateParameters();
    inner.WriteString("k", "v");
    Parameters nested = types_.CreateParameters();
    nested.WriteDouble("x", 2.5);
    nested.WriteParameters("inner", inner);
    bag.WriteParameters("nested", nested);
    Parameters element = types_.CreateParameters();
    element.WriteInt32("i", 1);
    // The second element is the same bag also stored under "nested", and renders with the same
    // text.
    const std::vector<const void*> elements = {&element, &nested};
    bag.WriteObjectArray("objects", "Parameters", elements);
    // An empty object array renders as [], and its element type does not appear.
    bag.WriteObjectArray("no objects", "Parameters", std::vector<const void*>());
    // One name in two kinds: the later kind in enumeration order (int32 after string) is shown.
    bag.WriteString("twice", "first");
    bag.WriteInt32("twice", 2);

    // Keys come out in byte order of their names across all kinds, for example "bool", "bools",
    // "buffer", then "double", "doubles", "empty buffer".
    EXPECT_EQ(R"({"bool":true,"bools":[true,false],"buffer":"AP8QYQ==",)"
              R"("double":0.1,"doubles":[1e+308,5e-324,-0.0,1.0,0.30000000000000004,null,null],)"
              R"("empty buffer":"","float":0.10000000149011612,"floats":[1.5,0.10000000149011612],)"
              R"("int16":-32768,"int16s":[-300],"int32":-2147483648,"int32s":[],)"
              R"("int64":-9223372036854775808,)"
              R"("int64s":[9223372036854775807,-9223372036854775808],"int8":-128,"int8s":[-1,127],)"
              R"("nested":{"inner":{"k":"v"},"x":2.5},"no objects":[],)"
              R"("objects":[{"i":1},{"inner":{"k":"v"},"x":2.5}],)"
              R"("string":"a\"b\\\n)"
              "\xc3\xa9"
              R"(","strings":["x",""],"twice":2,"uint16":65535,"uint16s":[60000],)"
              R"("uint32":4294967295,"uint32s":[4000000000],"uint64":18446744073709551615,)"
              R"("uint64s":[18446744073709551615],"uint8":255,"uint8s":[0,200]})",
              ToPlainJson(bag));

    // Every double reads back bit for bit.
    const nlohmann::json back = nlohmann::json::parse(ToPlainJson(bag));
    EXPECT_EQ(0.1, back["double"].get<double>());
    EXPECT_EQ(1e308, back["doubles"][0].get<double>());
    EXPECT_EQ(5e-324, back["doubles"][1].get<double>());
    // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign bit is checked on its own.
    EXPECT_TRUE(std::signbit(back["doubles"][2].get<double>()));
    // The float reads back as the widened float value, not as 0.1.
    EXPECT_EQ(static_cast<double>(0.1f), back["float"].get<double>());

    // Only the bag's own properties: neither its defaults link nor its object type shows.
    Parameters empty = types_.CreateParameters();
    // empty now has bag as its defaults; the rendering still shows none of bag's properties.
    ParametersInternal::Impl(empty).SetDefaults(&bag);
    EXPECT_EQ("{}", ToPlainJson(empty));
    // A text that is not UTF-8 is rendered with the bad byte replaced, not refused.
    Parameters bad = types_.CreateParameters();
    bad.WriteString("bad", "a\xff");
    // The invalid 0xff byte becomes the three-byte UTF-8 replacement sequence while the valid "a"
    // before it stays.
    EXPECT_EQ("{\"bad\":\"a\xef\xbf\xbd\"}", ToPlainJson(bad));
}

// Bags nested past the limit render as null, in nested properties and in object arrays alike.
TEST_F(PlainJsonTest, NestingIsBounded) {
    // Seventy levels is past the bound: the loop below finds that only the root and nested levels
    // 1 to 64 render as objects.
    constexpr int kLevels = 70;
    Parameters bag = types_.CreateParameters();
    Parameters* level = &bag;
    for (int i = 0; i < kLevels; ++i) {
        ParametersImpl& impl = ParametersInternal::Impl(*level);
        // Even levels nest through the property "n" and odd levels through the first element of
        // the object array "a", so both routes count toward the one bound.
        if (i % 2 == 0) {
            level = impl.GetOrCreateObject("n");
        } else {
            std::vector<Parameters*>* slots = impl.GetOrCreateObjectArray("a", "Parameters");
            slots->push_back(impl.NewParameters("Parameters"));
            level = slots->back();
        }
        // Each level records its own depth, 1 to 70, so the walk can check that no level was
        // skipped or repeated.
        ParametersInternal::Impl(*level).int32s["depth"] = i + 1;
    }
    nlohmann::json value = nlohmann::json::parse(ToPlainJson(bag));
    int depth = 0;
    while (value.is_object()) {
        // The root has no "depth" property, so at depth 0 the check compares 0 with 0.
        ASSERT_EQ(depth, depth == 0 ? 0 : value["depth"].get<int>());
        // The walk takes the same alternation as the build: "n" at even depths and "a"[0] at odd
        // ones.
        value = depth % 2 == 0 ? value["n"] : value["a"][0];
        ++depth;
    }
    EXPECT_TRUE(value.is_null());
    // The walk stops after 65 objects: the root and levels 1 to 64; level 65 has become null.
    EXPECT_EQ(65, depth);
}

TEST(Base64Test, RoundTripsAndRefusesBadText) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Sizes 0 to 5 cover every remainder of a division by three twice over, and 256 covers each
    // byte value once.
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 256u}) {
        const std::string bytes = all.substr(0, size);
        const std::string text = EncodeBase64(bytes.data(), bytes.size());
        // Four characters per started group of three bytes, with padding; for example, 4 bytes
        // give (4 + 2) / 3 * 4 = 8 characters.
        EXPECT_EQ((size + 2) / 3 * 4, text.size());
        std::string back;
        // DecodeBase64 fills its output and returns true on success; the text is streamed so a
        // failing size can be identified.
        ASSERT_TRUE(DecodeBase64(text, back)) << text;
        EXPECT_EQ(bytes, back);
    }
    EXPECT_EQ("Zm9vYg==", EncodeBase64("foob", 4));
    std::string decoded;
    EXPECT_TRUE(DecodeBase64("Zm9vYmE=", decoded));
    EXPECT_EQ("fooba", decoded);
    // Refused in turn: lengths that are not a multiple of four, padding in the middle or at the
    // start, too much padding, an extra all-padding block, a character outside the alphabet, and a
    // line break.
    for (const char* bad :
         {"Zm9", "Zm9vY", "Zm=v", "Z===", "=m9v", "Zm9v====", "Zm9vYm!=", "Zm\n9"}) {
        EXPECT_FALSE(DecodeBase64(bad, decoded)) << bad;
    }
}

}  // namespace
}  // namespace Tarn

// The binary form of a bag: round trips, the layout of the frame, and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Nimbo/BinaryReader.h"
#include "Nimbo/BinaryWriter.h"
#include "Nimbo/Context.h"
#include "Nimbo/ResultCodes.h"
#include "Nimbo/TypedBinaryWriter.h"
#include "Tarn/Binary.h"
#include "Tarn/Types.h"
#include "parameters/BagTesting.h"
#include "parameters/ErrorCapture.h"
#include "parameters/KindSamples.h"
#include "parameters/ParametersEncoding.h"

namespace Tarn {
namespace {

using Testing::SameBag;

// Every frame starts with this uint32, as EmptyBagIsTheFrameAlone checks.
constexpr unsigned int kMagic = 0x54410001u;

// The members are built in declaration order. context_ must stay before types_, which is
// constructed from it.
class EncodingTest : public ::testing::Test {
protected:
    // The bag is encoded and then rebuilt through the constructor, which reports no result code.
    // Decode is for checks that need that code.
    Parameters RoundTrip(const Parameters& bag) { return Parameters(types_, bag.ToBinary()); }

    static long Decode(Parameters& bag, const Nimbo::Binary& bytes) {
        return ParametersInternal::FromBinary(bag, bytes);
    }

    // The frame of a bag of object type `type` around `body`.
    static Nimbo::Binary Frame(const ZelUnicodeString& type, const Nimbo::Binary& body) {
        Nimbo::BinaryWriter writer;
        writer.WriteUint32(kMagic);
        writer.WriteString(type);
        writer.WriteBuffer(body);
        return writer.CreateBinary();
    }

    // The frame around one object-array entry "arr" holding no element, then an int32 "after".
    static Nimbo::Binary EmptyArray(const std::function<void(Nimbo::BinaryWriter&)>& tail) {
        // The entry holds the int32 3, which the object-array tests here write as the entry's tag.
        // A uint64 count of 0 follows, then whatever `tail` writes. The int32 "after" shows
        // whether decoding reached the next entry.
        Nimbo::TypedBinaryWriter body;
        unsigned int mark = body.BeginBuffer("arr");
        body.Raw().WriteInt32(3);
        body.Raw().WriteUint64(0);
        tail(body.Raw());
        body.EndBuffer(mark);
        body.WriteInt32("after", 1);
        return Frame("Parameters", body.CreateBinary());
    }

    Testing::ErrorCapture errors_;
    Nimbo::Context context_;
    Types types_{context_};
};

// Refuses to open the entry of every property named "broken", as a writer whose block is near its
// size limit does.
unsigned int RefuseBroken(Nimbo::TypedBinaryWriter& writer, const ZelUnicodeString& name) {
    // Returning kInvalidMark means the encoder cannot open this entry. Every other name gets a
    // normal entry.
    return name == "broken" ? Nimbo::TypedBinaryWriter::kInvalidMark : writer.BeginBuffer(name);
}

// An empty bag encodes to the magic and the type "Parameters" with no bytes left over. It decodes
// back to an empty bag of that type.
TEST_F(EncodingTest, EmptyBagIsTheFrameAlone) {
    Parameters empty(types_);
    Nimbo::Binary bytes = empty.ToBinary();
    Nimbo::BinaryReader reader(bytes);
    unsigned int magic = 0;
    ZelUnicodeString type;
    ASSERT_EQ(reader.ReadUint32(magic), S_OK);
    ASSERT_EQ(reader.ReadString(type), S_OK);
    EXPECT_EQ(magic, kMagic);
    EXPECT_EQ(type, "Parameters");
    EXPECT_EQ(reader.Remaining(), 0u);

    Parameters back = RoundTrip(empty);
    EXPECT_TRUE(back.IsEmpty());
    EXPECT_EQ(back.GetObjectType(), "Parameters");
}

// Each row writes under its own index as the name ("0", "1", and so on), so no two rows collide.
TEST_F(EncodingTest, EveryKindComesBackExactly) {
    const std::vector<Testing::KindSample> rows = Testing::EveryWriterForm();
    Parameters bag(types_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].write(bag, ZelUnicodeString().BuildFromNum(static_cast<int>(i))), S_OK);
    }
    bag.WriteDouble("whole", 2.0);  // a whole-valued double stays a double
    Parameters back = RoundTrip(bag);
    std::string why;
    EXPECT_TRUE(SameBag(bag, back, &why)) << why;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].kind + " via " + rows[i].form);
        EXPECT_EQ(rows[i].read(back, ZelUnicodeString().BuildFromNum(static_cast<int>(i))), S_OK);
    }
    double whole = 0;
    EXPECT_EQ(back.ReadDouble("whole", whole), S_OK);
}

// One name written in two kinds must come back as two separate properties, not as one overwriting
// the other.
TEST_F(EncodingTest, OneNameInSeveralKindsKeepsEach) {
    Parameters bag(types_);
    bag.WriteInt32("x", 7);
    bag.WriteString("x", "seven");
    Parameters back = RoundTrip(bag);
    int i = 0;
    ZelUnicodeString s;
    EXPECT_EQ(back.ReadInt32("x", i), S_OK);
    EXPECT_EQ(back.ReadString("x", s), S_OK);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(s, "seven");
    // The string entry comes first.
    ZelUnicodeString json;
    back.ToJSON(json);
    // The JSON repeats the key "x" once per kind.
    EXPECT_EQ(json,
              "{\"x\":{\"type\":\"string\",\"value\":\"seven\"},"
              "\"x\":{\"type\":\"int32\",\"value\":7}}");
}

// The nested bags are copies placed directly into `objects`. Each must keep its own object type
// through the round trip.
TEST_F(EncodingTest, ObjectTypesSurviveThreeLevelsOfNesting) {
    Parameters inner(types_);
    inner.WriteInt32("depth", 3);
    ParametersInternal::Impl(inner).SetObjectType("Inner");
    Parameters middle(types_);
    ParametersInternal::Impl(middle).SetObjectType("Middle");
    ParametersInternal::Impl(middle).objects.emplace("inner", std::make_unique<Parameters>(inner));
    Parameters outer(types_);
    ParametersInternal::Impl(outer).SetObjectType("Outer");
    ParametersInternal::Impl(outer).objects.emplace("middle", std::make_unique<Parameters>(middle));

    Parameters back = RoundTrip(outer);
    std::string why;
    EXPECT_TRUE(SameBag(outer, back, &why)) << why;
    EXPECT_EQ(back.GetObjectType(), "Outer");
    Parameters* m = ParametersInternal::Impl(back).FindObject("middle");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetObjectType(), "Middle");
    Parameters* i = ParametersInternal::Impl(*m).FindObject("inner");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->GetObjectType(), "Inner");
}

// Each of the three arrays has its own record: a named type, a recorded empty type, and no record
// at all. Each record must hold in a copy, after one decode and after two.
TEST_F(EncodingTest, EmptyObjectArraysKeepTheirElementTypeOrItsAbsence) {
    Parameters bag(types_);
    bag.WriteObjectArray("typed", "Point", {});
    bag.WriteObjectArray("blank", "", {});
    ParametersInternal::Impl(bag).GetOrCreateObjectArray("untyped", "");
    Parameters copy(bag);
    Parameters back = RoundTrip(bag);
    Parameters twice = RoundTrip(back);
    struct Case {
        const char* name;
        bool reported;
        const char* type;
    } cases[] = {{"typed", true, "Point[]"}, {"blank", true, "[]"}, {"untyped", false, ""}};
    const std::pair<const char*, const Parameters*> bags[] = {
        {"original", &bag}, {"copy", &copy}, {"decoded", &back}, {"decoded twice", &twice}};
    for (const Case& c : cases) {
        for (const auto& b : bags) {
            SCOPED_TRACE(std::string(c.name) + " in the " + b.first);
            ZelUnicodeString type;
            EXPECT_EQ(c.reported, b.second->HasOwnTarnProperty(c.name, type));
            EXPECT_EQ(c.type, type);
            EXPECT_TRUE(b.second->HasOwnTarnPropertyWithType(c.name, "objectArray"));
        }
    }
    // The bytes must be identical after two round trips, so the element-type record is neither
    // lost nor added.
    EXPECT_TRUE(twice.ToBinary() == bag.ToBinary());
}

// After an empty type, only a uint32 of 1 counts as the record of an empty type. A named type is
// recorded whatever follows it. In every case, "after" is still read.
TEST_F(EncodingTest, AnEmptyElementTypeIsARecordOnlyWithTheMarkerAfterIt) {
    struct Case {
        const char* what;
        std::function<void(Nimbo::BinaryWriter&)> tail;
        bool recorded;
        const char* type;
    } cases[] = {
        {"no marker, as older encoders wrote it", [](Nimbo::BinaryWriter& w) { w.WriteString(""); },
         false, ""},
        {"marker",
         [](Nimbo::BinaryWriter& w) {
             w.WriteString("");
             w.WriteUint32(1);
         },
         true, "[]"},
        {"another value",
         [](Nimbo::BinaryWriter& w) {
             w.WriteString("");
             w.WriteUint32(7);
         },
         false, ""},
        {"a marker cut short",
         [](Nimbo::BinaryWriter& w) {
             w.WriteString("");
             w.WriteBuffer("\x01\x00", 2);
         },
         false, ""},
        {"a named type, whatever follows",
         [](Nimbo::BinaryWriter& w) {
             w.WriteString("Point");
             w.WriteUint32(0);
         },
         true, "Point[]"},
    };
    // Each case builds its own bag from the same entry with a different tail. Decoding must
    // succeed each time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parameters bag(types_);
        EXPECT_EQ(S_OK, Decode(bag, EmptyArray(c.tail)));
        ZelUnicodeString type;
        EXPECT_EQ(c.recorded, bag.HasOwnTarnProperty("arr", type));
        EXPECT_EQ(c.type, type);
        EXPECT_TRUE(bag.HasOwnTarnProperty("after"));
    }
}

// An array's empty slots are dropped on encoding, as a copy drops them. "a" keeps one of its three
// slots, and "c" stays an array with no elements.
TEST_F(EncodingTest, SlotsHoldingNoBagAreLeftOutAsInACopyAndDecodingGoesOn) {
    Parameters bag(types_);
    ParametersImpl& impl = ParametersInternal::Impl(bag);
    std::vector<Parameters*>* elements = impl.GetOrCreateObjectArray("a", "");
    elements->push_back(nullptr);
    elements->push_back(impl.NewParameters("Point"));
    elements->back()->WriteInt32("x", 1);
    elements->push_back(nullptr);
    bag.WriteObjectArray("b", "Point", {});
    impl.GetOrCreateObjectArray("c", "")->push_back(nullptr);

    Parameters back(types_);
    EXPECT_EQ(S_OK, Decode(back, bag.ToBinary()));
    Parameters copy(bag);
    std::string why;
    EXPECT_TRUE(SameBag(copy, back, &why)) << why;
    EXPECT_EQ(1u, ParametersInternal::Impl(back).objectArrays["a"].elements.size());
    EXPECT_TRUE(back.HasOwnTarnPropertyWithType("b", "Point[]"));
    EXPECT_TRUE(back.HasOwnTarnPropertyWithType("c", "objectArray"));
}

// This checks 300 seeds at depth 3. The failing seed is printed so the bag can be rebuilt.
TEST_F(EncodingTest, RandomBagsRoundTrip) {
    for (unsigned int seed = 1; seed <= 300; ++seed) {
        Testing::BagGenerator generator(seed);
        Parameters bag(types_);
        generator.Fill(bag, 3);
        std::string why;
        Parameters back = RoundTrip(bag);
        ASSERT_TRUE(SameBag(bag, back, &why)) << "seed " << seed << ": " << why;
        // A copy is the same bag as its binary form.
        Parameters copy(bag);
        ASSERT_TRUE(SameBag(bag, copy, &why)) << "seed " << seed << ": " << why;
        // The copy and the original must also encode to identical bytes.
        ASSERT_TRUE(copy.ToBinary() == bag.ToBinary()) << "seed " << seed;
    }
}

// A message builder writes a caller's bag as an entry where the bag stands, instead of copying
// it into the message: the bytes are those of the copy (whose object arrays lose their slots
// holding no bag, at every depth), and the sizes given for reserving are those written.
TEST_F(EncodingTest, ABagWrittenAsAnEntryIsItsCopyByteForByte) {
    // Every third seed adds empty slots both at the top and in a nested bag. Their type alternates
    // between "Point" (seeds 6, 12, and so on) and none (seeds 3, 9, and so on).
    for (unsigned int seed = 1; seed <= 300; ++seed) {
        Testing::BagGenerator generator(seed);
        Parameters bag(types_);
        generator.Fill(bag, 3);
        ParametersImpl& impl = ParametersInternal::Impl(bag);
        if (seed % 3 == 0) {
            impl.GetOrCreateObjectArray("holes", seed % 2 == 0 ? "Point" : "")->push_back(nullptr);
            Parameters* nested = impl.GetOrCreateObject("nested");
            std::vector<Parameters*>* slots =
                ParametersInternal::Impl(*nested).GetOrCreateObjectArray("slots", "");
            slots->push_back(nullptr);
            slots->push_back(impl.NewParameters("Point"));
            slots->back()->WriteDouble("x", seed);
        }
        Parameters holder(types_);
        holder.WriteInt32("before", 1);
        // PutObject places the bag in `holder` through the library. The hand-built writer below
        // must produce the same bytes.
        ParametersInternal::PutObject(holder, "bag", bag);
        holder.WriteStringArray("zafter", {"z"});

        Nimbo::TypedBinaryWriter writer;
        WriteFrame(writer, "Parameters");
        writer.WriteInt32("before", 1);
        WriteObjectEntry(writer, "bag", impl);
        writer.WriteStrings("zafter", {"z"});
        Nimbo::Binary spliced = writer.CreateBinary();
        ASSERT_TRUE(spliced == holder.ToBinary()) << "seed " << seed;
        // The "before" and "zafter" entries are taken as 15 and 20 bytes; both names are six
        // letters long. What remains must be the sizes that the two size functions report.
        EXPECT_EQ(EncodedFrameSize("Parameters") + EncodedObjectEntrySize("bag", impl),
                  spliced.GetSize() - (1 + 4 + 6 + 4) - (1 + 4 + 6 + 4 + 4 + 1))
            << "seed " << seed;
    }
}

// The bytes are decoded through a Binary built from the encoding, and the result must be the bag
// that was written.
TEST_F(EncodingTest, TheTypesAndCommandsHandlesDecodeAlike) {
    Parameters bag(types_);
    bag.WriteString("s", "x");
    Binary bytes(bag.ToBinary());
    Parameters back(types_, bytes);
    EXPECT_TRUE(SameBag(bag, back));
}

// Each case writes one property named "broken", which RefuseBroken will not let the encoder open.
// The encoding must report exactly one error and skip only that property. The properties around
// it, including "later" and "zlast", are still written.
TEST_F(EncodingTest, PropertyWhoseEntryCannotBeOpenedIsLeftOutAndReported) {
    Parameters element(types_);
    element.WriteInt32("e", 1);
    auto nested = [](Parameters& bag, const char* name) {
        return ParametersInternal::Impl(bag).GetOrCreateObject(name);
    };
    struct Case {
        const char* where;
        std::function<void(Parameters&)> write;
        std::function<void(Parameters&)> strip;  // removes what cannot be encoded
        const char* text;
    } cases[] = {
        {"buffer", [](Parameters& p) { p.WriteBuffer("broken", "xyz", 3); },
         [](Parameters& p) { p.RemoveProperty("broken"); },
         "Parameters::ToBinary() encoding fail, property <broken> type <buffer>"},
        {"object", [&](Parameters& p) { nested(p, "broken")->WriteInt32("n", 1); },
         [](Parameters& p) { p.RemoveProperty("broken"); },
         "Parameters::ToBinary() encoding fail, property <broken> type <object>"},
        {"object array",
         [&](Parameters& p) {
             p.WriteObjectArray("broken", "Parameters", {&element, &element});
         },
         [](Parameters& p) { p.RemoveProperty("broken"); },
         "Parameters::ToBinary() encoding fail, property <broken> type <objectArray>"},
        {"buffer in a nested bag",
         [&](Parameters& p) {
             nested(p, "holder")->WriteBuffer("broken", "xyz", 3);
             nested(p, "holder")->WriteInt32("kept", 2);
         },
         [&](Parameters& p) { nested(p, "holder")->RemoveProperty("broken"); },
         "Parameters::ToBinary() encoding fail, property <broken> type <buffer>"},
        {"object in an array element",
         [&](Parameters& p) {
             Parameters withObject(element);
             nested(withObject, "broken")->WriteInt32("n", 1);
             p.WriteObjectArray("list", "Parameters", {&element, &withObject});
         },
         [](Parameters& p) {
             ParametersInternal::Impl(p).objectArrays["list"].elements[1]->RemoveProperty("broken");
         },
         "Parameters::ToBinary() encoding fail, property <broken> type <object>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Parameters bag(types_);
        bag.WriteString("before", "b");
        c.write(bag);
        bag.WriteBuffer("later", "ab", 2);
        bag.WriteObjectArray("zlast", "Point", {});
        // Messages from earlier cases are cleared, so only this encoding's messages are compared.
        errors_.Clear();
        Nimbo::Binary bytes = EncodeParameters(ParametersInternal::Impl(bag), &RefuseBroken);
        EXPECT_EQ(std::vector<std::string>{c.text}, errors_.Messages());

        Parameters expected(bag);
        c.strip(expected);
        // The expected bytes are those of a copy with the refused property removed. This covers a
        // refusal inside nested bags and array elements too.
        EXPECT_TRUE(bytes == expected.ToBinary());
        Parameters back(types_);
        EXPECT_EQ(S_OK, Decode(back, bytes));
        std::string why;
        EXPECT_TRUE(SameBag(expected, back, &why)) << why;
    }
}

// --- Hostile input -------------------------------------------------------------------------------

TEST_F(EncodingTest, WrongMagicLeavesAnEmptyPlainBag) {
    Parameters bag(types_);
    bag.WriteInt32("keep", 1);
    ParametersInternal::Impl(bag).SetObjectType("T");
    Nimbo::Binary bytes = bag.ToBinary();
    std::string corrupt(static_cast<const char*>(bytes.GetData()), bytes.GetSize());
    corrupt[0] ^= 0x55;
    // The spoiled bytes are copied into a new[] buffer, with deallocateArrayChar passed as its
    // releaser.
    char* copy = new char[corrupt.size()];
    std::memcpy(copy, corrupt.data(), corrupt.size());
    Nimbo::Binary broken(copy, static_cast<unsigned int>(corrupt.size()),
                         Nimbo::deallocateArrayChar);

    Parameters target(types_);
    target.WriteInt32("old", 1);
    EXPECT_EQ(Decode(target, broken), E_FAIL);
    EXPECT_TRUE(target.IsEmpty());
    EXPECT_EQ(target.GetObjectType(), "Parameters");
    Parameters constructed(types_, broken);
    EXPECT_TRUE(constructed.IsEmpty());
    EXPECT_EQ(constructed.GetObjectType(), "Parameters");
}

// Every prefix of the encoding, from 0 bytes up to one short of the whole, is decoded. Whatever
// partial bag results must encode and decode to itself.
TEST_F(EncodingTest, TruncationAtEveryByteNeverCrashesAndKeepsAPrefix) {
    Testing::BagGenerator generator(42);
    Parameters bag(types_);
    generator.Fill(bag, 3);
    bag.WriteObjectArray("zz", "Parameters", {&bag, &bag});
    Nimbo::Binary bytes = bag.ToBinary();
    for (unsigned int size = 0; size < bytes.GetSize(); ++size) {
        Parameters back(types_, bytes.Slice(0, size));
        // Whatever came back is a consistent bag: it encodes and decodes to itself.
        Parameters again = RoundTrip(back);
        ASSERT_TRUE(SameBag(back, again)) << "size " << size;
    }
}

// A buffer entry with the tag 2 must make decoding fail. The entry read before it is kept, and the
// unknown entry is not added.
TEST_F(EncodingTest, BufferEntryWithUnknownTagIsRefused) {
    Nimbo::TypedBinaryWriter body;
    body.WriteInt32("before", 1);
    unsigned int mark = body.BeginBuffer("odd");
    body.Raw().WriteInt32(2);
    body.Raw().WriteBuffer("xyz", 3);
    body.EndBuffer(mark);
    body.WriteArrayInt32("after", nullptr, 0);

    Parameters bag(types_);
    EXPECT_LT(Decode(bag, Frame("Parameters", body.CreateBinary())), 0);
    EXPECT_TRUE(bag.HasOwnTarnProperty("before"));
    EXPECT_FALSE(bag.HasOwnTarnProperty("odd"));
}

// The array claims ~0 elements but holds two real ones, followed by a size of 1<<40 that exceeds
// the remaining bytes. Decoding must keep the two elements, return S_OK and still read "after".
TEST_F(EncodingTest, ObjectArrayClaimingTwoToTheSixtyFourElementsKeepsThoseThatArrived) {
    Parameters element(types_);
    element.WriteInt32("v", 5);
    Nimbo::Binary encoded = element.ToBinary();

    Nimbo::TypedBinaryWriter body;
    unsigned int mark = body.BeginBuffer("arr");
    body.Raw().WriteInt32(3);
    body.Raw().WriteUint64(~0ULL);
    for (int i = 0; i < 2; ++i) {
        body.Raw().WriteUint64(encoded.GetSize());
        body.Raw().WriteBuffer(encoded);
    }
    body.Raw().WriteUint64(1ULL << 40);  // an element larger than what is left
    body.EndBuffer(mark);
    body.WriteInt32("after", 9);

    Parameters bag(types_);
    EXPECT_EQ(Decode(bag, Frame("Parameters", body.CreateBinary())), S_OK);
    EXPECT_EQ(ParametersInternal::Impl(bag).objectArrays["arr"].elements.size(), 2u);
    int after = 0;
    EXPECT_EQ(bag.ReadInt32("after", after), S_OK);
}

// The single element is four bytes, which differ from kMagic and leave nothing for a type. The
// decode must fail, and the array must keep no element.
TEST_F(EncodingTest, ElementThatFailsToDecodeEndsTheArray) {
    Nimbo::TypedBinaryWriter body;
    unsigned int mark = body.BeginBuffer("arr");
    body.Raw().WriteInt32(3);
    body.Raw().WriteUint64(1);
    body.Raw().WriteUint64(4);
    body.Raw().WriteUint32(0xDEADBEEF);
    body.EndBuffer(mark);
    Parameters bag(types_);
    EXPECT_LT(Decode(bag, Frame("Parameters", body.CreateBinary())), 0);
    EXPECT_TRUE(ParametersInternal::Impl(bag).objectArrays["arr"].elements.empty());
}

TEST_F(EncodingTest, NestingBeyondSixtyFourLevelsFailsWithoutExhaustingTheStack) {
    // Each level writes a frame whose body opens an entry "n", and the innermost frame "Leaf"
    // holds one int32.
    auto nested = [](int levels) {
        Nimbo::TypedBinaryWriter writer;
        std::vector<unsigned int> marks;
        for (int i = 0; i < levels; ++i) {
            writer.Raw().WriteUint32(kMagic);
            writer.Raw().WriteString("Parameters");
            marks.push_back(writer.BeginBuffer("n"));
        }
        writer.Raw().WriteUint32(kMagic);
        writer.Raw().WriteString("Leaf");
        writer.WriteInt32("leaf", 1);
        // The entries are closed innermost first, the reverse of the order they were opened.
        for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark) writer.EndBuffer(*mark);
        return writer.CreateBinary();
    };
    Parameters deep(types_);
    // Sixty-four nested frames must still decode, and one more must fail. So must 10000 levels,
    // which must return an error code.
    EXPECT_EQ(Decode(deep, nested(64)), S_OK);
    Parameters tooDeep(types_);
    EXPECT_LT(Decode(tooDeep, nested(65)), 0);
    Parameters hostile(types_);
    EXPECT_LT(Decode(hostile, nested(10000)), 0);
}

}  // namespace
}  // namespace Tarn

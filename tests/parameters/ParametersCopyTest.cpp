// Copies of a bag are deep, carry no defaults link, and bind what they copy to their own registry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Context.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Parameters.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "parameters/ErrorCapture.h"
#include "parameters/KindSamples.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace {

using Testing::KindSample;

// errors collects published messages so tests can compare them. context is declared before types,
// which is built from it.
class ParametersCopyTest : public ::testing::Test {
protected:
    ParametersImpl& Impl(Parameters& p) { return ParametersInternal::Impl(p); }

    Testing::ErrorCapture errors;
    Nimbo::Context context;
    Types types{context};
};

// Every kind is stored under its own kind name, then the source is destroyed before any read.
// Every read and the object type must still succeed, so the copy cannot depend on storage owned by
// the source.
TEST_F(ParametersCopyTest, CopyOutlivesItsSourceWithEveryKind) {
    auto source = std::make_unique<Parameters>(types);
    for (const KindSample& row : Testing::OneSamplePerKind()) row.write(*source, row.kind);
    Impl(*source).SetObjectType("Point");
    Parameters copy(*source);
    source.reset();
    EXPECT_EQ("Point", copy.GetObjectType());
    for (const KindSample& row : Testing::OneSamplePerKind()) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(S_OK, row.read(copy, row.kind));
    }
}

// "d" is visible through linked only because of its defaults link. The copy has no link, so Exists
// is false, GetDefaults is null and the read fails with E_FAIL.
TEST_F(ParametersCopyTest, CopyHasNoDefaultsLink) {
    Parameters defaults(types);
    defaults.WriteInt32("d", 1);
    Parameters linked(types);
    Impl(linked).SetDefaults(&defaults);
    Parameters copy(linked);
    EXPECT_TRUE(linked.Exists("d"));
    EXPECT_FALSE(copy.Exists("d"));
    EXPECT_EQ(nullptr, Impl(copy).GetDefaults());
    int d = 0;
    EXPECT_EQ(E_FAIL, copy.ReadInt32("d", d));
}

// A copy of a bag with no properties keeps its object type. An object array with no elements keeps
// its recorded element type, reported as "Point[]".
TEST_F(ParametersCopyTest, EmptyBagCopyKeepsObjectTypeAndRecordedElementType) {
    Parameters typed(types);
    Impl(typed).SetObjectType("Point");
    Parameters copy(typed);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ("Point", copy.GetObjectType());

    Impl(typed).GetOrCreateObjectArray("a", "Point");
    Parameters withArray(typed);
    ZelUnicodeString type;
    EXPECT_TRUE(withArray.HasOwnTarnProperty("a", type));
    EXPECT_EQ("Point[]", type);
}

// Calls f(path, bag) for every bag nested in `bag`, objects and object-array elements, at every
// depth.
void ForEachNested(const Parameters& bag, const std::string& path,
                   const std::function<void(const std::string&, const Parameters&)>& f) {
    // Objects are visited before object arrays at each level, and each bag is reported before its
    // own children. Paths build up like "/inner/list[0]/deepest".
    const ParametersImpl& impl = ParametersInternal::Impl(bag);
    for (const auto& entry : impl.objects) {
        std::string inner = path + "/" + entry.first.str();
        f(inner, *entry.second);
        ForEachNested(*entry.second, inner, f);
    }
    for (const auto& entry : impl.objectArrays) {
        for (std::size_t i = 0; i < entry.second.elements.size(); ++i) {
            std::string inner = path + "/" + entry.first.str() + "[" + std::to_string(i) + "]";
            f(inner, *entry.second.elements[i]);
            ForEachNested(*entry.second.elements[i], inner, f);
        }
    }
}

// The source tree holds five nested bags: inner, inner/deeper, inner/list[0],
// inner/list[0]/deepest and elements[0]. Each case's nested count follows from this. Reading
// "inner" yields 3, a whole copy into the target yields 5, wrapping the source under a name adds
// the source itself for 6, and two array elements give 2×6=12.
TEST_F(ParametersCopyTest, NestedBagsBelongToTheRegistryOfTheBagTheyLandIn) {
    // The source lives in a second registry, which goes before the copies are used.
    auto otherContext = std::make_unique<Nimbo::Context>();
    auto otherTypes = std::make_unique<Types>(*otherContext);
    auto source = std::make_unique<Parameters>(*otherTypes);
    ParametersImpl& top = Impl(*source);
    Parameters* inner = top.GetOrCreateObject("inner");
    Impl(*inner).GetOrCreateObject("deeper")->WriteInt32("leaf", 1);
    std::vector<Parameters*>* list = Impl(*inner).GetOrCreateObjectArray("list", "");
    list->push_back(top.NewParameters("Parameters"));
    Impl(*list->back()).GetOrCreateObject("deepest");
    top.GetOrCreateObjectArray("elements", "")->push_back(top.NewParameters("Parameters"));

    struct Case {
        const char* path;
        std::function<long(Parameters& target, const Parameters& source)> copy;
        int nested;  // bags nested in the target afterwards
    } cases[] = {
        {"ReadParameters into a bag",
         [](Parameters& t, const Parameters& s) {
             return s.ReadParameters("inner", "Parameters", t);
         },
         3},
        {"WriteParameters",
         [](Parameters& t, const Parameters& s) { return t.WriteParameters("w", s); }, 6},
        {"PutObject",
         [](Parameters& t, const Parameters& s) {
             ParametersInternal::PutObject(t, "p", s);
             return S_OK;
         },
         6},
        {"the Parameters type",
         [this](Parameters& t, const Parameters& s) {
             return types.GetImpl().Serialize(&s, "Parameters", t);
         },
         5},
        {"WriteObject",
         [](Parameters& t, const Parameters& s) { return t.WriteObject("o", "Parameters", &s); },
         6},
        {"WriteObjectArray",
         [](Parameters& t, const Parameters& s) {
             return t.WriteObjectArray("a", "Parameters", {&s, &s});
         },
         12},
        {"decoding",
         [](Parameters& t, const Parameters& s) {
             return ParametersInternal::FromBinary(t, s.ToBinary());
         },
         5},
    };
    // Every target is created on the fixture's registry, not on the registry of the source.
    std::vector<std::unique_ptr<Parameters>> targets;
    for (const Case& c : cases) {
        targets.push_back(std::make_unique<Parameters>(types));
        EXPECT_EQ(S_OK, c.copy(*targets.back(), *source)) << c.path;
    }
    // The source and its registry are destroyed before the checks. A nested bag still bound to
    // them would fail the registry comparison or use a destroyed registry.
    source.reset();
    otherTypes.reset();
    otherContext.reset();

    // Messages from building the targets are dropped, so only the deliberate misses below are
    // counted.
    errors.Clear();
    int expectedTexts = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        int nested = 0;
        ForEachNested(*targets[i], "", [&](const std::string& path, const Parameters& bag) {
            ++nested;
            EXPECT_EQ(&types.GetImpl(), ParametersInternal::Impl(bag).types) << path;
            // A miss publishes through the registry of the nested bag.
            int missing = 0;
            EXPECT_EQ(E_FAIL, bag.ReadInt32("missing", missing)) << path;
        });
        EXPECT_EQ(cases[i].nested, nested);
        expectedTexts += nested;
    }
    // Each nested bag publishes one miss message, so the list holds 3+6+6+5+6+12+5=43 identical
    // texts.
    EXPECT_EQ(std::vector<std::string>(expectedTexts,
                                       "Parameters::ReadInt32() unknown property <missing>"),
              errors.Messages());
}

}  // namespace
}  // namespace Tarn

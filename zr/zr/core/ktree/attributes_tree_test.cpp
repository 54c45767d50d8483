/*
 * Checks the dictionary operations that parse values into trees: equality and conversion to a map
 * node. Each equality case fills two fresh dictionaries and compares them in both orders and
 * through operator!=, so the relation must be symmetric and the two operators must agree. The map
 * test looks at node types, values and attributes, then confirms that the map is detached from its
 * source.
 */
#include <zr/zr/core/ktree/attributes.h>
#include <zr/zr/core/ktree/node.h>

#include <gtest/gtest.h>

#include <functional>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TKsonString Text(TStringBuf kson)
{
    // Keeps the text form, so that cases can set it against the binary form that Set writes for
    // the same value.
    return TKsonString(kson, EKsonType::Node);
}

TEST(TAttributeDictionaryEqualityTest, Table)
{
    using TFill = std::function<void(IAttributeDictionary*)>;
    // The sides are fill functions, not ready dictionaries, so a case also controls insertion
    // order.
    struct TCase
    {
        TString Name;
        TFill Lhs;
        TFill Rhs;
        bool Expected;
    };
    auto nothing = [](IAttributeDictionary*) {};
    // Numbers of different types never match, even 1 and 1u, while doubles are compared with a
    // tolerance: a gap of 1e-7 is equal and one of 1e-5 is not. Key order is ignored inside map
    // values as well as in the dictionary itself.
    const std::vector<TCase> cases = {
        {"empty", nothing, nothing, true},
        {"empty and one key", nothing, [](auto* d) { d->Set("a", 1); }, false},
        {"text and binary int64", [](auto* d) { d->SetKson("a", Text("1")); }, [](auto* d) { d->Set("a", 1); }, true},
        {"int64 and uint64", [](auto* d) { d->SetKson("a", Text("1")); }, [](auto* d) { d->SetKson("a", Text("1u")); }, false},
        {"doubles within 1e-6", [](auto* d) { d->Set("a", 1.0); }, [](auto* d) { d->Set("a", 1.0000001); }, true},
        {"doubles apart", [](auto* d) { d->Set("a", 1.0); }, [](auto* d) { d->Set("a", 1.00001); }, false},
        {"insertion order",
            [](auto* d) {
                d->Set("a", 1);
                d->Set("b", "x");
            },
            [](auto* d) {
                d->Set("b", "x");
                d->Set("a", 1);
            },
            true},
        {"same count, other key", [](auto* d) { d->Set("a", 1); }, [](auto* d) { d->Set("b", 1); }, false},
        {"map values in another key order",
            [](auto* d) { d->SetKson("a", Text("{x=1;y=[1;2]}")); },
            [](auto* d) { d->SetKson("a", Text("{y=[1;2];x=1}")); },
            true},
        {"attributes of values", [](auto* d) { d->SetKson("a", Text("<p=1>1")); }, [](auto* d) { d->SetKson("a", Text("<p=2>1")); }, false},
    };
    for (const auto& testCase : cases) {
        auto lhs = CreateEphemeralAttributes();
        auto rhs = CreateEphemeralAttributes();
        testCase.Lhs(lhs.Get());
        testCase.Rhs(rhs.Get());
        EXPECT_EQ(testCase.Expected, *lhs == *rhs) << testCase.Name;
        EXPECT_EQ(testCase.Expected, *rhs == *lhs) << testCase.Name;
        EXPECT_EQ(!testCase.Expected, *lhs != *rhs) << testCase.Name;
    }
    // Two different implementations compare equal, since only their pairs count.
    EXPECT_TRUE(EmptyAttributes() == *CreateEphemeralAttributes());
}

TEST(TAttributeDictionaryToMapTest, OneChildPerAttribute)
{
    auto attributes = CreateEphemeralAttributes();
    attributes->Set("a", 1);
    // A list with its own attribute shows that ToMap parses the whole value, attributes included.
    attributes->SetKson("b", Text("<p=%true>[2]"));

    auto map = attributes->ToMap();
    ASSERT_EQ(2, map->GetChildCount());
    EXPECT_EQ(ENodeType::Int64, map->GetChildOrThrow("a")->GetType());
    EXPECT_EQ(1, map->GetChildOrThrow("a")->AsInt64()->GetValue());
    auto list = map->GetChildOrThrow("b")->AsList();
    ASSERT_EQ(1, list->GetChildCount());
    EXPECT_EQ(2, list->GetChildOrThrow(0)->AsInt64()->GetValue());
    // The default is false, so true can only come from the parsed attribute.
    EXPECT_TRUE(list->Attributes().Get<bool>("p", false));

    // The map is new: changing it leaves the dictionary alone.
    map->RemoveChild("a");
    EXPECT_TRUE(attributes->Contains("a"));

    // An empty dictionary gives an empty map, not a null pointer.
    EXPECT_EQ(0, CreateEphemeralAttributes()->ToMap()->GetChildCount());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

/*
 * Checks the helpers that merge, compare and copy whole node trees. Trees are written as KSON
 * text, parsed by Build and printed again by Text, so most checks compare two strings instead of
 * walking nodes. Printing an input before a call, or building it anew from its literal, shows
 * whether the call changed it. Independence of a result is checked by editing the result and then
 * printing the source once more.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kpath_client.h>
#include <zr/zr/core/ktree/node_serialize.h>

#include <zr/zr/core/kson/writer.h>

#include <gtest/gtest.h>

#include <util/stream/str.h>

#include <limits>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

INodePtr Build(TStringBuf kson)
{
    return ConvertToNode(TKsonString(kson, EKsonType::Node), GetEphemeralNodeFactory(false));
}

// Text with sorted keys and attributes, so that equal trees print the same.
TString Text(const INodePtr& node)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
    Serialize(node, &writer);
    return output.Str();
}

// Puts the value into the node directly, so NaN and negative zero reach the comparison without
// depending on how KSON text writes or parses them.
INodePtr MakeDouble(double value)
{
    auto node = GetEphemeralNodeFactory(false)->CreateDouble();
    node->SetValue(value);
    return node;
}

TEST(TPatchNodeTest, Table)
{
    struct TCase
    {
        TStringBuf Base;
        TStringBuf Patch;
        TStringBuf Expected;
    };
    const std::vector<TCase> cases = {
        {"{a=1;b={c=2;d=3}}", "{b={d=4;e=5};f=6}", "{a=1;b={c=2;d=4;e=5};f=6}"},
        {"{a={b={c=1}}}", "{a={b={d=2}}}", "{a={b={c=1;d=2}}}"},
        // Lists, scalars and entities are replaced whole.
        {"[1;2]", "[3]", "[3]"},
        {"{a=[1;2]}", "{a=[3]}", "{a=[3]}"},
        {"{a=1}", "#", "#"},
        {"#", "{a=1}", "{a=1}"},
        {"{a={x=1}}", "{a=2}", "{a=2}"},
        // Attributes: maps take the patch's over the base's; other nodes keep the base's
        // only when the kinds agree.
        {"<x=1>{a=1}", "s", "s"},
        {"<p=1>s", "<q=2>t", "<p=1;q=2>t"},
        {"<p=1>s", "<p=2>t", "<p=2>t"},
        {"<p=1>1", "<q=2>2u", "<q=2>2u"},
        {"<p=1;r=1>{a=1}", "<p=2>{b=2}", "<p=2;r=1>{a=1;b=2}"},
        {"{a=<p=1>{x=1}}", "{a=<p=2>{y=2}}", "{a=<p=2>{x=1;y=2}}"},
        {"{a=<p=1>1}", "{a=<q=2>2}", "{a=<p=1;q=2>2}"},
    };
    for (const auto& testCase : cases) {
        auto base = Build(testCase.Base);
        auto patch = Build(testCase.Patch);
        // The inputs are printed before the patch runs; printing them only afterwards would
        // compare a changed tree with itself.
        auto baseText = Text(base);
        auto patchText = Text(patch);

        auto result = PatchNode(base, patch);
        // The expected text goes through Build and Text too, so it can be written in short form
        // without the quotes and separators that the writer adds.
        EXPECT_EQ(Text(Build(testCase.Expected)), Text(result)) << testCase.Base << " + " << testCase.Patch;
        EXPECT_EQ(baseText, Text(base)) << testCase.Base;
        EXPECT_EQ(patchText, Text(patch)) << testCase.Patch;
        // A new node is due even where one side wins outright: "{a=1}" patched with "#" gives an
        // entity that is not the patch node itself.
        EXPECT_NE(result, base);
        EXPECT_NE(result, patch);
    }
}

TEST(TPatchNodeTest, ResultSharesNothingWithInputs)
{
    auto base = Build("{a={b=1};c=[1]}");
    auto patch = Build("{d={e=2}}");
    auto result = PatchNode(base, patch)->AsMap();

    // Here "a" and "c" come from the base alone and "d" from the patch alone. These are the
    // subtrees a merge could be tempted to reuse, and a reused one would carry the edit back into
    // its input.
    result->FindChild("a")->AsMap()->AddChild("x", Build("1"));
    result->FindChild("d")->AsMap()->AddChild("y", Build("2"));
    result->FindChild("c")->MutableAttributes()->Set("z", 3);

    EXPECT_EQ(Text(Build("{a={b=1};c=[1]}")), Text(base));
    EXPECT_EQ(Text(Build("{d={e=2}}")), Text(patch));
}

TEST(TAreNodesEqualTest, Table)
{
    struct TCase
    {
        TStringBuf Lhs;
        TStringBuf Rhs;
        bool Expected;
    };
    // Integer kinds must match (1 against 1u differs), attribute and map order does not count,
    // list order does. Doubles are compared with a tolerance: a difference of 0.0000005 passes and
    // one of 0.000002 does not.
    const std::vector<TCase> cases = {
        {"1", "1", true},
        {"1", "2", false},
        {"1", "1u", false},
        {"1", "1.0", false},
        {"%true", "%true", true},
        {"%true", "%false", false},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"\"\"", "\"\"", true},
        {"#", "#", true},
        {"<a=1>#", "#", false},
        {"<a=1>#", "<a=1>#", true},
        {"<a=1>1", "<a=2>1", false},
        {"<a=1>1", "<a=1u>1", false},
        {"<a=1;b=2>1", "<b=2;a=1>1", true},
        {"<a=<x=1>1>1", "<a=<x=2>1>1", false},
        {"{a=1;b=2}", "{b=2;a=1}", true},
        {"{a=1;b=2}", "{a=1}", false},
        {"{a=1}", "{b=1}", false},
        {"{a={b=[1;{c=2}]}}", "{a={b=[1;{c=2}]}}", true},
        {"{a={b=[1;{c=2}]}}", "{a={b=[1;{c=3}]}}", false},
        {"[1;2]", "[2;1]", false},
        {"[1;2]", "[1;2;3]", false},
        {"[]", "{}", false},
        {"1.0", "1.0000005", true},
        {"1.0", "1.000002", false},
    };
    for (const auto& testCase : cases) {
        auto lhs = Build(testCase.Lhs);
        auto rhs = Build(testCase.Rhs);
        EXPECT_EQ(testCase.Expected, AreNodesEqual(lhs, rhs)) << testCase.Lhs << " vs " << testCase.Rhs;
        // The swapped call catches a comparison that walks one side only, such as "{a=1;b=2}"
        // against "{a=1}", where the extra key shows from one direction.
        EXPECT_EQ(testCase.Expected, AreNodesEqual(rhs, lhs)) << testCase.Rhs << " vs " << testCase.Lhs;
    }
}

TEST(TAreNodesEqualTest, DoublesAndNulls)
{
    auto nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(AreNodesEqual(MakeDouble(nan), MakeDouble(nan)));
    EXPECT_FALSE(AreNodesEqual(MakeDouble(nan), MakeDouble(1.0)));
    EXPECT_TRUE(AreNodesEqual(MakeDouble(-0.0), MakeDouble(0.0)));

    auto node = Build("{a=1}");
    EXPECT_TRUE(AreNodesEqual(nullptr, nullptr));
    EXPECT_FALSE(AreNodesEqual(node, nullptr));
    EXPECT_FALSE(AreNodesEqual(nullptr, node));
    EXPECT_TRUE(AreNodesEqual(node, node));
}

TEST(TCloneNodeTest, DeepCopyWithAttributes)
{
    auto source = Build("<p=1>{a=<q=2>[1;{b=2}];c=#}");
    auto copy = CloneNode(source);
    EXPECT_NE(copy, source);
    EXPECT_TRUE(AreNodesEqual(copy, source));
    EXPECT_EQ(Text(source), Text(copy));

    // The edits touch three depths: an attribute of the root, an attribute of a child, and a map
    // inside a list. A shallow copy would let the deeper ones through to the source.
    copy->MutableAttributes()->Set("p", 5);
    copy->AsMap()->FindChild("a")->MutableAttributes()->Remove("q");
    copy->AsMap()->FindChild("a")->AsList()->FindChild(1)->AsMap()->AddChild("z", Build("1"));
    EXPECT_EQ(Text(Build("<p=1>{a=<q=2>[1;{b=2}];c=#}")), Text(source));

    // A copy is detached and made by the attribute-showing factory.
    auto child = CloneNode(source->AsMap()->FindChild("a"));
    // The child has a parent in the source tree, but its copy must be a root that can be attached
    // elsewhere.
    EXPECT_FALSE(child->GetParent());
    EXPECT_EQ(Text(Build("<q=2>[1;{b=2}]")), Text(child));

    // A null source gives an entity node, not a null pointer.
    auto entity = CloneNode(nullptr);
    ASSERT_TRUE(entity);
    EXPECT_EQ(ENodeType::Entity, entity->GetType());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

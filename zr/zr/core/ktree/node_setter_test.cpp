/*
 * Tests overwriting a node in place, looking at the tree's text form, node identity, paths and
 * parents afterwards. Build parses a tree, SetSelf calls DoSetSelf for the target's kind, ErrorOf
 * reduces a thrown error to its innermost message, and Text prints the result. A table covers the
 * eight node kinds; the other tests look at what text cannot show, such as detached children,
 * children kept after a failure, the hide flag and null arguments.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_detail.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <zr/zr/core/ktree/node_setter.h>
#include <zr/zr/core/ktree/tree_visitor.h>

#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/exception/exception.h>

#include <gtest/gtest.h>

#include <util/stream/str.h>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

INodePtr Build(TStringBuf kson, bool hideAttributes = false)
{
    return ConvertToNode(TKsonString(kson, EKsonType::Node), GetEphemeralNodeFactory(hideAttributes));
}

TString Text(const INodePtr& root)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
    // Sorted keys make the text independent of the order in which a map stores its items.
    VisitTree(root, &writer, /*sortedKeys*/ true);
    return output.Str();
}

// Overwrites the node from the value as the Set verb on the node itself does.
void SetSelf(const INodePtr& node, TStringBuf value)
{
    auto* base = dynamic_cast<TNodeBase*>(node.Get());
    ASSERT_TRUE(base);
    TKsonString kson(value, EKsonType::Node);
    // Chosen by the target's kind, not the value's, so a mismatched value still reaches the setter
    // and is refused there.
    switch (node->GetType()) {
        case ENodeType::String: base->DoSetSelf(node->AsString().Get(), kson); break;
        case ENodeType::Int64: base->DoSetSelf(node->AsInt64().Get(), kson); break;
        case ENodeType::Uint64: base->DoSetSelf(node->AsUint64().Get(), kson); break;
        case ENodeType::Double: base->DoSetSelf(node->AsDouble().Get(), kson); break;
        case ENodeType::Boolean: base->DoSetSelf(node->AsBoolean().Get(), kson); break;
        case ENodeType::Map: base->DoSetSelf(node->AsMap().Get(), kson); break;
        case ENodeType::List: base->DoSetSelf(node->AsList().Get(), kson); break;
        case ENodeType::Entity: base->DoSetSelf(node->AsEntity().Get(), kson); break;
        default: FAIL();
    }
}

// The text of the innermost error, or empty when the action succeeds. The value is
// parsed from its raw form, and the parser wraps what the setter throws.
TString ErrorOf(const std::function<void()>& action)
{
    try {
        action();
        return {};
    } catch (const TErrorException& ex) {
        const TError* error = &ex.Error();
        // Follows the first inner error down to the one with none, so a duplicate key inside a
        // nested map yields "Duplicate key ..." without the parser's wrapping.
        while (!error->InnerErrors().empty()) {
            error = &error->InnerErrors().front();
        }
        return error->GetMessage();
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

TString TypeMismatch(TStringBuf node, TStringBuf value)
{
    // The callers spell the names in lower case, so plain %v inside quotes gives the same text as
    // %Qlv in the setter.
    return Format("Cannot update \"%v\" node with \"%v\" value; types must match", node, value);
}

TEST(TNodeSetterTest, SetSelf)
{
    struct TCase
    {
        TString Tree; // the target is the child "x" of this map
        TString Value;
        TString Expected;
        // Empty when the Set should succeed; otherwise Expected repeats the original tree.
        TString Error;
    };
    // Rows worth knowing: 9223372036854775807u is the largest unsigned value an int64 node takes;
    // 7 enters a uint64 node as 7u; attributes are merged, so <a=1>red keeps b=2; and where a
    // duplicate key sits deep in the value, neither k=2 nor m=3 from its attributes reaches the
    // node.
    std::vector<TCase> cases{
        {"{x=<b=2>\"old\"}", "red", "{\"x\"=<\"b\"=2;>\"red\";}", ""},
        {"{x=<b=2>\"old\"}", "<a=1>red", "{\"x\"=<\"a\"=1;\"b\"=2;>\"red\";}", ""},
        // A failed Set changes nothing, attributes included.
        {"{x=<b=2>\"old\"}", "<a=1>5", "{\"x\"=<\"b\"=2;>\"old\";}", TypeMismatch("string", "int64")},
        {"{x=\"s\"}", "#", "{\"x\"=\"s\";}", TypeMismatch("string", "entity")},
        {"{x=\"s\"}", "[]", "{\"x\"=\"s\";}", TypeMismatch("string", "list")},
        {"{x=\"s\"}", "{}", "{\"x\"=\"s\";}", TypeMismatch("string", "map")},
        {"{x=0.}", "5", "{\"x\"=0.;}", TypeMismatch("double", "int64")},
        {"{x=0.}", "2.5", "{\"x\"=2.5;}", ""},
        {"{x=%false}", "%true", "{\"x\"=%true;}", ""},
        {"{x=%false}", "1", "{\"x\"=%false;}", TypeMismatch("boolean", "int64")},
        {"{x=1}", "5u", "{\"x\"=5;}", ""},
        {"{x=1}", "-7", "{\"x\"=-7;}", ""},
        {"{x=1}", "18446744073709551615u", "{\"x\"=1;}", "Argument value 18446744073709551615 is out of expected range"},
        {"{x=1}", "9223372036854775807u", "{\"x\"=9223372036854775807;}", ""},
        {"{x=1u}", "-1", "{\"x\"=1u;}", "Argument value -1 is out of expected range"},
        {"{x=1u}", "7", "{\"x\"=7u;}", ""},
        {"{x=1u}", "\"7\"", "{\"x\"=1u;}", TypeMismatch("uint64", "string")},
        {"{x={o=1}}", "{a=1;b={c=2}}", "{\"x\"={\"a\"=1;\"b\"={\"c\"=2;};};}", ""},
        {"{x={o=1}}", "<m=%true>{}", "{\"x\"=<\"m\"=%true;>{};}", ""},
        {"{x={o=1}}", "5", "{\"x\"={\"o\"=1;};}", TypeMismatch("map", "int64")},
        {"{x={o=1}}", "[1]", "{\"x\"={\"o\"=1;};}", TypeMismatch("map", "list")},
        {"{x={o=1}}", "{a=1;b=2;a=3}", "{\"x\"={\"o\"=1;};}", "Duplicate key \"a\""},
        {"{x=<k=1>{o=1}}", "<k=2;m=3>{a=1;b={c=2;c=3}}", "{\"x\"=<\"k\"=1;>{\"o\"=1;};}", "Duplicate key \"c\""},
        {"{x=[1;2;3]}", "[4;<q=1>{z=5}]", "{\"x\"=[4;<\"q\"=1;>{\"z\"=5;};];}", ""},
        {"{x=[1;2;3]}", "[]", "{\"x\"=[];}", ""},
        {"{x=[1;2;3]}", "7", "{\"x\"=[1;2;3;];}", TypeMismatch("list", "int64")},
        {"{x=[1;2;3]}", "[4;{a=1;a=2}]", "{\"x\"=[1;2;3;];}", "Duplicate key \"a\""},
        {"{x=#}", "<a=1>#", "{\"x\"=<\"a\"=1;>#;}", ""},
        {"{x=#}", "1", "{\"x\"=#;}", TypeMismatch("entity", "int64")},
    };

    for (const auto& testCase : cases) {
        auto root = Build(testCase.Tree)->AsMap();
        auto target = root->GetChildOrThrow("x");
        auto error = ErrorOf([&] { SetSelf(target, testCase.Value); });
        EXPECT_EQ(error, testCase.Error) << testCase.Tree << " <- " << testCase.Value;
        EXPECT_EQ(Text(root), testCase.Expected) << testCase.Tree << " <- " << testCase.Value;
        // The node itself stays, in its place.
        EXPECT_EQ(root->FindChild("x"), target);
        // The path depends on the parent, so /x shows the node is still attached under its key.
        EXPECT_EQ(target->GetPath(), "/x");
    }
}

TEST(TNodeSetterTest, ReplacedChildrenAreDetached)
{
    auto list = Build("[1;2;3]")->AsList();
    // Holding the pointers keeps the old items alive after the list drops them, so their parent
    // can be inspected.
    auto oldChildren = list->GetChildren();
    SetSelf(list, "[4;5]");
    EXPECT_EQ(Text(list), "[4;5;]");
    for (const auto& child : oldChildren) {
        EXPECT_FALSE(child->GetParent());
    }
    for (const auto& child : list->GetChildren()) {
        EXPECT_EQ(child->GetType(), ENodeType::Int64);
        EXPECT_EQ(child->GetParent().Get(), static_cast<ICompositeNode*>(list.Get()));
    }

    auto map = Build("{a=1;b=2}")->AsMap();
    auto a = map->GetChildOrThrow("a");
    SetSelf(map, "{a=3}");
    EXPECT_FALSE(a->GetParent());
    // Reusing key a does not reuse its node: the old one is detached and a new one takes the key.
    EXPECT_NE(map->GetChildOrThrow("a"), a);
    EXPECT_EQ(map->GetChildOrThrow("a")->GetPath(), "/a");
}

TEST(TNodeSetterTest, FailedSetKeepsChildrenAttached)
{
    auto root = Build("{l=[1;{a=2}]; m={a=1}}")->AsMap();
    auto list = root->GetChildOrThrow("l")->AsList();
    auto map = root->GetChildOrThrow("m")->AsMap();
    auto item = list->GetChildOrThrow(1);
    auto a = map->GetChildOrThrow("a");

    // The duplicate comes in the last item, when 5 and 6 have already been built, and still
    // nothing may reach the list.
    EXPECT_FALSE(ErrorOf([&] { SetSelf(list, "[5;6;{b=1;b=2}]"); }).empty());
    // Here the duplicate sits deeper, in a list inside the map value, after x was already staged.
    EXPECT_FALSE(ErrorOf([&] { SetSelf(map, "{x=1;y=[\"z\";1u;#;{q=1;q=1}]}"); }).empty());

    EXPECT_EQ(list->GetChildOrThrow(1), item);
    EXPECT_EQ(item->GetParent().Get(), static_cast<ICompositeNode*>(list.Get()));
    EXPECT_EQ(item->GetPath(), "/l/1");
    EXPECT_EQ(map->GetChildOrThrow("a"), a);
    EXPECT_EQ(a->GetPath(), "/m/a");
    EXPECT_EQ(map->GetChildCount(), 1);
    EXPECT_EQ(root->GetChildOrThrow("l"), list);
}

TEST(TNodeSetterTest, NewChildrenKeepTheHideFlag)
{
    // With both values tried, a factory that ignored the node's flag and used a fixed one would
    // fail one of the rounds. The checks cover direct items and those nested below them.
    for (bool hide : {false, true}) {
        auto root = Build("{l=[]; m={}}", hide)->AsMap();
        SetSelf(root->GetChildOrThrow("l"), "[{a=1}]");
        SetSelf(root->GetChildOrThrow("m"), "{b=[2]}");
        auto item = root->GetChildOrThrow("l")->AsList()->GetChildOrThrow(0);
        EXPECT_EQ(item->ShouldHideAttributes(), hide);
        EXPECT_EQ(item->AsMap()->GetChildOrThrow("a")->ShouldHideAttributes(), hide);
        auto b = root->GetChildOrThrow("m")->AsMap()->GetChildOrThrow("b");
        EXPECT_EQ(b->AsList()->GetChildOrThrow(0)->ShouldHideAttributes(), hide);
    }
}

TEST(TNodeSetterTest, MalformedValue)
{
    auto node = Build("\"s\"");
    // The missing closing quote makes parsing fail, so Commit isn't reached. The message is the
    // parser's own, and the test just requires that there is one.
    EXPECT_FALSE(ErrorOf([&] { SetSelf(node, "\"abc"); }).empty());
    EXPECT_EQ(node->AsString()->GetValue(), "s");
}

TEST(TNodeSetterTest, NullArgumentsAreFatal)
{
    auto node = Build("\"s\"")->AsString();
    auto factory = CreateEphemeralNodeFactory(false);
    auto builder = CreateBuilderFromFactory(factory.get());
    auto producer = ConvertToProducer(TKsonString(TStringBuf("x"), EKsonType::Node));
    // The type is spelled out because TNode cannot be deduced from nullptr. EXPECT_DEATH runs the
    // statement in a child process, so the node and the builder here stay usable for the call
    // after it.
    EXPECT_DEATH(SetNodeFromProducer<IStringNode>(nullptr, producer, builder.get()), "ZR_VERIFY.*node");
    EXPECT_DEATH(SetNodeFromProducer(node.Get(), producer, nullptr), "ZR_VERIFY.*builder");

    SetNodeFromProducer(node.Get(), producer, builder.get());
    EXPECT_EQ(node->GetValue(), "x");
    // SetNodeFromProducer does not commit the caller's factory; whoever made the builder does that
    // afterwards.
    factory->Commit();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

/*
 * Tests the tree builder in two ways: by parsing KSON text into nodes through ConvertToNode, and
 * by sending events to a builder by hand. Most results are compared as text, since the written
 * form shows structure, attributes and scalar types at once. Hand-driven tests follow the order
 * BeginTree, events, EndTree, and the last tests break that order or the nesting to pin down which
 * mistakes throw and which abort.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <zr/zr/core/ktree/tree_builder.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <util/stream/str.h>

namespace NZR::NKTree {
namespace {

using NKson::EKsonFormat;
using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

INodeFactory* Factory()
{
    // Attributes stay visible, so that text comparisons cover them too.
    return GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
}

INodePtr Build(TStringBuf kson, EKsonType type = EKsonType::Node, INodeFactory* factory = Factory())
{
    return ConvertToNode(TKsonString(kson, type), factory);
}

TString Write(const INodePtr& node, EKsonFormat format = EKsonFormat::Text)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, format);
    Serialize(node, &writer);
    return output.Str();
}

TString Text(const INodePtr& node)
{
    return Write(node);
}

// Errors of a consumer come out of the parser that drives it as its innermost error.
const TError& Innermost(const TError& error)
{
    // Follows the first inner error at each level. The result refers into the argument and is
    // valid only as long as that lives.
    return error.InnerErrors().empty() ? error : Innermost(error.InnerErrors().front());
}

// Returns a copy, because the exception that owns the error is gone after the catch block. If
// nothing is thrown, the test is marked failed and an empty error lets the caller's checks go on.
// Other exception types pass through.
template <class TFunc>
TError CatchError(TFunc&& func)
{
    try {
        func();
    } catch (const TErrorException& ex) {
        return Innermost(ex.Error());
    }
    ADD_FAILURE() << "No error thrown";
    return {};
}

TEST(TTreeBuilderTest, RoundTrip)
{
    // Each document is in the writer's own text form, so it must come back unchanged:
    // through a tree, and through a tree written as binary and read back.
    const std::vector<TString> documents{
        "\"\"",
        "\"a\\\"b\\\\c\\n\\0\\xFF\"",
        "-9223372036854775808",
        "18446744073709551615u",
        "0u",
        "2.5",
        "-0.",
        "%nan",
        "%inf",
        "%true",
        "%false",
        "#",
        "{}",
        "[]",
        "<\"a\"=1;>#",
        "<\"a\"=<\"b\"=[1;];>{\"c\"=#;};\"z\"=\"y\";>[]",
        "{\"\"=1;\"a\"={\"b\"=[{};[];#;];};\"b\"=<\"x\"=%true;>\"s\";}",
        "[<\"k\"=1;>[<\"l\"=2;>{\"m\"=3u;};];4.;]",
    };
    for (const auto& document : documents) {
        auto node = Build(document);
        EXPECT_EQ(Text(node), document);

        // Binary output is checked by rebuilding a tree from it and comparing the text, which
        // would expose a lost type such as 3u coming back as 3.
        auto binary = Write(node, EKsonFormat::Binary);
        EXPECT_EQ(Text(Build(binary)), document) << document;
    }
}

// Input spacing and key order do not survive: keys come out sorted and each item ends with a
// semicolon.
TEST(TTreeBuilderTest, CanonicalForm)
{
    struct TCase
    {
        TString Input;
        TString Expected;
    };
    std::vector<TCase> cases{
        {"{ b = 1 ; a = 2 ; c = { z = 1 ; y = 2 } }", "{\"a\"=2;\"b\"=1;\"c\"={\"y\"=2;\"z\"=1;};}"},
        {"< b = 1 ; a = 2 > 5", "<\"a\"=2;\"b\"=1;>5"},
        // A repeated attribute key keeps the last value.
        {"< a = 1 ; a = 2 > 5", "<\"a\"=2;>5"},
        {"[ 1 ; \"s\" ; 2u ; 0.5 ; %false ; # ]", "[1;\"s\";2u;0.5;%false;#;]"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Text(Build(testCase.Input)), testCase.Expected) << testCase.Input;
    }
}

TEST(TTreeBuilderTest, Fragments)
{
    struct TCase
    {
        TString Input;
        EKsonType Type;
        TString Expected;
    };
    // The empty fragments matter: the list or map wrapped around the events supplies a root even
    // when there is no item, while EndTree would abort without one.
    std::vector<TCase> cases{
        {"1;<a=1>2;{b=3}", EKsonType::ListFragment, "[1;<\"a\"=1;>2;{\"b\"=3;};]"},
        {"", EKsonType::ListFragment, "[]"},
        {"b=1;a=[2]", EKsonType::MapFragment, "{\"a\"=[2;];\"b\"=1;}"},
        {"", EKsonType::MapFragment, "{}"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Text(Build(testCase.Input, testCase.Type)), testCase.Expected) << testCase.Input;
    }
}

TEST(TTreeBuilderTest, NodesAndAttributes)
{
    auto builder = CreateBuilderFromFactory(Factory());
    builder->BeginTree();
    // These attributes wait in the builder until the next node, the list, is added. AddNode merges
    // them as the list opens and then clears them, so they do not reach its children.
    builder->OnBeginAttributes();
    builder->OnKeyedItem("a");
    builder->OnInt64Scalar(1);
    builder->OnEndAttributes();
    builder->OnBeginList();
    builder->OnListItem();
    builder->OnStringScalar("x");
    builder->OnListItem();
    builder->OnBeginAttributes();
    builder->OnKeyedItem("b");
    // This map is part of an attribute value. Its events are forwarded to the attribute consumer,
    // so it never enters the builder's own container stack.
    builder->OnBeginMap();
    builder->OnKeyedItem("c");
    builder->OnEntity();
    builder->OnEndMap();
    builder->OnEndAttributes();
    builder->OnUint64Scalar(7);
    builder->OnEndList();
    auto root = builder->EndTree();

    EXPECT_EQ(root->GetType(), ENodeType::List);
    EXPECT_EQ(root->Attributes().ListKeys(), std::vector<TString>{"a"});
    EXPECT_EQ(root->Attributes().Get<int>("a", 0), 1);
    auto children = root->AsList()->GetChildren();
    ASSERT_EQ(children.size(), 2u);
    // The first child has no attributes, which shows that those of the list were cleared after
    // use.
    EXPECT_EQ(children[0]->Attributes().ListKeys().size(), 0u);
    EXPECT_EQ(children[1]->GetValue<uint64_t>(), 7u);
    EXPECT_EQ(Text(root), "<\"a\"=1;>[\"x\";<\"b\"={\"c\"=#;};>7u;]");
    EXPECT_EQ(children[1]->GetParent(), root);
}

TEST(TTreeBuilderTest, OnNodeLinksWithoutCopy)
{
    auto given = Build("<a=1;b=2>{c=3}");
    auto builder = CreateBuilderFromFactory(Factory());
    builder->BeginTree();
    builder->OnBeginMap();
    builder->OnKeyedItem("k");
    // Attributes arrive between the key and its value. Their keys "b" and "d" go to the attribute
    // consumer and do not touch KeyBuffer, so "k" is still pending when the node is given.
    builder->OnBeginAttributes();
    builder->OnKeyedItem("b");
    builder->OnStringScalar("new");
    builder->OnKeyedItem("d");
    builder->OnInt64Scalar(4);
    builder->OnEndAttributes();
    builder->OnNode(given);
    builder->OnEndMap();
    auto root = builder->EndTree();

    // Compares pointers: the child is the given node itself, so the merge below also changes what
    // the caller holds.
    EXPECT_EQ(root->AsMap()->FindChild("k"), given);
    EXPECT_EQ(given->GetParent(), root);
    // Pending attributes win over equal keys of the node; its other keys stay.
    EXPECT_EQ(Text(given), "<\"a\"=1;\"b\"=\"new\";\"d\"=4;>{\"c\"=3;}");

    // A node given at the top becomes the root.
    builder->BeginTree();
    // With no container open, AddNode only records the result and makes no AddChild call, so a
    // node that already has a parent can be given here.
    builder->OnNode(given->AsMap()->GetChildOrThrow("c"));
    EXPECT_EQ(Text(builder->EndTree()), "3");
}

TEST(TTreeBuilderTest, RawAndRepeatedValues)
{
    auto builder = CreateBuilderFromFactory(Factory());
    builder->BeginTree();
    builder->OnBeginMap();
    builder->OnKeyedItem("r");
    // A raw node stands for the value of "r", while the raw map fragment after it brings its own
    // keys and adds "s" and "q" to the map still open.
    builder->OnRaw("<x=1>[1;{a=b}]", EKsonType::Node);
    builder->OnRaw("s=\"t\";q=#", EKsonType::MapFragment);
    builder->OnEndMap();
    EXPECT_EQ(Text(builder->EndTree()), "{\"q\"=#;\"r\"=<\"x\"=1;>[1;{\"a\"=\"b\";};];\"s\"=\"t\";}");

    // Two values at the top: the later one is the result. The builder is reusable.
    builder->BeginTree();
    builder->OnInt64Scalar(1);
    builder->OnRaw("[2]", EKsonType::Node);
    EXPECT_EQ(Text(builder->EndTree()), "[2;]");

    builder->BeginTree();
    builder->OnBooleanScalar(true);
    EXPECT_EQ(Text(builder->EndTree()), "%true");
}

TEST(TTreeBuilderTest, UsesGivenFactory)
{
    // Hiding affects the written text at both levels, but the attribute itself is still stored and
    // can be read from the node.
    auto hiding = Build("<a=1>{b=<c=2>3}", EKsonType::Node, GetEphemeralNodeFactory(/*shouldHideAttributes*/ true));
    EXPECT_EQ(Text(hiding), "{\"b\"=3;}");
    EXPECT_EQ(hiding->Attributes().Get<int>("a", 0), 1);

    auto factory = CreateEphemeralNodeFactory(/*shouldHideAttributes*/ true);
    // The conversion gets a raw pointer, so the local variable has to keep the factory alive
    // meanwhile.
    EXPECT_EQ(Text(ConvertToNode(TKsonString(TStringBuf("<a=1>2"), EKsonType::Node), factory.get())), "2");
    factory->Commit();
}

TEST(TTreeBuilderTest, Errors)
{
    struct TCase
    {
        TString Input;
        int Code;
        TString Message;
    };
    // In the last case "a" is both an attribute and a child, which is no clash because the two are
    // stored apart; only the inner "c" repeats. Code 1 is what an error thrown without an explicit
    // code carries.
    std::vector<TCase> cases{
        {"{a=1;b=2;a=3}", 1, "Duplicate key \"a\""},
        {"{a={};a={}}", 1, "Duplicate key \"a\""},
        {"[{\"x/y\"=1;\"x/y\"=[]}]", 1, "Duplicate key \"x/y\""},
        {"<a=1>{a=1;b={c=1;c=2}}", 1, "Duplicate key \"c\""},
    };
    for (const auto& testCase : cases) {
        auto error = CatchError([&] { Build(testCase.Input); });
        EXPECT_EQ(static_cast<int>(error.GetCode()), testCase.Code) << testCase.Input;
        EXPECT_EQ(error.GetMessage(), testCase.Message) << testCase.Input;
    }

    // The map keeps its earlier child; the rejected one is not linked.
    auto builder = CreateBuilderFromFactory(Factory());
    builder->BeginTree();
    builder->OnBeginMap();
    builder->OnKeyedItem("a");
    builder->OnInt64Scalar(1);
    builder->OnKeyedItem("a");
    // AddChild refuses the second "a" and AddNode throws before pushing the list. The map
    // therefore stays on top of the stack, the next key overwrites the pending one, and a single
    // OnEndMap closes everything.
    EXPECT_THROW(builder->OnBeginList(), TErrorException);
    builder->OnKeyedItem("b");
    builder->OnInt64Scalar(2);
    builder->OnEndMap();
    EXPECT_EQ(Text(builder->EndTree()), "{\"a\"=1;\"b\"=2;}");

    // Values without keys in a map and keys in a list meet the node kind checks.
    auto mapError = CatchError([] {
        auto builder = CreateBuilderFromFactory(Factory());
        builder->BeginTree();
        builder->OnBeginMap();
        // No key is pending, so AddNode treats the open container as a list and AsList fails on
        // the map. The map has no parent, hence "Root node" in the message.
        builder->OnInt64Scalar(1);
    });
    EXPECT_EQ(mapError.GetCode(), EErrorCode::ResolveError);
    EXPECT_EQ(mapError.GetMessage(), "Root node has invalid type: expected \"list\", actual \"map\"");

    auto listError = CatchError([] {
        auto builder = CreateBuilderFromFactory(Factory());
        builder->BeginTree();
        builder->OnBeginMap();
        builder->OnKeyedItem("l");
        builder->OnBeginList();
        builder->OnKeyedItem("k");
        // The reverse case: a pending key makes AddNode ask the list for its map view. The list
        // was linked under "l" when it opened, so the error can name the path /l.
        builder->OnInt64Scalar(1);
    });
    EXPECT_EQ(listError.GetMessage(), "Node /l has invalid type: expected \"map\", actual \"list\"");

    // Closing what is not open is an error, never a pop of an empty stack.
    for (bool list : {false, true}) {
        auto builder = CreateBuilderFromFactory(Factory());
        builder->BeginTree();
        builder->OnInt64Scalar(1);
        EXPECT_THROW(list ? builder->OnEndList() : builder->OnEndMap(), TErrorException);
        // The failed close changes nothing: the scalar is still the result and the tree can be
        // finished.
        EXPECT_EQ(Text(builder->EndTree()), "1");
    }
}

TEST(TTreeBuilderDeathTest, Misuse)
{
    EXPECT_DEATH(CreateBuilderFromFactory(nullptr), "Factory");
    // The stack is empty here, so the first check of EndTree passes and the missing result trips
    // the second.
    EXPECT_DEATH({
        auto builder = CreateBuilderFromFactory(Factory());
        builder->BeginTree();
        builder->EndTree();
    },
        "ResultNode");
    // Opening the list already set the result, so only the stack check can tell that the tree is
    // unfinished.
    EXPECT_DEATH({
        auto builder = CreateBuilderFromFactory(Factory());
        builder->BeginTree();
        builder->OnBeginList();
        builder->EndTree();
    },
        "NodeStack.size\\(\\) == 0");
    // A new tree cannot start inside an open map; its nodes would otherwise be added to the old
    // container.
    EXPECT_DEATH({
        auto builder = CreateBuilderFromFactory(Factory());
        builder->BeginTree();
        builder->OnBeginMap();
        builder->BeginTree();
    },
        "NodeStack.size\\(\\) == 0");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

/*
 * Tests reading and navigating ephemeral trees: index adjustment, typed value reads, casts between
 * node interfaces, path building and the errors of failed lookups. Build parses a literal tree,
 * and ExpectError runs an action and compares the error's code and full message, so the wording
 * and the node paths inside messages are pinned down too. Range failures of numeric reads go
 * through ExpectOutOfRange instead.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/exception_helpers.h>
#include <zr/zr/core/ktree/node.h>
#include <zr/zr/core/ktree/node_serialize.h>

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/exception/exception.h>

#include <gtest/gtest.h>

#include <functional>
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

void ExpectError(const std::function<void()>& action, int code, const TString& message)
{
    // ADD_FAILURE records a failure without entering the handler. The message compared is that of
    // the outermost error, and an exception of an unrelated type escapes and fails the test.
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const TErrorException& ex) {
        EXPECT_EQ(static_cast<int>(ex.Error().GetCode()), code) << message;
        EXPECT_EQ(ex.Error().GetMessage(), message);
    }
}

void ExpectOutOfRange(const std::function<void()>& action, const TString& value)
{
    // Range failures are caught as TSimpleException and compared by text alone, with no error
    // code.
    try {
        action();
        ADD_FAILURE() << "no error, expected out of range " << value;
    } catch (const TSimpleException& ex) {
        EXPECT_EQ(TString(ex.what()), "Argument value " + value + " is out of expected range");
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TNodeTest, TryAdjustChildIndex)
{
    struct TCase
    {
        int Index;
        int Count;
        std::optional<int> Expected;
    };
    // A negative index counts from the end: -1 of 3 is 2 and -3 of 3 is 0, while -4 would land at
    // -1 and gives nothing. Index 3 of 3 is one past the last, and an empty list has no valid
    // index. The smallest int probes the extreme, where negating the index would overflow.
    std::vector<TCase> cases{
        {-1, 3, 2},
        {-3, 3, 0},
        {-4, 3, std::nullopt},
        {3, 3, std::nullopt},
        {0, 3, 0},
        {2, 3, 2},
        {0, 0, std::nullopt},
        {-1, 0, std::nullopt},
        {std::numeric_limits<int>::min(), 3, std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(TryAdjustChildIndex(testCase.Index, testCase.Count), testCase.Expected)
            << testCase.Index << " of " << testCase.Count;
    }
}

TEST(TNodeTest, TypedReads)
{
    auto factory = GetEphemeralNodeFactory(false);

    auto negative = factory->CreateInt64();
    negative->SetValue(-5);
    // The INode:: prefix reaches the templated read, which the node's own GetValue would otherwise
    // hide.
    EXPECT_EQ(negative->INode::GetValue<double>(), -5.0);
    EXPECT_EQ(negative->INode::GetValue<int64_t>(), -5);
    ExpectOutOfRange([&] { negative->INode::GetValue<uint64_t>(); }, "-5");

    auto big = factory->CreateUint64();
    // 2^63 is one above the largest int64, so the signed read must fail; as a power of two it
    // converts to double exactly, which allows the equality check. One less, set below, is the
    // largest value that fits.
    big->SetValue(uint64_t(1) << 63);
    ExpectOutOfRange([&] { big->INode::GetValue<int64_t>(); }, "9223372036854775808");
    EXPECT_EQ(big->INode::GetValue<double>(), 9223372036854775808.0);
    big->SetValue((uint64_t(1) << 63) - 1);
    EXPECT_EQ(big->INode::GetValue<int64_t>(), std::numeric_limits<int64_t>::max());

    auto text = factory->CreateString();
    text->SetValue("abc");
    const TString& value = text->INode::GetValue<TString>();
    // Equal addresses show that a string read returns a reference to the stored value, not a copy.
    EXPECT_EQ(&value, &text->GetValue());

    auto flag = factory->CreateBoolean();
    flag->SetValue(true);
    EXPECT_TRUE(flag->INode::GetValue<bool>());

    // Kinds a read does not accept, with the accepted set named in a fixed order.
    auto tree = Build("{a={}; b=[\"x\"; 0]; c=1.5}");
    auto map = tree->AsMap();
    // Reads of int64 and uint64 both list the two integer kinds, since either accepts the other
    // when the number fits.
    ExpectError([&] { map->GetChildOrThrow("a")->GetValue<int64_t>(); }, 500,
        "Node /a has invalid type: expected one of {\"int64\", \"uint64\"}, actual \"map\"");
    ExpectError([&] { map->GetChildOrThrow("a")->GetValue<uint64_t>(); }, 500,
        "Node /a has invalid type: expected one of {\"int64\", \"uint64\"}, actual \"map\"");
    ExpectError([&] { map->GetChildOrThrow("c")->GetValue<TString>(); }, 500,
        "Node /c has invalid type: expected one of {\"string\"}, actual \"double\"");
    // A double read takes all three numeric kinds, although a Set on a double node refuses
    // integers.
    ExpectError([&] { map->GetChildOrThrow("b")->GetValue<double>(); }, 500,
        "Node /b has invalid type: expected one of {\"int64\", \"uint64\", \"double\"}, actual \"list\"");
    auto list = map->GetChildOrThrow("b")->AsList();
    ExpectError([&] { list->GetChildOrThrow(1)->GetValue<bool>(); }, 500,
        "Node /b/1 has invalid type: expected one of {\"boolean\"}, actual \"int64\"");
    ExpectError([&] { list->GetChildOrThrow(0)->GetValue<int64_t>(); }, 500,
        "Node /b/0 has invalid type: expected one of {\"int64\", \"uint64\"}, actual \"string\"");
    EXPECT_EQ(map->GetChildOrThrow("c")->GetValue<double>(), 1.5);

    EXPECT_EQ(NDetail::TScalarTypeTraits<double>::GetGetValueSupportedTypes().size(), 3u);
    EXPECT_EQ(NDetail::GetSetStringRepresentation({ENodeType::Map}), "{\"map\"}");
    EXPECT_EQ(NDetail::GetSetStringRepresentation({}), "{}");
}

TEST(TNodeTest, Casts)
{
    auto factory = GetEphemeralNodeFactory(false);
    // These nodes have no parent, so the errors below speak of the root node.
    std::vector<INodePtr> nodes{
        factory->CreateString(),
        factory->CreateInt64(),
        factory->CreateUint64(),
        factory->CreateDouble(),
        factory->CreateBoolean(),
        factory->CreateMap(),
        factory->CreateList(),
        factory->CreateEntity(),
    };

    struct TCast
    {
        ENodeType Expected;
        std::function<INodePtr(const INodePtr&)> Cast;
        std::function<IConstNodePtr(const IConstNodePtr&)> ConstCast;
    };
    // The two lambdas of a row read alike, but the field's signature passes INodePtr to one and
    // IConstNodePtr to the other, so they reach the mutable and the const cast.
    std::vector<TCast> casts{
        {ENodeType::String, [](auto n) { return n->AsString(); }, [](auto n) { return n->AsString(); }},
        {ENodeType::Int64, [](auto n) { return n->AsInt64(); }, [](auto n) { return n->AsInt64(); }},
        {ENodeType::Uint64, [](auto n) { return n->AsUint64(); }, [](auto n) { return n->AsUint64(); }},
        {ENodeType::Double, [](auto n) { return n->AsDouble(); }, [](auto n) { return n->AsDouble(); }},
        {ENodeType::Boolean, [](auto n) { return n->AsBoolean(); }, [](auto n) { return n->AsBoolean(); }},
        {ENodeType::Map, [](auto n) { return n->AsMap(); }, [](auto n) { return n->AsMap(); }},
        {ENodeType::List, [](auto n) { return n->AsList(); }, [](auto n) { return n->AsList(); }},
        {ENodeType::Entity, [](auto n) { return n->AsEntity(); }, [](auto n) { return n->AsEntity(); }},
        {ENodeType::Composite, [](auto n) { return n->AsComposite(); }, [](auto n) { return n->AsComposite(); }},
    };

    for (const auto& node : nodes) {
        auto type = node->GetType();
        for (const auto& cast : casts) {
            // Eight nodes against nine casts give 72 pairs. Ten match: each node its own kind,
            // plus map and list as Composite; the other 62 must throw.
            bool matches = cast.Expected == type ||
                (cast.Expected == ENodeType::Composite && (type == ENodeType::Map || type == ENodeType::List));
            if (matches) {
                // The cast has to return the same object under another interface, not a copy.
                EXPECT_EQ(cast.Cast(node).Get(), node.Get()) << Format("%v", type);
                EXPECT_EQ(cast.ConstCast(node).Get(), node.Get()) << Format("%v", type);
            } else {
                auto message = Format("Root node has invalid type: expected %Qlv, actual %Qlv", cast.Expected, type);
                ExpectError([&] { cast.Cast(node); }, 500, message);
                ExpectError([&] { cast.ConstCast(node); }, 500, message);
            }
        }
    }
}

TEST(TNodeTest, Paths)
{
    auto root = Build("{a=[{b=1}; 2]; \"x/y@\"={\"\"=3; \"\\t\"=4}}")->AsMap();
    EXPECT_EQ(root->GetPath(), "");

    auto a = root->GetChildOrThrow("a")->AsList();
    EXPECT_EQ(a->GetPath(), "/a");
    EXPECT_EQ(a->GetChildOrThrow(0)->GetPath(), "/a/0");
    EXPECT_EQ(a->GetChildOrThrow(0)->AsMap()->GetChildOrThrow("b")->GetPath(), "/a/0/b");
    EXPECT_EQ(a->GetChildOrThrow(1)->GetPath(), "/a/1");

    auto escaped = root->GetChildOrThrow("x/y@")->AsMap();
    // Slash and at-sign inside a key get a backslash, so they can't be taken for path syntax.
    EXPECT_EQ(escaped->GetPath(), "/x\\/y\\@");
    // An empty key adds just the separator, hence the trailing slash.
    EXPECT_EQ(escaped->GetChildOrThrow("")->GetPath(), "/x\\/y\\@/");
    EXPECT_EQ(escaped->GetChildOrThrow("\t")->GetPath(), "/x\\/y\\@/\\x09");

    // Inserting in front of a list item moves its index; removal makes a node a root again.
    auto first = a->GetChildOrThrow(0);
    a->AddChild(GetEphemeralNodeFactory(false)->CreateEntity(), 0);
    EXPECT_EQ(first->GetPath(), "/a/1");
    root->RemoveChild("a");
    EXPECT_EQ(a->GetPath(), "");
    // The detached list is now the root of its own tree, so paths below it start there and lose
    // the /a.
    EXPECT_EQ(first->GetPath(), "/1");
}

TEST(TNodeTest, ChildLookupErrors)
{
    auto root = Build("{a=[1; 2; 3]; s=\"x\"}")->AsMap();
    auto list = root->GetChildOrThrow("a")->AsList();
    auto stranger = GetEphemeralNodeFactory(false)->CreateString();

    EXPECT_EQ(list->AdjustChildIndexOrThrow(-1), 2);
    EXPECT_EQ(list->AdjustChildIndexOrThrow(0), 0);
    // Child lookup takes the index as it is; a caller wanting -1 to mean the last item has to
    // adjust it first.
    EXPECT_FALSE(list->FindChild(-1));
    EXPECT_EQ(list->GetChildIndexOrThrow(list->GetChildOrThrow(2)), 2);
    EXPECT_EQ(root->GetChildKeyOrThrow(list), "a");

    ExpectError([&] { root->GetChildOrThrow("zz"); }, 500, "Root node has no child with key \"zz\"");
    // The key a/" prints as "a\/\"", with one backslash each for the slash and the inner quote.
    ExpectError([&] { root->GetChildOrThrow("a/\""); }, 500, "Root node has no child with key \"a\\/\\\"\"");
    ExpectError([&] { list->GetChildOrThrow(-1); }, 500, "Node /a has no child with index -1");
    ExpectError([&] { list->GetChildOrThrow(5); }, 500, "Node /a has no child with index 5");
    ExpectError([&] { list->AdjustChildIndexOrThrow(-4); }, 500, "Node /a has no child with index -4");
    ExpectError([&] { list->AdjustChildIndexOrThrow(3); }, 500, "Node /a has no child with index 3");
    ExpectError([&] { root->GetChildKeyOrThrow(stranger); }, 1, "Node is not a child");
    // Having a parent isn't enough: s belongs to the root map, so asking the list for its index
    // fails like the parentless node above.
    ExpectError([&] { list->GetChildIndexOrThrow(root->GetChildOrThrow("s")); }, 1, "Node is not a child");

    // The other node errors, on nodes in a tree.
    auto s = root->GetChildOrThrow("s");
    ExpectError([&] { ThrowCannotHaveChildren(s); }, 1, "Node /s cannot have children");
    ExpectError([&] { ThrowCannotRemoveNode(root); }, 1, "Root node cannot be removed");
    ExpectError([&] { ThrowInvalidNodeType(s, ENodeType::Map, ENodeType::String); }, 500,
        "Node /s has invalid type: expected \"map\", actual \"string\"");
    EXPECT_NO_THROW(ValidateNodeType(s, {ENodeType::String, ENodeType::Map}, "whatever"));
    // The description is printed as given: {maps} appears instead of the kinds in the set.
    ExpectError([&] { ValidateNodeType(s, {ENodeType::Map}, "{maps}"); }, 500,
        "Node /s has invalid type: expected one of {maps}, actual \"string\"");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

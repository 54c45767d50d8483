/*
 * Runs fluent builder chains and compares what they produce with exact expected text. The first
 * test feeds chains into an event log and checks the order and kind of the events, the second
 * checks the bytes of KSON strings, and the third builds node trees and reads them back as text or
 * events. The last test checks that misused chains stop the process. Each log, string or tree is
 * built from scratch, except where a built fragment or node is deliberately passed on into a later
 * chain.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/fluent.h>

#include <zr/zr/core/kson/kson_event_log.h>
#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <vector>

namespace NZR::NKTree {
namespace {

using NKson::EKsonFormat;
using NKson::EKsonType;
using NKson::TKsonEventLog;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TEST(TFluentTest, EventsOfChains)
{
    // The lambdas below capture both vectors by reference, so the vectors must stay alive until
    // the loop over the cases has run.
    std::vector<int> empty;
    std::vector<int> numbers{1, 2};
    // Expected is the log's rendering of the events, separated by spaces: K: precedes a key, R: a
    // raw piece, `*` a list item, and I:, U:, D:, B: and S: tell the scalar kinds apart.
    struct TCase
    {
        TString Name;
        std::function<void(NKson::IKsonConsumer*)> Build;
        TString Expected;
    };
    std::vector<TCase> cases{
        {"empty map", [](auto* c) { BuildKsonFluently(c).BeginMap().EndMap(); }, "{ }"},
        {"literal key", [](auto* c) { BuildKsonFluently(c).BeginMap().Item("abcde").Value(1).EndMap(); }, "{ K:abcde I:1 }"},
        {"scalars", [](auto* c) {
             // The kind of event follows the C++ type: 5UL gives U:5 while a plain int gives I:.
             // The duration becomes whole milliseconds, so 1500 microseconds are logged as I:1,
             // and the instant becomes a string.
             BuildKsonFluently(c).BeginMap().Item(TString("s")).Value("x").Item("u").Value(5UL).Item("d").Value(2.5).Item("b").Value(true).Item("ms").Value(TDuration::MicroSeconds(1500)).Item("t").Value(TInstant::Seconds(1)).EndMap();
         },
            "{ K:s S:x K:u U:5 K:d D:2.5 K:b B:true K:ms I:1 K:t S:1970-01-01T00:00:01.000000Z }"},
        {"nested", [](auto* c) {
             // Each End call returns the enclosing context: EndList goes back to the map under
             // "m", and the first EndMap to the outer map, which is why "z" lands beside "m".
             BuildKsonFluently(c).BeginMap().Item("m").BeginMap().Item("l").BeginList().Item().Value(1).EndList().EndMap().Item("z").Value(0).EndMap();
         },
            "{ K:m { K:l [ * I:1 ] } K:z I:0 }"},
        {"do if false", [](auto* c) {
             // A false condition must skip the callback altogether; running it would report a
             // failure even if it wrote nothing.
             BuildKsonFluently(c).BeginMap().DoIf(false, [](auto) { ADD_FAILURE(); }).DoIf(true, [](auto fluent) { fluent.Item("y").Value(1); }).EndMap();
         },
            "{ K:y I:1 }"},
        {"do for", [&](auto* c) {
             // DoFor adds items to the map that is already open and writes no brackets of its own,
             // unlike DoMapFor and DoListFor below.
             BuildKsonFluently(c).BeginMap().DoFor(numbers, [](auto fluent, int n) { fluent.Item(::ToString(n)).Value(n); }).EndMap();
         },
            "{ K:1 I:1 K:2 I:2 }"},
        {"do map for empty", [&](auto* c) { BuildKsonFluently(c).DoMapFor(empty, [](auto, int) { ADD_FAILURE(); }); }, "{ }"},
        {"do list for empty", [&](auto* c) { BuildKsonFluently(c).DoListFor(empty, [](auto, int) { ADD_FAILURE(); }); }, "[ ]"},
        {"do list for", [&](auto* c) {
             BuildKsonFluently(c).DoListFor(numbers, [](auto fluent, int n) { fluent.Item().Value(n * 10); });
         },
            "[ * I:10 * I:20 ]"},
        {"do map and do", [](auto* c) {
             BuildKsonFluently(c).DoMap([](auto fluent) {
                 fluent.Item("a").Do([](auto any) { any.Value("v"); });
             });
         },
            "{ K:a S:v }"},
        {"empty items", [](auto* c) {
             // An empty fragment still reaches the consumer as one raw event with nothing after
             // R:, and the map stays open for further items.
             BuildKsonFluently(c).BeginMap().Items(TKsonString(TStringBuf(""), EKsonType::MapFragment)).Item("a").Value(1).EndMap();
         },
            "{ R: K:a I:1 }"},
        {"kson string value", [](auto* c) { BuildKsonFluently(c).Value(TKsonString(TStringBuf("[1]"), EKsonType::Node)); }, "R:[1]"},
        {"error value", [](auto* c) {
             // No attributes are set on the error, yet the expected events contain an empty
             // attributes map.
             TError error;
             error.SetCode(2).SetMessage("m");
             BuildKsonFluently(c).Value(error);
         },
            "{ K:code I:2 K:message S:m K:attributes { } }"},
        {"invoke", [](auto* c) {
             // The map context is put directly on the consumer, so no braces are logged around the
             // item. The trailing argument 3 arrives as n.
             InvokeFluentFunc<TFluentKsonBuilder::TFluentMap<TFluentKsonVoid>>(
                 [](auto fluent, int n) { fluent.Item("n").Value(n); }, c, 3);
         },
            "K:n I:3"},
    };
    for (const auto& testCase : cases) {
        TKsonEventLog log;
        testCase.Build(&log);
        EXPECT_EQ(log.GetLog(), testCase.Expected) << testCase.Name;
    }
}

TEST(TFluentTest, KsonStrings)
{
    // A fragment has no closing bracket whose End call could complete the chain, so Finish returns
    // the string. The node chain further down returns its string from EndMap.
    auto fragment = BuildKsonStringFluently<EKsonType::MapFragment>(EKsonFormat::Text)
                        .Item("message")
                        .Value("Logging started")
                        .Item("version")
                        .Value("1.2")
                        .Finish();
    EXPECT_EQ(fragment.GetType(), EKsonType::MapFragment);
    EXPECT_EQ(fragment.AsStringBuf(), "\"message\"=\"Logging started\";\n\"version\"=\"1.2\";\n");

    auto binary = BuildKsonStringFluently<EKsonType::MapFragment>(EKsonFormat::Binary)
                      .Item("a")
                      .Value(1)
                      .Finish();
    // The literal is split because a hex escape takes in all hex digits that follow, and 'a' is
    // one. The explicit length counts the seven bytes on both sides of the split.
    EXPECT_EQ(binary.AsStringBuf(), TStringBuf("\x01\x02"
                                               "a=\x02\x02;",
                                        7));

    auto emptyFragment = BuildKsonStringFluently<EKsonType::MapFragment>().Finish();
    EXPECT_EQ(emptyFragment.GetType(), EKsonType::MapFragment);
    EXPECT_TRUE(emptyFragment.AsStringBuf().empty());

    // Items splices the fragment's text in as it stands, so its line breaks survive inside a map
    // that otherwise has none.
    auto node = BuildKsonStringFluently(EKsonFormat::Text)
                    .BeginMap()
                    .Items(fragment)
                    .Item("list")
                    .DoListFor(std::vector<int>{1}, [](auto fluent, int n) { fluent.Item().Value(n); })
                    .EndMap();
    EXPECT_EQ(node.GetType(), EKsonType::Node);
    EXPECT_EQ(node.AsStringBuf(), "{\"message\"=\"Logging started\";\n\"version\"=\"1.2\";\n\"list\"=[1;];}");
}

// Attribute values pass through as raw binary; a writer without raw pass-through decodes them.
TString NodeText(const INodePtr& node)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, EKsonFormat::Text);
    Serialize(node, &writer);
    return output.Str();
}

TEST(TFluentTest, Nodes)
{
    auto factory = CreateEphemeralNodeFactory(/*shouldHideAttributes*/ false);

    auto empty = BuildKsonNodeFluently(factory.get()).BeginMap().EndMap();
    EXPECT_EQ(empty->GetType(), ENodeType::Map);
    EXPECT_EQ(empty->AsMap()->GetChildCount(), 0);

    auto scalar = BuildKsonNodeFluently(factory.get()).Value(TDuration::MilliSeconds(3));
    EXPECT_EQ(scalar->GetValue<int64_t>(), 3);

    auto child = BuildKsonNodeFluently(factory.get()).BeginList().Item().Value("x").EndList();
    auto tree = BuildKsonNodeFluently(factory.get())
                    .BeginMap()
                    .Item("b")
                    .Value(child)
                    .Item("a")
                    .DoListFor(std::vector<int>{1, 2}, [](auto fluent, int n) { fluent.Item().Value(n); })
                    .Items(TKsonString(TStringBuf("c=<d=1>%true"), EKsonType::MapFragment))
                    .EndMap();
    // The keys were added in the order b, a, c and are written sorted.
    EXPECT_EQ(NodeText(tree), "{\"a\"=[1;2;];\"b\"=[\"x\";];\"c\"=<\"d\"=1;>%true;}");
    // A node given as a value is written out, so the new tree holds a copy.
    EXPECT_NE(tree->AsMap()->FindChild("b"), child);
    EXPECT_FALSE(child->GetParent());

    // Nodes are written sorted, with attributes, into any chain.
    auto fragment = BuildKsonStringFluently<EKsonType::MapFragment>(EKsonFormat::Text)
                        .Item("n")
                        .Value(BuildKsonNodeFluently(factory.get()).Value(TKsonString(TStringBuf("<z=1;y=2>{q=1;p=2}"), EKsonType::Node)))
                        .Finish();
    TKsonEventLog log;
    // Parsing the fragment back into events checks the sorting of attributes and keys
    // independently of the text layout.
    NKson::ParseKsonStringBuffer(fragment.AsStringBuf(), EKsonType::MapFragment, &log);
    EXPECT_EQ(log.GetLog(), "K:n < K:y I:2 K:z I:1 > { K:p I:2 K:q I:1 }");

    try {
        BuildKsonNodeFluently(factory.get())
            .BeginMap()
            .Item("a")
            .Value(1)
            .Item("a")
            .Value(2)
            .EndMap();
        // Reached only if the whole chain completes, which means the second "a" was accepted.
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetCode(), NZR::EErrorCode::Generic);
        EXPECT_EQ(ex.Error().GetMessage(), "Duplicate key \"a\"");
    }
    factory->Commit();
}

// Each death statement runs in a child process, and its second argument is a pattern that the
// error output must match. The first passes a Node string where Items needs a map fragment, and
// the second gives two values to a context that accepts one.
TEST(TFluentDeathTest, MisuseIsFatal)
{
    TKsonEventLog log;
    EXPECT_DEATH(BuildKsonFluently(&log).BeginMap().Items(TKsonString(TStringBuf("a=1"), EKsonType::Node)), "MapFragment");
    EXPECT_DEATH({
        auto any = BuildKsonFluently(&log);
        any.Value(1);
        any.Value(2);
    },
        "Unwrapped_");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

/*
 * Builds trees, most of them from KSON text, walks them with VisitTree and compares the result as
 * a string. Build parses the input and Visit renders the walk through a text writer, which suits
 * checks of whole output. An event log takes the writer's place where the text would not do: for
 * the exact sequence of events, for raw bytes and for what was sent before a failure.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <zr/zr/core/ktree/tree_visitor.h>

#include <zr/zr/core/kson/kson_event_log.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <util/stream/str.h>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonEventLog;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

INodePtr Build(TStringBuf kson, bool hideAttributes = false)
{
    // With hideAttributes set, the cases below expect attributes to stay unwritten unless a filter
    // names them.
    return ConvertToNode(TKsonString(kson, EKsonType::Node), GetEphemeralNodeFactory(hideAttributes));
}

// Attribute values arrive as raw events; the text writer decodes them.
TString Visit(
    const INodePtr& root,
    bool sortedKeys = true,
    const std::optional<std::vector<TString>>& filter = std::nullopt,
    bool omitEntityMapChildren = false)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
    VisitTree(root, &writer, sortedKeys, filter, omitEntityMapChildren);
    return output.Str();
}

TEST(TTreeVisitorTest, KeyOrder)
{
    auto factory = GetEphemeralNodeFactory(false);
    auto map = factory->CreateMap();
    // The keys go in unsorted and include the empty key and a prefix pair: "" must come first and
    // "a" before "ab". Each value equals its key, so a value under the wrong key would show.
    for (TStringBuf key : {"b", "a", "c", "", "ab"}) {
        auto child = factory->CreateString();
        child->SetValue(TString(key));
        map->AddChild(TString(key), child);
    }
    // Added as z, then y, to show that sortedKeys orders attributes as well as children.
    map->MutableAttributes()->SetKson("z", TKsonString(TStringBuf("1"), EKsonType::Node));
    map->MutableAttributes()->SetKson("y", TKsonString(TStringBuf("2"), EKsonType::Node));

    EXPECT_EQ(Visit(map), "<\"y\"=2;\"z\"=1;>{\"\"=\"\";\"a\"=\"a\";\"ab\"=\"ab\";\"b\"=\"b\";\"c\"=\"c\";}");

    // Unsorted, keys come in the map's own order.
    TKsonEventLog log;
    VisitTree(map, &log, /*sortedKeys*/ false);
    TString expected;
    // The expected text is built from GetKeys, so no particular order is assumed. Only the end of
    // the log is compared, because the attributes in front of the map may come in any order too.
    for (const auto& key : map->GetKeys()) {
        expected += " K:" + key + " S:" + key;
    }
    EXPECT_TRUE(log.GetLog().EndsWith("{" + expected + " }")) << log.GetLog();
}

TEST(TTreeVisitorTest, Opaque)
{
    struct TCase
    {
        TString Input;
        bool HideAttributes;
        TString Expected;
    };
    // An opaque root is still expanded, an opaque child becomes "#" behind its attributes, and an
    // explicit false changes nothing. The list case shows that scalars collapse as well as
    // containers.
    std::vector<TCase> cases{
        {"<opaque=%true>{a=1}", false, "<\"opaque\"=%true;>{\"a\"=1;}"},
        {"{a=<opaque=%true;x=1>{b=2};c=<opaque=%false>[3]}", false,
            "{\"a\"=<\"opaque\"=%true;\"x\"=1;>#;\"c\"=<\"opaque\"=%false;>[3;];}"},
        {"[<opaque=%true>5;<y=1>6]", false, "[<\"opaque\"=%true;>#;<\"y\"=1;>6;]"},
        // Hidden attributes are not written but still make the node opaque.
        {"{a=<opaque=%true>{b=2};c=<x=1>3}", true, "{\"a\"=#;\"c\"=3;}"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Visit(Build(testCase.Input, testCase.HideAttributes)), testCase.Expected) << testCase.Input;
    }

    // A non-boolean "opaque" fails after the events before it were sent.
    TKsonEventLog log;
    try {
        // The attributes of "b" are written before "opaque" is read as a boolean, so the log
        // already holds the key and the opening "<" when the exception comes.
        VisitTree(Build("{a=1;b=<opaque=\"yes\">2}"), &log, /*sortedKeys*/ true);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Error parsing attribute \"opaque\"");
    }
    EXPECT_TRUE(log.GetLog().StartsWith("{ K:a I:1 K:b <")) << log.GetLog();
}

TEST(TTreeVisitorTest, AttributeFilter)
{
    using TFilter = std::optional<std::vector<TString>>;
    struct TCase
    {
        TString Input;
        bool HideAttributes;
        TFilter Filter;
        TString Expected;
    };
    // The order inside the filter does not matter: {"c", "a"} gives a, then c. Without a match not
    // even empty brackets are written. An empty filter drops every attribute, unlike nullopt, and
    // a named key is written even from a tree with hidden attributes.
    std::vector<TCase> cases{
        {"<a=1;b=2;c=3>{x=<a=4>5}", false, std::vector<TString>{"c", "a"}, "<\"a\"=1;\"c\"=3;>{\"x\"=<\"a\"=4;>5;}"},
        {"<a=1>{x=<b=4>5}", false, std::vector<TString>{"q"}, "{\"x\"=5;}"},
        {"<a=1>{x=<b=4>5}", false, std::vector<TString>{}, "{\"x\"=5;}"},
        {"<a=1>{x=<b=4>5}", true, std::vector<TString>{"b"}, "{\"x\"=<\"b\"=4;>5;}"},
        {"<a=1>{x=<b=4>5}", true, std::nullopt, "{\"x\"=5;}"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Visit(Build(testCase.Input, testCase.HideAttributes), true, testCase.Filter), testCase.Expected)
            << testCase.Input;
    }
}

TEST(TTreeVisitorTest, OmitEntityMapChildren)
{
    auto tree = Build("{a=#;b=[#;1];c={d=<x=1>#;e=2}}");
    // Omission works at each depth: "a" and "c/d" go, the latter together with its attribute x,
    // while the entity in the list stays.
    EXPECT_EQ(Visit(tree, true, std::nullopt, true), "{\"b\"=[#;1;];\"c\"={\"e\"=2;};}");
    EXPECT_EQ(Visit(tree), "{\"a\"=#;\"b\"=[#;1;];\"c\"={\"d\"=<\"x\"=1;>#;\"e\"=2;};}");
    // A root entity has no parent map that could leave it out, so it is written.
    EXPECT_EQ(Visit(Build("<x=1>#"), true, std::nullopt, true), "<\"x\"=1;>#");
}

TEST(TTreeVisitorTest, Events)
{
    struct TCase
    {
        TString Input;
        TString Expected;
    };
    // The string case passes escapes through the parser, which yields the three bytes a, 0 and
    // 0xFF. Its expected value needs the explicit length 5, as a plain C string would end at the
    // zero byte.
    std::vector<TCase> cases{
        {"{}", "{ }"},
        {"[]", "[ ]"},
        {"[1;[];{}]", "[ * I:1 * [ ] * { } ]"},
        {"\"a\\x00\\xFF\"", TString("S:a\0\xFF", 5)},
        {"{k=<a=1>#}", "{ K:k < K:a R:\x02\x02 > # }"},
    };
    for (const auto& testCase : cases) {
        TKsonEventLog log;
        VisitTree(Build(testCase.Input), &log, /*sortedKeys*/ true);
        EXPECT_EQ(log.GetLog(), testCase.Expected) << testCase.Input;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

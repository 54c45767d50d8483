/*
 * Checks the node conversions by comparing text. KSON literals are built into in-memory trees; the
 * reading tests convert these to plain values and compare the formatted result or error, and the
 * writing test compares the log of events a consumer receives. Targets start from a sentinel, so
 * that a failed read can be seen to leave them alone. Two further tests read from a pull-parser
 * cursor and also follow where it stands after successes and failures. Most cases are rows of a
 * table run by a loop at the end of the test.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <zr/zr/core/ktree/serialize.h>

#include <zr/zr/core/kson/kson_event_log.h>
#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/exception/exception.h>

#include <gtest/gtest.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <algorithm>
#include <functional>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonEventLog;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

INodePtr Build(TStringBuf kson)
{
    // The literal must be one complete value, not a fragment, and its attributes stay visible in
    // the tree.
    return ConvertToNode(TKsonString(kson, EKsonType::Node), GetEphemeralNodeFactory(false));
}

// Gives a form that can be compared as a string: keys come out sorted, so the order in which
// children were added does not matter.
TString Text(const INodePtr& node)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
    Serialize(node, &writer);
    return output.Str();
}

// Reads the node into a target holding a sentinel; the result as text, or the error.
template <class T>
TString Read(TStringBuf kson, std::function<TString(const T&)> format, T sentinel = {})
{
    // The sentinel should differ from the expected result, or a read that never touched the target
    // would pass unnoticed.
    T value = sentinel;
    try {
        // Build runs inside the try block too, so an error in parsing the literal also comes back
        // as text instead of ending the test.
        Deserialize(value, Build(kson));
        return format(value);
    } catch (const TErrorException& ex) {
        // Values are compared through their formatted text, so only differences that the formatter
        // shows are noticed. The check is not fatal, and the error text is still returned for the
        // table to compare.
        EXPECT_EQ(format(value), format(sentinel)) << "target changed on failure: " << kson;
        return Format("error %v: %v", static_cast<int>(ex.Error().GetCode()), ex.Error().GetMessage());
    } catch (const TSimpleException& ex) {
        // This kind of exception is reported without a code; the prefix tells a table row which of
        // the two kinds was thrown.
        EXPECT_EQ(format(value), format(sentinel)) << "target changed on failure: " << kson;
        return TString("simple: ") + ex.what();
    }
}

// Doubles come out shortened: 18446744073709551615u read as a double is expected as
// 1.844674407e+19, so such rows do not check the last digits.
TString FormatPlain(const auto& value)
{
    return ::ToString(value);
}

TEST(TNodeSerializeTest, ReadValues)
{
    // Microseconds make rounding visible: 0.0015 ms is 1.5 us and must come out as 1us, not 2us.
    auto duration = [](const TDuration& value) { return ::ToString(value.MicroSeconds()) + "us"; };
    // Rows that expect false pass true as the sentinel, because the default sentinel is already
    // false.
    auto boolean = [](const bool& value) { return TString(value ? "true" : "false"); };
    auto guid = [](const TGuid& value) { return NZR::ToString(value); };
    struct TCase
    {
        // Hides the target type, which differs from row to row, and delays the read until the loop
        // calls it. The lambdas in the table stand outside this struct, so Read there means the
        // function template above.
        std::function<TString()> Read;
        TString Expected;
    };
    // Limits are tested from both sides: 9223372036854775807u is the largest value of a 64-bit
    // long, and the next integer must be refused. For durations, both the largest unsigned integer
    // and 1e30 must give the full counter, 18446744073709551615us. The row with -0. starts from
    // one second, so that its zero result proves a write. Leading attributes, as in <a=1>-7, must
    // not disturb the read.
    std::vector<TCase> cases{
        {[] { return Read<int>("7u", FormatPlain<int>); }, "7"},
        {[] { return Read<int>("<a=1>-7", FormatPlain<int>); }, "-7"},
        {[] { return Read<int>("2147483648", FormatPlain<int>); }, "simple: Argument value 2147483648 is out of expected range"},
        {[] { return Read<int>("\"7\"", FormatPlain<int>); }, "error 1: Cannot parse \"int\" value from \"string\""},
        {[] { return Read<long>("9223372036854775807u", FormatPlain<long>); }, "9223372036854775807"},
        {[] { return Read<long>("9223372036854775808u", FormatPlain<long>); },
            "simple: Argument value 9223372036854775808 is out of expected range"},
        {[] { return Read<long>("[]", FormatPlain<long>); }, "error 1: Cannot parse \"long\" value from \"list\""},
        {[] { return Read<double>("-3", FormatPlain<double>); }, "-3"},
        {[] { return Read<double>("18446744073709551615u", FormatPlain<double>); }, "1.844674407e+19"},
        {[] { return Read<double>("0.25", FormatPlain<double>); }, "0.25"},
        {[] { return Read<double>("\"1\"", FormatPlain<double>); },
            "error 500: Root node has invalid type: expected \"double\", actual \"string\""},
        {[] { return Read<TString>("\"a\\x00b\"", FormatPlain<TString>); }, TString("a\0b", 3)},
        {[] { return Read<TString>("{a=1}", FormatPlain<TString>); },
            "error 500: Root node has invalid type: expected \"string\", actual \"map\""},
        {[=] { return Read<bool>("\"true\"", boolean); }, "true"},
        {[=] { return Read<bool>("\"1\"", boolean); }, "true"},
        {[=] { return Read<bool>("\"false\"", boolean, true); }, "false"},
        {[=] { return Read<bool>("\"0\"", boolean, true); }, "false"},
        {[=] { return Read<bool>("%true", boolean); }, "true"},
        {[=] { return Read<bool>("1u", boolean); }, "true"},
        {[=] { return Read<bool>("0", boolean, true); }, "false"},
        {[=] { return Read<bool>("\"yes\"", boolean); }, "simple: Error parsing boolean value \"yes\""},
        {[=] { return Read<bool>("2", boolean); }, "error 1: Expected 0 or 1 but found 2"},
        {[=] { return Read<bool>("18446744073709551615u", boolean); }, "error 1: Expected 0 or 1 but found 18446744073709551615"},
        {[=] { return Read<bool>("1.", boolean); },
            "error 500: Root node has invalid type: expected \"string\", actual \"double\""},
        {[=] { return Read<TDuration>("5", duration); }, "5000us"},
        {[=] { return Read<TDuration>("5u", duration); }, "5000us"},
        {[=] { return Read<TDuration>("0.0015", duration); }, "1us"},
        {[=] { return Read<TDuration>("2.5", duration); }, "2500us"},
        {[=] { return Read<TDuration>("-0.", duration, TDuration::Seconds(1)); }, "0us"},
        {[=] { return Read<TDuration>("\"1.5s\"", duration); }, "1500000us"},
        {[=] { return Read<TDuration>("-1", duration); }, "error 1: Duration cannot be negative"},
        {[=] { return Read<TDuration>("-0.5", duration); }, "error 1: Duration cannot be negative"},
        {[=] { return Read<TDuration>("%nan", duration); }, "error 1: Duration cannot be NaN"},
        // Beyond the microsecond counter the duration saturates instead of wrapping.
        {[=] { return Read<TDuration>("18446744073709551615u", duration); }, "18446744073709551615us"},
        {[=] { return Read<TDuration>("1e30", duration); }, "18446744073709551615us"},
        {[=] { return Read<TDuration>("%false", duration); }, "error 1: Cannot parse duration from \"boolean\""},
        {[=] { return Read<TDuration>("#", duration); }, "error 1: Cannot parse duration from \"entity\""},
        {[=] { return Read<TGuid>("\"1-2-3-4\"", guid); }, "1-2-3-4"},
        {[=] { return Read<TGuid>("\"xyz\"", guid); }, "simple: Error parsing GUID \"xyz\""},
        {[=] { return Read<TGuid>("1", guid); },
            "error 500: Root node has invalid type: expected \"string\", actual \"int64\""},
    };
    // The index in the message counts from zero and is the only pointer to the failing row, so it
    // helps to keep rows in a stable order.
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(cases[index].Read(), cases[index].Expected) << "case " << index;
    }
}

TEST(TNodeSerializeTest, ReadEnumsAndStringSets)
{
    // Prints the underscore-case text. The enum rows start from Map, which none of them expects as
    // a successful result.
    auto kind = [](const ENodeType& value) { return FormatEnum(value); };
    auto set = [](const THashSet<TString>& value) {
        std::vector<TString> elements(value.begin(), value.end());
        // A hash set has no fixed iteration order, so the elements are sorted before joining:
        // [b;a;b] gives "a;b;" and an empty set gives an empty text.
        std::sort(elements.begin(), elements.end());
        TString result;
        for (const auto& element : elements) {
            result += element + ";";
        }
        return result;
    };
    struct TCase
    {
        std::function<TString()> Read;
        TString Expected;
    };
    // The enum must match its text exactly: Uint64 is refused with a hint rather than accepted,
    // and the integer 2 is refused for its kind. The message "expected one of" comes from
    // GetValue, while AsList in the last row words it differently. The set rows start from an
    // element "old", whose absence from the results shows that earlier contents are replaced, not
    // merged.
    std::vector<TCase> cases{
        {[&] { return Read<ENodeType>("uint64", kind, ENodeType::Map); }, "uint64"},
        {[&] { return Read<ENodeType>("<a=1>entity", kind, ENodeType::Map); }, "entity"},
        {[&] { return Read<ENodeType>("Uint64", kind, ENodeType::Map); },
            "simple: Enum value \"Uint64\" is not in a proper underscore case; did you mean \"uint64\"?"},
        {[&] { return Read<ENodeType>("float", kind, ENodeType::Map); }, "simple: Error parsing ENodeType value \"float\""},
        {[&] { return Read<ENodeType>("2", kind, ENodeType::Map); },
            "error 500: Root node has invalid type: expected one of {\"string\"}, actual \"int64\""},
        {[&] { return Read<THashSet<TString>>("[b;a;b]", set, {"old"}); }, "a;b;"},
        {[&] { return Read<THashSet<TString>>("<x=1>[]", set, {"old"}); }, ""},
        {[&] { return Read<THashSet<TString>>("{}", set, {"old"}); },
            "error 500: Root node has invalid type: expected \"list\", actual \"map\""},
    };
    // The lambdas captured the two formatters by reference, so the rows have to run before this
    // scope ends.
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(cases[index].Read(), cases[index].Expected) << "case " << index;
    }
}

TEST(TNodeSerializeTest, NodePointers)
{
    auto map = Build("{a=1}");
    INodePtr shared;
    Deserialize(shared, map);
    // Compares the pointers, not the contents: an equal copy of the tree would fail here.
    EXPECT_EQ(shared, map);
    // A change made through one pointer must show through the other, which confirms that they
    // share a single node.
    shared->AsMap()->AddChild("b", Build("2"));
    EXPECT_EQ(Text(map), "{\"a\"=1;\"b\"=2;}");

    IMapNodePtr asMap;
    Deserialize(asMap, INodePtr(map));
    // The map pointer is converted first so that both sides have the same interface type and name
    // the same base object.
    EXPECT_EQ(INodePtr(asMap), map);

    IMapNodePtr kept = asMap;
    try {
        Deserialize(kept, Build("[1]"));
        // Reached only when the call above did not throw.
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Root node has invalid type: expected \"map\", actual \"list\"");
    }
    EXPECT_EQ(kept, asMap);
}

TEST(TNodeSerializeTest, ReadFromCursor)
{
    // Each item has its own purpose: a list where a map is wanted, a map with attributes and
    // unsorted keys, and a map that repeats a key. The items are read in turn from one cursor.
    TStringBuf kson = "[[1;2];<x=1>{b=2;a=[%true]};{a=1;a=2};3]";
    TMemoryInput input(kson.data(), kson.size());
    NKson::TKsonPullParser parser(&input, EKsonType::Node);
    NKson::TKsonPullParserCursor cursor(&parser);
    // Steps from the opening bracket of the outer list onto its first item.
    cursor.Next();

    auto sentinel = Build("{s=1}")->AsMap();
    IMapNodePtr map = sentinel;
    try {
        Deserialize(map, &cursor);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetCode(), EErrorCode::ResolveError);
        EXPECT_EQ(ex.Error().GetMessage(), "Root node has invalid type: expected \"map\", actual \"list\"");
    }
    EXPECT_EQ(map, sentinel);
    // The rejected list [1;2] was consumed, so the cursor already stands on the attributes of the
    // next item and reading can go on from there.
    EXPECT_EQ(cursor->GetType(), NKson::EKsonItemType::BeginAttributes);

    // Attributes and map are taken as one value, with the target going from the sentinel to the
    // new tree.
    Deserialize(map, &cursor);
    EXPECT_EQ(Text(map), "<\"x\"=1;>{\"a\"=[%true;];\"b\"=2;}");
    EXPECT_EQ(map->Attributes().Get<int>("x", 0), 1);

    INodePtr node = sentinel;
    // The key a occurs twice in this map, so the error arises while the tree is being built, after
    // its first child was accepted; no partial map may reach the target.
    EXPECT_THROW(Deserialize(node, &cursor), TErrorException);
    EXPECT_EQ(node, sentinel);
}

TEST(TNodeSerializeTest, CursorAtEndOfValue)
{
    TStringBuf kson = "[1]";
    TMemoryInput input(kson.data(), kson.size());
    NKson::TKsonPullParser parser(&input, EKsonType::Node);
    NKson::TKsonPullParserCursor cursor(&parser);
    cursor.Next();
    INodePtr node;
    // Reads the only item and leaves the cursor on the end of the list, which is where the loop
    // below starts.
    Deserialize(node, &cursor);
    EXPECT_EQ(Text(node), "1");

    // Standing on the end of the list (and then at the end of the stream) there is no
    // value to read: an error, and the target stays as it was.
    for (auto expected : {NKson::EKsonItemType::EndList, NKson::EKsonItemType::EndOfStream}) {
        // Fatal, because the checks that follow mean nothing if the cursor stands elsewhere.
        ASSERT_EQ(cursor->GetType(), expected);
        try {
            Deserialize(node, &cursor);
            ADD_FAILURE();
        } catch (const TErrorException& ex) {
            // Only the beginning is compared, which leaves the list of tokens and anything after
            // it open.
            EXPECT_TRUE(ex.Error().GetMessage().StartsWith("Cannot parse \"node\"; expected one of the tokens {"))
                << ex.Error().GetMessage();
        }
        EXPECT_EQ(Text(node), "1");
        // The refused read did not move the cursor, so this single step is what takes it from the
        // end of the list to the end of the stream.
        cursor.Next();
    }
}

TEST(TNodeSerializeTest, WriteValues)
{
    struct TCase
    {
        // Takes the consumer as a parameter, so each row can call a different overload of
        // Serialize while the loop supplies the log.
        std::function<void(NKson::IKsonConsumer*)> Write;
        TString Expected;
    };
    // In the log K, I, U, S and R mark keys, signed integers, unsigned integers, strings and raw
    // pieces, a star precedes each list item, and # is an entity. Attribute values arrive as raw
    // pieces, unlike the children. Durations are written in whole milliseconds, so 999 us becomes
    // 0. A null node pointer and an empty optional both become an entity, and an enum value
    // without a name, 42, is written with its type and number.
    std::vector<TCase> cases{
        {[](auto* c) { Serialize(Build("{b=1;a=<z=1;y=2>[#]}"), c); }, "{ K:a < K:y R:\x02\x04 K:z R:\x02\x02 > [ * # ] K:b I:1 }"},
        {[](auto* c) { Serialize(*Build("\"s\""), c); }, "S:s"},
        {[](auto* c) { Serialize(INodePtr(), c); }, "#"},
        {[](auto* c) { Serialize(IMapNodePtr(Build("{}")->AsMap()), c); }, "{ }"},
        {[](auto* c) { Serialize(TDuration::MicroSeconds(999), c); }, "I:0"},
        {[](auto* c) { Serialize(static_cast<unsigned short>(65535), c); }, "U:65535"},
        // Containers: lists in stored order, sets and map keys in ascending byte order.
        {[](auto* c) { Serialize(std::vector<TString>{"b", "a"}, c); }, "[ * S:b * S:a ]"},
        {[](auto* c) { Serialize(THashSet<TString>{"a", "Z", "ab"}, c); }, "[ * S:Z * S:a * S:ab ]"},
        {[](auto* c) { Serialize(THashMap<TString, long>{{"b", 2}, {"a", 1}, {"ab", 3}}, c); }, "{ K:a I:1 K:ab I:3 K:b I:2 }"},
        {[](auto* c) { Serialize(THashMap<TString, INodePtr>{{"x", nullptr}}, c); }, "{ K:x # }"},
        {[](auto* c) { Serialize(std::optional<int>(), c); }, "#"},
        {[](auto* c) { Serialize(std::optional<TDuration>(TDuration::MilliSeconds(3)), c); }, "I:3"},
        {[](auto* c) { Serialize(std::vector<THashSet<TString>>{{}, {"x"}}, c); }, "[ * [ ] * [ * S:x ] ]"},
        {[](auto* c) { Serialize(ENodeType::Uint64, c); }, "S:uint64"},
        {[](auto* c) { Serialize(static_cast<ENodeType>(42), c); }, "S:ENodeType(42)"},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        // A new log for each row keeps the events of one case out of the next.
        TKsonEventLog log;
        cases[index].Write(&log);
        EXPECT_EQ(log.GetLog(), cases[index].Expected) << "case " << index;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree

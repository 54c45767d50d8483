/*
 * Pins down the exact JSON text and error messages for KSON input, mostly through tables: each row
 * is parsed into a fresh consumer, flushed and compared as text, with a failure turned into a
 * string so that errors fit the same tables. Where single events matter, or the output is
 * inspected between calls, the tests drive a writer or consumer directly. Configurations come from
 * MakeConfig, whose optional lambda changes single options.
 */
#include <zr/zr/core/json/json_test_helpers.h>
#include <zr/zr/core/json/json_writer.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZR::NJson {
namespace {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

//! Text KSON through the JSON consumer; "error: " and the message on a failure.
TString KsonToJson(TStringBuf kson, TJsonFormatConfigPtr config = MakeConfig(), EKsonType type = EKsonType::Node)
{
    TString json;
    TStringOutput output(json);
    try {
        // Creation is inside the try as well, so that the refusal of a map fragment also comes
        // back as text.
        auto consumer = CreateJsonConsumer(&output, type, config);
        ParseKsonStringBuffer(kson, type, consumer.get());
        consumer->Flush();
    } catch (const TErrorException& ex) {
        // Errors of the consumer come wrapped by the KSON parser that feeds it.
        const auto* error = &ex.Error();
        // Just this one shape is unwrapped, one level deep; an error thrown outside the parser
        // keeps its own message. Text written before the failure is dropped.
        if (error->GetMessage() == "Error occurred while parsing KSON" && error->InnerErrors().size() == 1) {
            error = &error->InnerErrors()[0];
        }
        return "error: " + error->GetMessage();
    }
    return json;
}

struct TCase
{
    TStringBuf Kson;
    TStringBuf Json;
};

void RunCases(const std::vector<TCase>& cases, const TJsonFormatConfigPtr& config, EKsonType type = EKsonType::Node)
{
    // Each row gets its own consumer but the same configuration object. EXPECT_EQ does not stop
    // the loop, and the KSON printed with a failure tells which row it was.
    for (const auto& testCase : cases) {
        EXPECT_EQ(KsonToJson(testCase.Kson, config, type), testCase.Json) << testCase.Kson;
    }
}

// Doubles carry up to twenty significant digits and keep a ".0" when whole: 1e19 has exactly
// twenty digits and is spelled out, while 1e20 would need twenty-one and gets an exponent. The two
// long integers are the lowest int64 and the highest uint64. Transcoding is off, so string bytes
// are not remapped; the slash and 0x7F come out unescaped, while control bytes below 0x20 are
// escaped.
TEST(TJsonWriterTest, Tokens)
{
    RunCases({
                 {"5", "5"},
                 {"-9223372036854775808", "-9223372036854775808"},
                 {"18446744073709551615u", "18446744073709551615"},
                 {"2.", "2.0"},
                 {"1.", "1.0"},
                 {"1e19", "10000000000000000000.0"},
                 {"-0.", "-0.0"},
                 {"0.1", "0.10000000000000000555"},
                 {"1e20", "1e+20"},
                 {"1e-5", "1.0000000000000000818e-05"},
                 {"%true", "true"},
                 {"#", "null"},
                 {"\"\"", "\"\""},
                 {"\"a\\\"b\\\\c/\\x7F\"", "\"a\\\"b\\\\c/\x7F\""},
                 {"\"\\b\\t\\n\\f\\r\\x1F\\x01\"", "\"\\b\\t\\n\\f\\r\\u001F\\u0001\""},
                 {"[1;[];{}]", "[1,[],{}]"},
                 {"{a=1;b=[x]}", "{\"a\":1,\"b\":[\"x\"]}"},
             },
        MakeConfig([](auto* config) { config->EncodeUtf8 = false; }));
}

// The layout is four spaces per level and a newline after the finished top-level value; an empty
// map still gets an empty line between its braces.
TEST(TJsonWriterTest, PrettyLayout)
{
    auto pretty = MakeConfig([](auto* config) { config->Format = EJsonFormat::Pretty; });
    RunCases({
                 {"{a=1}", "{\n    \"a\": 1\n}\n"},
                 {"{}", "{\n\n}\n"},
                 {"{a=[1;{b=#}];c=x}", "{\n    \"a\": [\n        1,\n        {\n            \"b\": null\n        }\n    ],\n    \"c\": \"x\"\n}\n"},
                 {"5", "5\n"},
             },
        pretty);
    // List items are separated by an empty line: the generator's newline, then one more.
    RunCases({{"1;2", "1\n\n2\n\n"}}, pretty, EKsonType::ListFragment);
}

TEST(TJsonWriterTest, GeneratorStatuses)
{
    struct TCase
    {
        std::function<void(IJsonWriter*)> Events;
        TStringBuf Message;
    };
    // A list end with nothing open reports the same status as a second top-level value. "\xE2\x82"
    // is a three-byte UTF-8 sequence without its last byte, and 257 lists are one more than the
    // limit.
    const TCase cases[] = {
        {[](auto* writer) { writer->OnBeginMap(); writer->OnInt64Scalar(1); }, "JSON key must be a string"},
        {[](auto* writer) { writer->OnBeginMap(); writer->OnBeginList(); }, "JSON key must be a string"},
        {[](auto* writer) { writer->OnInt64Scalar(1); writer->OnInt64Scalar(2); }, "Attempt to alter already completed JSON document"},
        {[](auto* writer) { writer->OnEndList(); }, "Attempt to alter already completed JSON document"},
        {[](auto* writer) { writer->OnDoubleScalar(std::nan("")); }, "Invalid floating point value in JSON"},
        {[](auto* writer) { writer->OnStringScalar("\xFF"); }, "Invalid UTF-8 string in JSON"},
        {[](auto* writer) { writer->OnStringScalar("\xE2\x82"); }, "Invalid UTF-8 string in JSON"},
        {[](auto* writer) { for (int i = 0; i < 257; ++i) writer->OnBeginList(); }, "JSON maximal depth exceeded 256"},
        {[](auto* writer) { writer->OnBeginAttributes(); }, "TJsonWriter does not support attributes"},
        {[](auto* writer) { writer->OnRaw("1", EKsonType::Node); }, "TJsonWriter does not support OnRaw()"},
    };
    for (const auto& testCase : cases) {
        TString json;
        TStringOutput output(json);
        // Each case gets a new writer, so a failure or a completed document cannot leak into the
        // next one.
        auto writer = CreateJsonWriter(&output);
        try {
            testCase.Events(writer.get());
            ADD_FAILURE() << testCase.Message;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
        }
    }

    // 256 nested lists pass, as many as the parser reads; infinities and overlong UTF-8
    // forms pass too.
    TString json;
    TStringOutput output(json);
    auto writer = CreateJsonWriter(&output);
    writer->OnBeginList();
    // With the list opened above, 255 more make 256.
    for (int i = 0; i < 255; ++i) {
        writer->OnListItem();
        writer->OnBeginList();
    }
    writer->OnDoubleScalar(std::numeric_limits<double>::infinity());
    writer->OnDoubleScalar(-std::numeric_limits<double>::infinity());
    writer->OnStringScalar("\xC0\x80");
    for (int i = 0; i < 256; ++i) {
        writer->OnEndList();
    }
    writer->Flush();
    // The 256 opening brackets fill positions 0 to 255, so the first item starts at 256.
    EXPECT_EQ(json.find("inf"), 256u);
    EXPECT_NE(json.find("[inf,-inf,\"\xC0\x80\"]"), TString::npos);
}

// The first number is counted while it is still buffered and the stream is empty. Without
// StartNextValue the second one would be refused as a change to a completed document. At the end
// the stream holds four bytes but the count is 2, since the newlines bypass it.
TEST(TJsonWriterTest, FlushStartNextValueAndByteCount)
{
    TString json;
    TStringOutput output(json);
    auto writer = CreateJsonWriter(&output);
    writer->OnInt64Scalar(1);
    EXPECT_EQ(json, "");
    EXPECT_EQ(writer->GetWrittenByteCount(), 1u);
    writer->StartNextValue();
    writer->OnInt64Scalar(2);
    writer->StartNextValue();
    EXPECT_EQ(json, "1\n2\n");
    EXPECT_EQ(writer->GetWrittenByteCount(), 2u);
}

// Runs the same input under three modes. OnDemand wraps a node just when it has attributes, even
// empty ones as in <>5; Always wraps every node, attribute values included, but not the attribute
// map itself; Never drops attributes. The escaping of "$" keys is the same in all three.
TEST(TJsonWriterTest, AttributesModes)
{
    auto onDemand = MakeConfig();
    auto always = MakeConfig([](auto* config) { config->AttributesMode = EJsonAttributesMode::Always; });
    auto never = MakeConfig([](auto* config) { config->AttributesMode = EJsonAttributesMode::Never; });
    struct TRow
    {
        TStringBuf Kson;
        TStringBuf OnDemand;
        TStringBuf Always;
        TStringBuf Never;
    };
    const TRow rows[] = {
        {"5", "5", "{\"$attributes\":{},\"$value\":5}", "5"},
        {"18446744073709551615u", "18446744073709551615", "{\"$attributes\":{},\"$value\":18446744073709551615}", "18446744073709551615"},
        {"2.", "2.0", "{\"$attributes\":{},\"$value\":2.0}", "2.0"},
        {"#", "null", "{\"$attributes\":{},\"$value\":null}", "null"},
        {"text", "\"text\"", "{\"$attributes\":{},\"$value\":\"text\"}", "\"text\""},
        {"[1;2]", "[1,2]", "{\"$attributes\":{},\"$value\":[{\"$attributes\":{},\"$value\":1},{\"$attributes\":{},\"$value\":2}]}", "[1,2]"},
        {"{a=1}", "{\"a\":1}", "{\"$attributes\":{},\"$value\":{\"a\":{\"$attributes\":{},\"$value\":1}}}", "{\"a\":1}"},
        {"{\"$a\"=1}", "{\"$$a\":1}", "{\"$attributes\":{},\"$value\":{\"$$a\":{\"$attributes\":{},\"$value\":1}}}", "{\"$$a\":1}"},
        {"<a=1>5", "{\"$attributes\":{\"a\":1},\"$value\":5}", "{\"$attributes\":{\"a\":{\"$attributes\":{},\"$value\":1}},\"$value\":5}", "5"},
        {"<>5", "{\"$attributes\":{},\"$value\":5}", "{\"$attributes\":{},\"$value\":5}", "5"},
        {"{\"\"=1;\"$\"=2;\"a$\"=3}", "{\"\":1,\"$$\":2,\"a$\":3}", "{\"$attributes\":{},\"$value\":{\"\":{\"$attributes\":{},\"$value\":1},\"$$\":{\"$attributes\":{},\"$value\":2},\"a$\":{\"$attributes\":{},\"$value\":3}}}", "{\"\":1,\"$$\":2,\"a$\":3}"},
        {"<\"$k\"=1>#", "{\"$attributes\":{\"$$k\":1},\"$value\":null}", "{\"$attributes\":{\"$$k\":{\"$attributes\":{},\"$value\":1}},\"$value\":null}", "null"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KsonToJson(row.Kson, onDemand), row.OnDemand) << row.Kson;
        EXPECT_EQ(KsonToJson(row.Kson, always), row.Always) << row.Kson;
        EXPECT_EQ(KsonToJson(row.Kson, never), row.Never) << row.Kson;
    }
}

TEST(TJsonWriterTest, Options)
{
    auto annotate = MakeConfig([](auto* config) { config->AnnotateWithTypes = true; });
    RunCases({
                 {"5", "{\"$type\":\"int64\",\"$value\":5}"},
                 {"5u", "{\"$type\":\"uint64\",\"$value\":5}"},
                 {"%false", "{\"$type\":\"boolean\",\"$value\":false}"},
                 {"x", "{\"$type\":\"string\",\"$value\":\"x\"}"},
                 {"#", "null"},
                 {"<a=1>5", "{\"$attributes\":{\"a\":{\"$type\":\"int64\",\"$value\":1}},\"$type\":\"int64\",\"$value\":5}"},
             },
        annotate);
    // The annotated 5 has no "$attributes" although the mode is Always: BeginScalar has opened the
    // wrapper before EnterNode looks. Null is not annotated, so EnterNode writes the empty
    // "$attributes".
    RunCases({
                 {"5", "{\"$type\":\"int64\",\"$value\":5}"},
                 {"#", "{\"$attributes\":{},\"$value\":null}"},
             },
        MakeConfig([](auto* config) {
            config->AnnotateWithTypes = true;
            config->AttributesMode = EJsonAttributesMode::Always;
        }));
    RunCases({{"5", "5"}}, MakeConfig([](auto* config) {
        config->AnnotateWithTypes = true;
        config->AttributesMode = EJsonAttributesMode::Never;
    }));

    // Stringified doubles bypass the generator's format, so 1. gives "1" and not "1.0". NaN needs
    // no further option here, because Stringify is tested before finiteness.
    RunCases({
                 {"[5;1.;%true;-0.;18446744073709551615u;%nan]", "[\"5\",\"1\",\"true\",\"-0\",\"18446744073709551615\",\"nan\"]"},
             },
        MakeConfig([](auto* config) { config->Stringify = true; }));
    RunCases({{"5", "{\"$type\":\"int64\",\"$value\":\"5\"}"}}, MakeConfig([](auto* config) {
        config->Stringify = true;
        config->AnnotateWithTypes = true;
    }));

    RunCases({
                 {"value", "{\"$incomplete\":true,\"$value\":\"val\"}"},
                 {"val", "\"val\""},
                 {"\"\"", "\"\""},
             },
        MakeConfig([](auto* config) { config->StringLengthLimit = 3; }));
    // A limit of 0 is a set limit and differs from none: the empty string remains, with the mark.
    RunCases({{"a", "{\"$incomplete\":true,\"$value\":\"\"}"}}, MakeConfig([](auto* config) { config->StringLengthLimit = 0; }));
    // Never mode has no place for the mark, and the string is not cut at all.
    RunCases({{"value", "\"value\""}}, MakeConfig([](auto* config) {
        config->StringLengthLimit = 3;
        config->AttributesMode = EJsonAttributesMode::Never;
    }));
    RunCases({
                 {"<a=1>value", "{\"$attributes\":{\"a\":{\"$type\":\"int64\",\"$value\":1}},\"$incomplete\":true,\"$type\":\"string\",\"$value\":\"val\"}"},
             },
        MakeConfig([](auto* config) {
            config->StringLengthLimit = 3;
            config->AnnotateWithTypes = true;
        }));

    RunCases({
                 {"%nan", "error: Unexpected NaN or infinity encountered during JSON writing; consider using either \"support_infinity\" or \"stringify_nan_and_infinity\" config options"},
                 {"%inf", "error: Unexpected NaN or infinity encountered during JSON writing; consider using either \"support_infinity\" or \"stringify_nan_and_infinity\" config options"},
             },
        MakeConfig());
    // Infinities come out as bare tokens; NaN is still refused in this mode.
    RunCases({
                 {"[%inf;%-inf]", "[inf,-inf]"},
                 {"%nan", "error: Unexpected NaN encountered during JSON writing; consider \"stringify_nan_and_infinity\" config option"},
             },
        MakeConfig([](auto* config) { config->SupportInfinity = true; }));
    RunCases({
                 {"[%nan;%inf;%-inf;1.5]", "[\"nan\",\"inf\",\"-inf\",1.5]"},
             },
        MakeConfig([](auto* config) { config->StringifyNanAndInfinity = true; }));

    // Bytes are code points 0..255; without the transcoding they must be UTF-8.
    RunCases({{"\"\\xC3\\xA9\"", "\"\xC3\x83\xC2\xA9\""}, {"{\"\\xFF\"=1}", "{\"\xC3\xBF\":1}"}}, MakeConfig());
    // 0xFF cannot occur in UTF-8, so it passes only when transcoding turns it into the two bytes
    // of U+00FF.
    RunCases({{"\"\\xFF\"", "error: Invalid UTF-8 string in JSON"}}, MakeConfig([](auto* config) { config->EncodeUtf8 = false; }));
}

// In a list fragment every top-level item ends with a newline. The second row gives a single line:
// the attribute value 1 also returns to depth 0, but it is inside attributes and must not end the
// item.
TEST(TJsonWriterTest, FragmentsAndTopLevelValues)
{
    RunCases({
                 {"1;{a=2}", "1\n{\"a\":2}\n"},
                 {"<a=1>5", "{\"$attributes\":{\"a\":1},\"$value\":5}\n"},
             },
        MakeConfig(), EKsonType::ListFragment);

    // The consumer's constructor throws before any KSON is parsed.
    EXPECT_EQ(KsonToJson("a=1", MakeConfig(), EKsonType::MapFragment), "error: Map fragments are not supported by JSON");

    TString json;
    TStringOutput output(json);
    auto consumer = CreateJsonConsumer(&output, EKsonType::Node, MakeConfig());
    consumer->OnInt64Scalar(1);
    try {
        // A consumer of type Node does not start a next value by itself, so the second number
        // meets a completed document. No parser is involved, so the error arrives unwrapped.
        consumer->OnInt64Scalar(2);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Attempt to alter already completed JSON document");
    }

    // A map fragment given raw inside a map writes its entries.
    TString raw;
    TStringOutput rawOutput(raw);
    auto rawConsumer = CreateJsonConsumer(&rawOutput, EKsonType::Node, MakeConfig());
    rawConsumer->OnBeginMap();
    // The refusal of map fragments concerns the consumer's own type, not that of a raw piece; the
    // open map around it gives the keys a place.
    rawConsumer->OnRaw("a=1;b=[2]", EKsonType::MapFragment);
    rawConsumer->OnEndMap();
    rawConsumer->Flush();
    EXPECT_EQ(raw, "{\"a\":1,\"b\":[2]}");
}

TEST(TJsonWriterTest, WeightLimits)
{
    auto write = [](TJsonFormatConfigPtr config, const std::function<void(IJsonConsumer*)>& events) {
        TString json;
        TStringOutput output(json);
        auto consumer = CreateJsonConsumer(&output, EKsonType::Node, std::move(config));
        events(consumer.get());
        consumer->Flush();
        return json;
    };
    auto annotate = MakeConfig([](auto* config) { config->AnnotateWithTypes = true; });
    // "[1;2]" is 5 bytes of KSON, above 3, so the whole node is replaced and not shortened.
    EXPECT_EQ(
        write(annotate, [](auto* consumer) { consumer->OnNodeWeightLimited("[1;2]", 3); }),
        "{\"$incomplete\":true,\"$type\":\"any\",\"$value\":\"\"}");
    EXPECT_EQ(write(MakeConfig(), [](auto* consumer) { consumer->OnNodeWeightLimited("[1;2]", 5); }), "[1,2]");
    EXPECT_EQ(write(MakeConfig(), [](auto* consumer) { consumer->OnNodeWeightLimited("[1;2]", std::nullopt); }), "[1,2]");
    // Cut even in Never mode, where StringLengthLimit would have no effect, and without a mark.
    EXPECT_EQ(
        write(MakeConfig([](auto* config) { config->AttributesMode = EJsonAttributesMode::Never; }),
            [](auto* consumer) { consumer->OnStringScalarWeightLimited("value", 3); }),
        "\"val\"");
    EXPECT_EQ(
        write(MakeConfig(), [](auto* consumer) { consumer->OnStringScalarWeightLimited("value", 3); }),
        "{\"$incomplete\":true,\"$value\":\"val\"}");

    // The switch writes through to the shared configuration.
    auto config = MakeConfig();
    // The lambda write takes the pointer by value, so the consumer changes the object that config
    // also holds; the number that follows is already annotated.
    EXPECT_EQ(write(config, [](auto* consumer) {
        consumer->SetAnnotateWithTypesParameter(true);
        consumer->OnInt64Scalar(5);
    }),
        "{\"$type\":\"int64\",\"$value\":5}");
    EXPECT_TRUE(config->AnnotateWithTypes);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NJson

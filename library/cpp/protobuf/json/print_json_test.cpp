/*
 * Checks the printer's exact output, mostly from tables of input and expected JSON. The fixture
 * builds a message type at run time from KindsSchema, fills it from protobuf text format and
 * prints it into a string sink. Other tests print compiled well-known types directly and run the
 * string escaper on its own. Because the schema is text, a new kind of field can be covered by
 * adding it there together with a row in the table.
 */
#include "print_json.h"

#include <library/cpp/protobuf/testing/json_sink.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {
using google::protobuf::Message;
using NProtoBufTesting::TStringSink;

// A schema with one field of every kind the printer handles; declaration
// order differs from number order on purpose.
constexpr const char* KindsSchema = R"(
        name: "library/cpp/protobuf/json/print_json_test.proto"
        package: "ptest"
        syntax: "proto3"
        dependency: "google/protobuf/any.proto"
        dependency: "google/protobuf/timestamp.proto"
        dependency: "google/protobuf/empty.proto"
        message_type {
            name: "Kinds"
            field { name: "Later" number: 20 label: LABEL_OPTIONAL type: TYPE_STRING }
            field { name: "s" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
            field { name: "b" number: 2 label: LABEL_OPTIONAL type: TYPE_BYTES }
            field { name: "flag" number: 3 label: LABEL_OPTIONAL type: TYPE_BOOL }
            field { name: "i32" number: 4 label: LABEL_OPTIONAL type: TYPE_INT32 }
            field { name: "i64" number: 5 label: LABEL_OPTIONAL type: TYPE_INT64 }
            field { name: "u32" number: 6 label: LABEL_OPTIONAL type: TYPE_UINT32 }
            field { name: "u64" number: 7 label: LABEL_OPTIONAL type: TYPE_UINT64 }
            field { name: "f" number: 8 label: LABEL_OPTIONAL type: TYPE_FLOAT }
            field { name: "d" number: 9 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
            field { name: "e" number: 10 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".ptest.Color" }
            field { name: "sub" number: 11 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".ptest.Kinds" }
            field { name: "subs" number: 12 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".ptest.Kinds" }
            field { name: "strs" number: 13 label: LABEL_REPEATED type: TYPE_STRING }
            field { name: "attrs" number: 14 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".ptest.Kinds.AttrsEntry" }
            field { name: "o_s" number: 15 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
            field { name: "o_i" number: 16 label: LABEL_OPTIONAL type: TYPE_INT32 oneof_index: 0 }
            field { name: "any" number: 17 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Any" }
            field { name: "ts" number: 18 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
            field { name: "empty" number: 19 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Empty" }
            nested_type {
                name: "AttrsEntry"
                field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
                field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
                options { map_entry: true }
            }
            oneof_decl { name: "o" }
        }
        enum_type { name: "Color" value { name: "NONE" number: 0 } value { name: "RED" number: 1 } }
    )";

// Holds the run-time schema and the factory for its messages. GoogleTest makes a new fixture for
// each test, so the schema is built once per test and the pool never sees the same file twice.
class TPrintJSONTest : public testing::Test
{
protected:
    void SetUp() override
    {
        google::protobuf::FileDescriptorProto file;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(KindsSchema, &file));
        // BuildFile returns null when the schema does not resolve. The imports of Any, Timestamp
        // and Empty are found in the generated pool beneath this one, which is filled by the
        // linked-in .pb.h types.
        ASSERT_NE(Pool.BuildFile(file), nullptr);
        // Nested Any, Timestamp and Empty then use their compiled classes, while Kinds itself
        // stays dynamic, so one message exercises both.
        Factory.SetDelegateToGeneratedFactory(true);
    }

    // The caller owns the result, but its type information belongs to Factory, so the message must
    // not outlive the fixture. Empty text gives a message with nothing set. Bad text fails the
    // test, with the text shown, and the message is still returned.
    std::unique_ptr<Message> Make(const std::string& text = "")
    {
        const Message* prototype = Factory.GetPrototype(Pool.FindMessageTypeByName("ptest.Kinds"));
        std::unique_ptr<Message> message(prototype->New());
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
        return message;
    }

    static std::string Print(const Message& message)
    {
        TStringSink sink;
        IOutputStream& returned = NProtoBuf::PrintJSON(message, sink);
        // PrintJSON must return the very stream it was given, so that calls can be chained; each
        // use of Print checks this too.
        EXPECT_EQ(&returned, &sink);
        return sink.Data;
    }

    // The generated pool serves as the underlay: names not found here are looked up there.
    google::protobuf::DescriptorPool Pool{google::protobuf::DescriptorPool::generated_pool()};
    // Declared after Pool so that it is destroyed first, as it uses the pool's descriptors.
    google::protobuf::DynamicMessageFactory Factory{&Pool};
};

TEST_F(TPrintJSONTest, FieldsByKind)
{
    struct TRow
    {
        const char* Text;
        const char* Json;
    };
    // The number rows pin the stream's formatting. Doubles come out with ten significant digits,
    // so 12345678901 rounds to 1.23456789e+10, and integers print in full up to the limits of
    // their types. The nan and -inf rows fix output that strict JSON parsers do not accept. In the
    // text column a doubled backslash leaves the escape to the text-format parser.
    const TRow rows[] = {
        {"", "{}"},
        // Declaration order, not number order; keys exactly as declared.
        {"s: \"x\" Later: \"y\"", R"({"Later":"y","s":"x"})"},
        // proto3 defaults are left out.
        {"s: \"\" flag: false i32: 0 u64: 0 f: 0 d: 0 e: NONE", "{}"},
        {"flag: true", R"({"flag":true})"},
        {"i32: -5 i64: -1", R"({"i32":-5,"i64":-1})"},
        {"u32: 4294967295 u64: 18446744073709551615", R"({"u32":4294967295,"u64":18446744073709551615})"},
        {"i64: -9223372036854775808", R"({"i64":-9223372036854775808})"},
        {"f: 0.5 d: 0.5", R"({"f":0.5,"d":0.5})"},
        {"f: 0.1", R"({"f":0.1000000015})"},
        {"f: -0.0 d: -0.0", "{}"},
        {"f: nan d: -inf", R"({"f":nan,"d":-inf})"},
        {"d: 100", R"({"d":100})"},
        {"d: 0.00001", R"({"d":1e-05})"},
        {"d: 12345678901", R"({"d":1.23456789e+10})"},
        // Enums print their number, declared or not.
        {"e: RED", R"({"e":1})"},
        {"e: 7", R"({"e":7})"},
        // A set sub-message prints even when empty.
        {"sub {}", R"({"sub":{}})"},
        {"sub { sub { i32: 1 } }", R"({"sub":{"sub":{"i32":1}}})"},
        {"subs {} subs { s: \"x\" }", R"({"subs":[{},{"s":"x"}]})"},
        {"strs: \"a\" strs: \"\"", R"({"strs":["a",""]})"},
        {"attrs { key: \"\" value: \"\" }", R"({"attrs":{"":""}})"},
        // A oneof member prints whenever its case is set.
        {"o_s: \"\"", R"({"o_s":""})"},
        {"o_i: 0", R"({"o_i":0})"},
        // Well-known types print their own fields by the same rules.
        {"any { type_url: \"t\" }", R"({"any":{"type_url":"t"}})"},
        {"any { value: \"\\001\" }", R"({"any":{"value":"\u0001"}})"},
        {"ts { seconds: 1 nanos: 500000000 }", R"({"ts":{"seconds":1,"nanos":500000000}})"},
        {"ts {}", R"({"ts":{}})"},
        {"empty {}", R"({"empty":{}})"},
        // Bytes are not base64-encoded.
        {"b: \"\\377ab\"", "{\"b\":\"\xff"
                           "ab\"}"},
        {"Later: \"z\" s: \"a\" sub {} strs: \"q\" o_i: 3",
            R"({"Later":"z","s":"a","sub":{},"strs":["q"],"o_i":3})"},
    };
    for (const TRow& row : rows) {
        // The input text is added to the message because a failure would otherwise not show which
        // row it came from.
        EXPECT_EQ(Print(*Make(row.Text)), row.Json) << "text: " << row.Text;
    }
}

TEST_F(TPrintJSONTest, MapKeepsTheContainerOrder)
{
    auto message = Make(R"(attrs { key: "b" value: "1" } attrs { key: "a" value: "2" })");
    const std::string json = Print(*message);
    // Protobuf does not define the iteration order of a map, so either order passes.
    EXPECT_TRUE(json == R"({"attrs":{"b":"1","a":"2"}})" || json == R"({"attrs":{"a":"2","b":"1"}})") << json;
}

TEST_F(TPrintJSONTest, UnknownFieldsAreLeftOut)
{
    auto message = Make("i32: 1");
    // The first two bytes are the tag: 0x28 + 6 * 128 = 808, which is 101 * 8 with wire type 0.
    // Kinds has no field 101, so the value lands among the unknown fields, and merging keeps i32.
    ASSERT_TRUE(message->MergeFromString(std::string("\xA8\x06\x01", 3))); // field 101, varint 1
    // Makes sure the field was really kept; without it the next check would pass even if parsing
    // had dropped the field.
    EXPECT_FALSE(message->GetReflection()->GetUnknownFields(*message).empty());
    EXPECT_EQ(Print(*message), R"({"i32":1})");
}

TEST_F(TPrintJSONTest, WellKnownTypesOnTheirOwn)
{
    // These are compiled classes used without the fixture's pool, so they show that the printer
    // does not depend on dynamic messages.
    google::protobuf::Timestamp ts;
    ts.set_seconds(1);
    ts.set_nanos(500000000);
    EXPECT_EQ(Print(ts), R"({"seconds":1,"nanos":500000000})");
    EXPECT_EQ(Print(google::protobuf::Empty()), "{}");
    google::protobuf::StringValue wrapper;
    wrapper.set_value("v");
    EXPECT_EQ(Print(wrapper), R"({"value":"v"})");
    google::protobuf::Duration duration;
    duration.set_seconds(-2);
    // The nanos were never set and are left out, while a negative number of seconds prints as it
    // is.
    EXPECT_EQ(Print(duration), R"({"seconds":-2})");
}

TEST(TPrintJSONString, Escapes)
{
    struct TRow
    {
        // A std::string and not a char pointer, so that a row can hold a zero byte with its
        // length.
        std::string In;
        std::string Out;
    };
    const TRow rows[] = {
        {"", R"("")"},
        {"plain/text", R"("plain/text")"},
        {"\t\"\x01", R"("\t\"\u0001")"},
        {"\b\f\n\r\\", R"("\b\f\n\r\\")"},
        {"\x1f", R"("\u001F")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""}, // UTF-8 passes through
        {"\xff\xfe", "\"\xff\xfe\""}, // invalid UTF-8 is not repaired
    };
    for (const TRow& row : rows) {
        // Each overload gets its own sink, so both outputs are compared in full with the same
        // expected text.
        TStringSink viaView;
        NProtoBuf::PrintJSONString(viaView, row.In);
        EXPECT_EQ(viaView.Data, row.Out);
        TStringSink viaString;
        // The TString overload must agree with the view overload on every row, the one with the
        // zero byte included.
        google::protobuf::io::PrintJSONString(viaString, TString(row.In));
        EXPECT_EQ(viaString.Data, row.Out);
    }
}
}

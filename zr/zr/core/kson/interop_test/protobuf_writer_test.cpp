/*
 * These tests fix the exact bytes and errors that the streaming writer gives when KSON is turned
 * into protobuf. Most are tables of KSON text with the expected hex dump, or with the expected
 * message and path, run through the two helpers at the top. Others call the writer event by event,
 * to reach raw pieces, a failing stream and oversized bodies. The writer holds the message back
 * until the top-level map ends, so an error before that leaves the output empty. The last test
 * compares the bytes with libprotobuf's own and reads them back.
 */
#include "interop_test_helpers.h"

#include <zr/zr/core/kson/interop_test/interop.pb.h>

#include <zr/zr/core/kson/consumer_test_helpers.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>

#include <google/protobuf/text_format.h>

namespace NZR::NKson::NTest {
namespace {

////////////////////////////////////////////////////////////////////////////////

template <class T>
const TProtobufMessageType* TypeOf()
{
    return ReflectProtobufMessageType(T::descriptor());
}

struct TWriteCase
{
    TStringBuf Kson;
    TStringBuf Bytes;
};

void RunWriteCases(const TProtobufMessageType* type, const std::vector<TWriteCase>& cases, const TProtobufWriterOptions& options = {})
{
    for (const auto& testCase : cases) {
        TString bytes;
        // An unexpected exception is recorded against its own case and the loop goes on, so one
        // broken row does not hide the rows after it.
        try {
            bytes = KsonToProtobuf(testCase.Kson, type, options);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << testCase.Kson << ": " << ex.what();
            continue;
        }
        // Compared as hex text, so Bytes must have the form Hex gives: upper-case pairs with
        // single spaces, and an empty string for no output.
        EXPECT_EQ(Hex(bytes), testCase.Bytes) << testCase.Kson;
    }
}

struct TWriteErrorCase
{
    TStringBuf Kson;
    TStringBuf Message;
    // An empty path stands for the top-level message itself.
    TStringBuf KPath;
};

void RunWriteErrorCases(const TProtobufMessageType* type, const std::vector<TWriteErrorCase>& cases, const TProtobufWriterOptions& options = {})
{
    for (const auto& testCase : cases) {
        auto error = CatchError([&] { KsonToProtobuf(testCase.Kson, type, options); });
        EXPECT_EQ(error.GetMessage(), testCase.Message) << testCase.Kson;
        EXPECT_EQ(GetKPath(error), testCase.KPath) << testCase.Kson;
    }
}

// A value is written whenever its key is given, even if it is the type's default: %false gives 68
// 00 and "" gives 72 00. Only an entity (#) leaves the field out. Integers are accepted for float
// and double fields, and an unsigned literal for a signed field if it fits. Enums may be given by
// name or by number.
TEST(TProtobufWriterTest, ScalarValues)
{
    // A tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, and 80 01
    // is 128, field 16. A negative int32 or enum is sign-extended to 64 bits, so -1 takes ten
    // bytes, FF nine times and then 01. The sint types use zigzag instead: -1 becomes 1, 1 becomes
    // 2, -2 becomes 3. Fixed types are little-endian, so sfixed32 -2 is FE FF FF FF.
    RunWriteCases(TypeOf<TScalars>(), {
                                          {"{int32_field=-1}", "08 FF FF FF FF FF FF FF FF FF 01"},
                                          {"{int32_field=2147483647}", "08 FF FF FF FF 07"},
                                          {"{sint32_field=-1}", "28 01"},
                                          {"{sint32_field=1}", "28 02"},
                                          {"{sint64_field=-2}", "30 03"},
                                          {"{uint32_field=4294967295u}", "18 FF FF FF FF 0F"},
                                          {"{uint64_field=18446744073709551615u}", "20 FF FF FF FF FF FF FF FF FF 01"},
                                          {"{int64_field=5u}", "10 05"},
                                          {"{fixed32_field=1}", "3D 01 00 00 00"},
                                          {"{fixed64_field=1}", "41 01 00 00 00 00 00 00 00"},
                                          {"{sfixed32_field=-2}", "4D FE FF FF FF"},
                                          {"{sfixed64_field=-2}", "51 FE FF FF FF FF FF FF FF"},
                                          {"{double_field=3}", "61 00 00 00 00 00 00 08 40"},
                                          {"{float_field=3}", "5D 00 00 40 40"},
                                          {"{float_field=1.5}", "5D 00 00 C0 3F"},
                                          {"{double_field=-0.25}", "61 00 00 00 00 00 00 D0 BF"},
                                          {"{bool_field=%true}", "68 01"},
                                          {"{bool_field=%false}", "68 00"},
                                          {"{string_field=\"\"}", "72 00"},
                                          {"{bytes_field=\"\"}", "7A 00"},
                                          {"{string_field=\"\\xFF\"}", "72 01 FF"},
                                          {"{enum_field=deep_blue}", "80 01 02"},
                                          {"{enum_field=2}", "80 01 02"},
                                          {"{enum_field=Negative}", "80 01 FF FF FF FF FF FF FF FF FF 01"},
                                          {"{aliased_enum=B}", "B0 01 01"},
                                          // Fields in the order of the keys.
                                          {"{bool_field=%true; int32_field=1}", "68 01 08 01"},
                                          {"{int32_field=#}", ""},
                                          {"{}", ""},
                                      });
}

// Range errors and kind errors are told apart by their messages, and both carry the full path of
// the field, through nested messages too. No conversion is tried between kinds: 1 is not a
// boolean, "1" is not a number, and 1.5 is not cut down to an integer.
TEST(TProtobufWriterTest, ValuesOfTheWrongKindOrRange)
{
    // The limits are tested one step beyond the range: 2147483648 is 2^31, the first value too
    // large for int32. The enum value 4294967297 is 2^32 + 1 and must be refused before it is
    // narrowed, or it would turn into 1. The value 7 does fit into 32 bits and fails later,
    // because the enum does not have it.
    RunWriteErrorCases(TypeOf<TScalars>(), {
                                               {"{uint64_field=-1}", "Value -1 of field /uint64_field cannot fit into \"ui64\"", "/uint64_field"},
                                               {"{uint32_field=-1}", "Value -1 of field /uint32_field cannot fit into \"ui32\"", "/uint32_field"},
                                               {"{fixed64_field=-1}", "Value -1 of field /fixed64_field cannot fit into \"ui64\"", "/fixed64_field"},
                                               {"{int64_field=18446744073709551615u}", "Value 18446744073709551615 of field /int64_field cannot fit into \"i64\"", "/int64_field"},
                                               {"{int32_field=2147483648}", "Value 2147483648 of field /int32_field cannot fit into \"i32\"", "/int32_field"},
                                               {"{sint32_field=-2147483649}", "Value -2147483649 of field /sint32_field cannot fit into \"i32\"", "/sint32_field"},
                                               {"{enum_field=4294967297}", "Value 4294967297 of field /enum_field cannot fit into \"i32\"", "/enum_field"},
                                               {"{enum_field=7}", "Unknown value 7 for field /enum_field", "/enum_field"},
                                               {"{enum_field=Blue}", "Field /enum_field cannot have value \"Blue\"", "/enum_field"},
                                               {"{int64_field=1.5}", "Field /int64_field cannot be parsed from \"double\" values", "/int64_field"},
                                               {"{int32_field=%true}", "Field /int32_field cannot be parsed from \"boolean\" values", "/int32_field"},
                                               {"{bool_field=1}", "Field /bool_field cannot be parsed from integer values", "/bool_field"},
                                               {"{string_field=1}", "Field /string_field cannot be parsed from integer values", "/string_field"},
                                               {"{int32_field=\"1\"}", "Field /int32_field cannot be parsed from \"string\" values", "/int32_field"},
                                               {"{nested=\"x\"}", "Field /nested cannot be parsed from \"string\" values", "/nested"},
                                               {"{int32_field={}}", "Field /int32_field cannot be parsed from \"map\" values", "/int32_field"},
                                               {"{nested={nested={int32_field=x}}}", "Field /nested/nested/int32_field cannot be parsed from \"string\" values", "/nested/nested/int32_field"},
                                           });

    // The attribute that names the schema element depends on the error: a bad enum name gives
    // proto_type, a range error protobuf_field, and a wrong kind proto_field. Code that reads
    // these attributes has to look for the right one.
    auto error = CatchError([&] { KsonToProtobuf("{enum_field=Blue}", TypeOf<TScalars>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("proto_type", ""), "NZR.NKson.NTest.EColor");
    error = CatchError([&] { KsonToProtobuf("{int32_field=2147483648}", TypeOf<TScalars>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("protobuf_field", ""), "NZR.NKson.NTest.TScalars.int32_field");
    error = CatchError([&] { KsonToProtobuf("{bool_field=1}", TypeOf<TScalars>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("proto_field", ""), "NZR.NKson.NTest.TScalars.bool_field");
}

// An entity inside a list writes no record but still counts as a position: [1;#;2] gives two
// records, while in [1;#;x] the bad item is reported as /repeated_int32/2. An empty list leaves no
// bytes at all, whereas an empty nested message is written as a tag with length 0.
TEST(TProtobufWriterTest, Shapes)
{
    // In the last row 9A 01 is the tag of field 19 and 07 its length: the inner message takes 5
    // bytes (9A 01 02 08 02) and int32_field=3 another 2 (08 03). The length comes before content
    // that is only known once the nested map has ended.
    RunWriteCases(TypeOf<TScalars>(), {
                                          {"{nested={}}", "9A 01 00"},
                                          {"{repeated_int32=[1;#;2]}", "88 01 01 88 01 02"},
                                          {"{repeated_int32=[]}", ""},
                                          // Declared packed, written one record per element.
                                          {"{packed_int32=[1;2]}", "A8 01 01 A8 01 02"},
                                          {"{repeated_nested=[{int32_field=1};{}]}", "A2 01 02 08 01 A2 01 00"},
                                          {"{int32_field=1; nested={nested={int32_field=2}; int32_field=3}; int64_field=4}", "08 01 9A 01 07 9A 01 02 08 02 08 03 10 04"},
                                      });

    // A repeated field accepts nothing but a list, and a map given to it gets the same "scalar
    // values" message. Attributes are refused both on a field and on the top-level map, where the
    // path is empty. A list inside a list is reported with the index of the inner one.
    RunWriteErrorCases(TypeOf<TScalars>(), {
                                               {"1", "Protobuf message can only be parsed from \"map\" values", ""},
                                               {"[1]", "Protobuf message can only be parsed from \"map\" values", ""},
                                               {"{repeated_int32=1}", "Field /repeated_int32 is repeated and cannot be parsed from scalar values", "/repeated_int32"},
                                               {"{repeated_nested={}}", "Field /repeated_nested is repeated and cannot be parsed from scalar values", "/repeated_nested"},
                                               {"{int32_field=[1]}", "Field /int32_field is not repeated and cannot be parsed from \"list\" values", "/int32_field"},
                                               {"{repeated_int32=[[1]]}", "Items of list /repeated_int32/0 cannot be lists themselves", "/repeated_int32/0"},
                                               {"{repeated_int32=[1;#;x]}", "Field /repeated_int32/2 cannot be parsed from \"string\" values", "/repeated_int32/2"},
                                               {"{int32_field=<a=1>1}", "Attributes are not supported", "/int32_field"},
                                               {"<a=1>{}", "Attributes are not supported", ""},
                                               {"{int32_field=1; int32_field=2}", "Duplicate field /int32_field", "/int32_field"},
                                           });

    // For a top-level value of the wrong kind the message type is under protobuf_type, not under
    // the proto_type used by the enum name error.
    auto error = CatchError([&] { KsonToProtobuf("1", TypeOf<TScalars>()); });
    EXPECT_EQ(error.Attributes().Get<TString>("protobuf_type", ""), "NZR.NKson.NTest.TScalars");

    // An entity as the top-level value writes nothing at all.
    EXPECT_EQ(KsonToProtobuf("#", TypeOf<TScalars>()), "");
}

TEST(TProtobufWriterTest, NestedLengthsCountTheirOwnPrefixes)
{
    // 300 bytes of content in the innermost message: two-byte length AC 02, which its
    // parent counts.
    TString text(297, 'a');
    auto bytes = KsonToProtobuf("{nested={nested={string_field=\"" + text + "\"}}}", TypeOf<TScalars>());
    // The innermost content is the tag 72, the two-byte length A9 02 and 297 letters, 300 bytes in
    // all. The parent adds the tag 9A 01 and the two-byte length AC 02 to that: 2 + 2 + 300 = 304,
    // which is B0 02.
    EXPECT_EQ(Hex(bytes.substr(0, 9)), "9A 01 B0 02 9A 01 AC 02 72");

    TScalars expected;
    expected.mutable_nested()->mutable_nested()->set_string_field(text);
    // Comparing with the library's output covers the rest of the message, beyond the nine bytes
    // checked above.
    EXPECT_EQ(bytes, TString(expected.SerializeAsString()));
}

// Several keys can lead to one field, and the checks work on the field rather than the key. A
// required field counts as given once its key appears, even with an entity: needed=# writes
// nothing and yet raises no error.
TEST(TProtobufWriterTest, NamesAndAliases)
{
    // The key other_name writes field 1 (08 01) and a1 writes field 2 (10 05). The other three
    // keys are there to satisfy the required-field check: must is 20 01, needed 18 01, and the
    // list only_one 48 01.
    RunWriteCases(TypeOf<TOptions>(), {
                                          {"{other_name=1; must=1; needed=1; only_one=[1]}", "08 01 20 01 18 01 48 01"},
                                          {"{a1=5; must=1; needed=1; only_one=[1]}", "10 05 20 01 18 01 48 01"},
                                          {"{must=1; needed=#; only_one=[1]}", "20 01 48 01"},
                                      });
    // Errors name the field as /aliased whichever key was used, so a1 together with a2 is a
    // duplicate, and so is aliased together with a2. The key renamed is unknown, as that field
    // answers to other_name. A missing required field is reported with its own path, although it
    // has no place in the input.
    RunWriteErrorCases(TypeOf<TOptions>(), {
                                               {"{renamed=1; must=1; needed=1; only_one=[1]}", "Unknown field \"renamed\" at (root)", ""},
                                               {"{a1=1; a2=2; must=1; needed=1; only_one=[1]}", "Duplicate field /aliased", "/aliased"},
                                               {"{aliased=1; a2=2; must=1; needed=1; only_one=[1]}", "Duplicate field /aliased", "/aliased"},
                                               {"{must=1; needed=1}", "Missing required field /only_one", "/only_one"},
                                               {"{needed=1; only_one=[1]}", "Missing required field /must", "/must"},
                                               {"{a2=\"x\"; must=1; needed=1; only_one=[1]}", "Field /aliased cannot be parsed from \"string\" values", "/aliased"},
                                           });

    TProtobufWriterOptions options;
    // This lifts only the check for missing fields: {} now passes with no output, but giving must
    // twice is still an error.
    options.SkipRequiredFields = true;
    RunWriteCases(TypeOf<TOptions>(), {{"{}", ""}}, options);
    RunWriteErrorCases(TypeOf<TOptions>(), {
                                               {"{must=1; must=2}", "Duplicate field /must", "/must"},
                                           },
        options);
}

// KSON map keys are strings, so an integer key is parsed from its text and then encoded by the key
// type of the field. Each entry becomes a small message with the key in field 1 and the value in
// field 2. Keys are not compared with each other: a repeated key gives a second entry, unlike a
// repeated field name, which is an error.
TEST(TProtobufWriterTest, MapFields)
{
    // In the first row 1A 05 opens an entry of 5 bytes: 08 09 is the key, as zigzag turns -5 into
    // 9, and 12 01 78 is the value "x". An int64 key of -1 takes ten bytes, so its entry is 1 + 10
    // + 3 = 14 bytes long (0E). An entity as the value leaves an entry with only its key, and in
    // the list form the key may be absent as well.
    RunWriteCases(TypeOf<TMaps>(), {
                                       {"{sint32_to_string={\"-5\"=x}}", "1A 05 08 09 12 01 78"},
                                       // Input order, one entry per key, the same key twice included.
                                       {"{int64_to_string={\"3\"=a; \"-1\"=b; \"3\"=c}}", "22 05 08 03 12 01 61 22 0E 08 FF FF FF FF FF FF FF FF FF 01 12 01 62 22 05 08 03 12 01 63"},
                                       {"{int64_to_string={\"3\"=#}}", "22 02 08 03"},
                                       {"{uint32_to_string={\"4294967295\"=a}}", "2A 09 08 FF FF FF FF 0F 12 01 61"},
                                       {"{fixed64_to_string={\"1\"=a}}", "3A 0C 09 01 00 00 00 00 00 00 00 12 01 61"},
                                       {"{sfixed32_to_int32={\"-1\"=7}}", "42 07 0D FF FF FF FF 10 07"},
                                       {"{string_to_point={a={x=1}}}", "12 07 0A 01 61 12 02 08 01"},
                                       {"{string_to_point={}}", ""},
                                       // The list-of-entries form, for plain and kson_map fields alike.
                                       {"{plain_map=[{key=a; value=1}]}", "0A 05 0A 01 61 10 01"},
                                       {"{string_to_int32=[{key=a; value=1}; {value=2}]}", "4A 05 0A 01 61 10 01 4A 02 10 02"},
                                   });
    // Until a key has been parsed there is no position below the map, so key errors carry the path
    // of the map; errors in a value carry the key too, as in /int32_to_string/1. The text "-1"
    // already fails to parse as an unsigned key, while "2147483648" parses as a signed integer and
    // then fails the range check for int32.
    RunWriteErrorCases(TypeOf<TMaps>(), {
                                            {"{sint32_to_string={x5=a}}", "Cannot parse a signed integral key of map /sint32_to_string from \"x5\"", "/sint32_to_string"},
                                            {"{uint32_to_string={\"-1\"=a}}", "Cannot parse an unsigned integral key of map /uint32_to_string from \"-1\"", "/uint32_to_string"},
                                            {"{int32_to_string={\"2147483648\"=a}}", "Value 2147483648 of field /int32_to_string cannot fit into \"i32\"", "/int32_to_string"},
                                            {"{int32_to_string=1}", "Map /int32_to_string cannot be parsed from scalar values", "/int32_to_string"},
                                            {"{int32_to_string={\"1\"=2}}", "Field /int32_to_string/1 cannot be parsed from integer values", "/int32_to_string/1"},
                                            {"{string_to_point={a={z=1}}}", "Unknown field \"z\" at /string_to_point/a", "/string_to_point/a"},
                                        });
}

// A field that holds encoded KSON takes any value whole, attributes included, and even an entity,
// which becomes the byte 23 instead of being left out. The attributes field is a dictionary whose
// entries keep the input order: {b=1; a=x} gives an entry of 9 bytes for b and one of 10 for a,
// each counted with its tag and length, so the field's length is 19 (13).
TEST(TProtobufWriterTest, EncodedKsonAndDictionaries)
{
    // The binary KSON of the value: 02 02 is int64 1, 01 02 78 the string "x", 23 an entity,
    // 3C 3D 3B 3E the signs < = ; >.
    RunWriteCases(TypeOf<TOptions>(), {
                                          {"{kson=1}", "2A 02 02 02"},
                                          {"{kson=#}", "2A 01 23"},
                                          {"{kson=<a=1>x}", "2A 0C 3C 01 02 61 3D 02 02 3B 3E 01 02 78"},
                                          {"{attributes={b=1; a=x}}", "32 13 0A 07 0A 01 62 12 02 02 02 0A 08 0A 01 61 12 03 01 02 78"},
                                          {"{attributes={a=<p=1>[]}}", "32 12 0A 10 0A 01 61 12 0B 3C 01 02 70 3D 02 02 3B 3E 5B 5D"},
                                      },
        TProtobufWriterOptions{.SkipRequiredFields = true});

    // Raw KSON gives the bytes of the equivalent events.
    std::string raw;
    {
        // The inner block destroys the writer and then the stream before raw is read.
        google::protobuf::io::StringOutputStream output(&raw);
        auto writer = CreateProtobufWriter(&output, TypeOf<TScalars>());
        // The whole top-level map arrives as a single raw event, so the writer has to parse it to
        // find the fields.
        writer->OnRaw("{nested={int32_field=1}; repeated_int32=[2;3]}", EKsonType::Node);
    }
    EXPECT_EQ(TString(raw), KsonToProtobuf("{nested={int32_field=1}; repeated_int32=[2;3]}", TypeOf<TScalars>()));

    // A repeated kson_string field takes its whole value as one KSON value.
    RunWriteErrorCases(TypeOf<TOptions>(), {
                                               {"{kson_list=[1]}", "Field /kson_list is repeated and cannot be parsed from scalar values", "/kson_list"},
                                           },
        TProtobufWriterOptions{.SkipRequiredFields = true});
}

// At these positions the value ends up in the message as encoded KSON, so a broken raw piece
// copied unparsed would go unnoticed until somebody read the message.
TEST(TProtobufWriterTest, RawPiecesAreCheckedBeforeTheyAreKept)
{
    TProtobufWriterOptions options;
    options.SkipRequiredFields = true;
    options.UnknownKsonFieldModeResolver = TProtobufWriterOptions::CreateConstantUnknownKsonFieldModeResolver(EUnknownKsonFieldsMode::Keep);

    // The three ways for a value to stay encoded: a KSON field, a value in the attributes
    // dictionary, and an undeclared key under Keep.
    for (TStringBuf key : {"kson", "attributes", "unknown"}) {
        std::string bytes;
        google::protobuf::io::StringOutputStream output(&bytes);
        auto writer = CreateProtobufWriter(&output, TypeOf<TOptions>(), options);
        writer->OnBeginMap();
        writer->OnKeyedItem(key);
        // Only the values of the dictionary are encoded, not the dictionary itself, so a map and a
        // key must be opened before the raw piece.
        if (key == "attributes") {
            writer->OnBeginMap();
            writer->OnKeyedItem("a");
        }
        // The piece breaks off after the equals sign, where a value has to follow.
        auto error = CatchError([&] { writer->OnRaw("{a=", EKsonType::Node); });
        EXPECT_EQ(error.GetMessage(), "Error occurred while parsing KSON") << key;
        EXPECT_TRUE(bytes.empty());
    }
}

// These fields are written by converters of their own instead of by the kind of the field. The id
// "0-2-0-1" becomes a message of 18 bytes (12) with two fixed64 fields: its last part, 1, goes
// into field 1 (tag 09) and its second part, 2, into field 2 (tag 11). An extension that is not
// registered leaves no content, but the extensions field itself is still written, with length 0.
TEST(TProtobufWriterTest, CustomConverters)
{
    TProtobufWriterOptions options;
    options.SkipRequiredFields = true;
    RunWriteCases(TypeOf<TOptions>(), {
                                          {"{id=\"0-2-0-1\"}", "3A 12 09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00"},
                                          {"{ids=[\"0-0-0-1\"; \"0-0-0-2\"]}", "42 12 09 01 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00 42 12 09 02 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00"},
                                          {"{extensions={unregistered=1}}", "5A 00"},
                                      },
        options);
    // The converter sees the value in any shape and decides.
    auto error = CatchError([&] { KsonToProtobuf("{id=[1]}", TypeOf<TOptions>(), options); });
    // The text comes from the converter: for an ordinary field a list would be refused earlier,
    // with "is not repeated and cannot be parsed from".
    EXPECT_THAT(std::string(error.GetMessage()), testing::HasSubstr("has invalid type"));
}

TEST(TProtobufWriterTest, OutputStreamFailure)
{
    // A stream without room.
    google::protobuf::io::ArrayOutputStream output(nullptr, 0);
    auto writer = CreateProtobufWriter(&output, TypeOf<TScalars>());
    // These three calls stand outside CatchError, so they must succeed although the stream has no
    // room: the events are only buffered and the stream is first needed when the map ends.
    writer->OnBeginMap();
    writer->OnKeyedItem("int32_field");
    writer->OnInt64Scalar(1);
    auto error = CatchError([&] { writer->OnEndMap(); });
    EXPECT_EQ(error.GetMessage(), "Error writing to output stream");
    // A stream failure belongs to no place in the input, so no path is expected, not even the
    // empty one that stands for the top-level message.
    EXPECT_EQ(GetKPath(error), "<none>");
}

TEST(TProtobufWriterTest, BodiesOfTwoGibibytesAreRefused)
{
    // The length is checked before a byte of the value is read: the view need not be
    // backed by memory.
    static const char Anchor = 0;
    // The size in the message is the sum of 2 bytes for int32_field=1, 1 for the tag of
    // bytes_field, 5 for the varint length and 2147483648 for the value, which makes 2147483656.
    // Changing the fields written first changes that number.
    std::string bytes;
    google::protobuf::io::StringOutputStream output(&bytes);
    auto writer = CreateProtobufWriter(&output, TypeOf<TScalars>());
    writer->OnBeginMap();
    writer->OnKeyedItem("int32_field");
    writer->OnInt64Scalar(1);
    writer->OnKeyedItem("bytes_field");
    // The view claims 2^31 bytes but only one exists behind it, so copying the value before
    // checking its length would read past Anchor.
    auto error = CatchError([&] { writer->OnStringScalar(TStringBuf(&Anchor, 1ULL << 31)); });
    EXPECT_EQ(error.GetMessage(), "Protobuf message body of 2147483656 bytes exceeds the limit of 2147483646 bytes");
    EXPECT_EQ(GetKPath(error), "/bytes_field");
    EXPECT_TRUE(bytes.empty());
}

// The writer against libprotobuf's own serialisation of the same messages (fields given
// in number order, as the library writes them).
TEST(TProtobufWriterTest, SameBytesAsTheProtobufLibrary)
{
    struct TCase
    {
        const google::protobuf::Descriptor* Descriptor;
        TStringBuf Kson;
        TStringBuf TextFormat;
    };
    // Each map here has a single entry: libprotobuf promises no order for the entries of a map
    // field, so more of them could make the byte comparison unstable. The field packed_int32 is
    // absent; the writer gives it one record per element, which would not match the library's
    // packed form. The two texts of a case must describe the same message, for example \xD0\x96 in
    // KSON and \320\226 in octal.
    const TCase cases[] = {
        {TScalars::descriptor(),
            "{int32_field=-7; int64_field=-9223372036854775808; uint32_field=7u; uint64_field=18446744073709551615u; sint32_field=-2147483648;"
            " sint64_field=-9223372036854775808; fixed32_field=4294967295u; fixed64_field=1u; sfixed32_field=-1; sfixed64_field=-3;"
            " float_field=0.5; double_field=1e300; bool_field=%true; string_field=\"\\xD0\\x96\"; bytes_field=\"\\0\\xFF\"; enum_field=Negative;"
            " repeated_int32=[1;-1]; repeated_string=[a;\"\"]; nested={nested={string_field=deep}}; repeated_nested=[{};{int32_field=1}]}",
            "int32_field: -7 int64_field: -9223372036854775808 uint32_field: 7 uint64_field: 18446744073709551615 sint32_field: -2147483648"
            " sint64_field: -9223372036854775808 fixed32_field: 4294967295 fixed64_field: 1 sfixed32_field: -1 sfixed64_field: -3"
            " float_field: 0.5 double_field: 1e300 bool_field: true string_field: \"\\320\\226\" bytes_field: \"\\000\\377\" enum_field: Negative"
            " repeated_int32: [1, -1] repeated_string: [\"a\", \"\"] nested { nested { string_field: \"deep\" } } repeated_nested {} repeated_nested { int32_field: 1 }"},
        {TMaps::descriptor(),
            "{plain_map=[{key=a; value=1}]; string_to_point={p={x=1; y=2}}; sint32_to_string={\"-3\"=m}; int64_to_string={\"9\"=n}}",
            "plain_map { key: \"a\" value: 1 } string_to_point { key: \"p\" value { x: 1 y: 2 } } sint32_to_string { key: -3 value: \"m\" }"
            " int64_to_string { key: 9 value: \"n\" }"},
        {NZR::NProto::TError::descriptor(),
            "{code=1; message=failed; inner_errors=[{code=2}]}",
            "code: 1 message: \"failed\" inner_errors { code: 2 }"},
    };
    for (const auto& testCase : cases) {
        // The factory owns the prototype, while the message made by New() belongs to the caller,
        // hence the unique_ptr.
        const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(testCase.Descriptor);
        std::unique_ptr<google::protobuf::Message> message(prototype->New());
        // A mistake in TextFormat ends the whole test here, as there would be nothing to compare
        // with; the remaining cases are then not run.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(testCase.TextFormat), message.get())) << testCase.TextFormat;
        auto expected = message->SerializeAsString();
        auto bytes = KsonToProtobuf(testCase.Kson, ReflectProtobufMessageType(testCase.Descriptor));
        EXPECT_EQ(Hex(bytes), Hex(expected)) << testCase.Kson;

        // And back: the library's bytes read as the same KSON.
        auto kson = ProtobufToKson(expected, ReflectProtobufMessageType(testCase.Descriptor));
        // The KSON read back is not compared as text, since it may spell a value differently from
        // the input. It is written once more, and those bytes must equal the library's.
        EXPECT_EQ(KsonToProtobuf(kson, ReflectProtobufMessageType(testCase.Descriptor)), TString(expected));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson::NTest

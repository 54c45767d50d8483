// The interop against Debian's tools: protoc --decode_raw reads the writer's bytes as it
// reads the protobuf library's, and python3-protobuf's json_format sees the messages as
// the parser does, but for the intended differences (json_format_check.py).

#include "interop_test_helpers.h"

#include <zr/zr/core/json/json_writer.h>
#include <zr/zr/core/kson/interop_test/interop.pb.h>

#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/protobuf_helpers.pb.h>
#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/system/testing/scratch_dir.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

// The generated Python schemas and the checking script (k_build_paths).
extern const char K_INTEROP_TEST_PY_ROOT[];
extern const char K_INTEROP_TEST_JSON_FORMAT_CHECK[];

namespace NZR::NKson::NTest {
namespace {

using NBlockCodecs::NTesting::ReadFile;
using NBlockCodecs::NTesting::Shell;
using NBlockCodecs::NTesting::WriteFile;
using ::NTesting::TScratchDir;

////////////////////////////////////////////////////////////////////////////////

std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor* descriptor)
{
    // The prototype belongs to the factory, while New() gives a separate message that the caller
    // has to free, hence the unique_ptr. The generated factory knows only message types compiled
    // into the program.
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Returns protoc's view of the bytes without a schema: field numbers and values, with nested
// messages in braces. Each call overwrites the same two files, which is fine because the text is
// read back before returning.
TString DecodeRaw(const TScratchDir& dir, TStringBuf bytes)
{
    WriteFile(dir.File("message.bin"), bytes);
    // A failure is recorded without stopping the test, so the read below still happens.
    EXPECT_EQ(Shell("protoc --decode_raw < " + dir.File("message.bin") + " > " + dir.File("decoded.txt")), 0);
    return ReadFile(dir.File("decoded.txt"));
}

// First compares with a text written out by hand, then uses the protobuf library as the reference
// for larger messages. In the first check each item becomes a length-delimited field 1, such as 0A
// 02 08 05 for {x=5}, which protoc prints as "1 {", "1: 5", "}".
TEST(TProtobufCrossCheckTest, ProtocDecodesTheWrittenBytes)
{
    TScratchDir dir;
    EXPECT_EQ(
        DecodeRaw(dir, KsonToProtobuf("{items=[{x=5};{x=6}]}", ReflectProtobufMessageType(TItems::descriptor()))),
        "1 {\n  1: 5\n}\n1 {\n  1: 6\n}\n");

    struct TCase
    {
        const google::protobuf::Descriptor* Descriptor;
        TStringBuf Kson;
    };
    // The values lie at or near the limits of their types and cover the different wire encodings.
    // An int32 of -1 is a ten-byte varint that decodes as 18446744073709551615, while a sint32 of
    // -1 is zigzag-coded as 1, so a mix-up between the two shows in the text. In the map case,
    // plain_map is given as a list of key and value entries, while the other two are KSON maps
    // whose integer keys are written as strings.
    const TCase cases[] = {
        {TScalars::descriptor(),
            "{int32_field=-1; int64_field=-5; uint32_field=7u; uint64_field=18446744073709551615u; sint32_field=-1;"
            " sint64_field=-9223372036854775808; fixed32_field=4294967295u; fixed64_field=3u; sfixed32_field=-2;"
            " sfixed64_field=-3; float_field=0.5; double_field=-1e300; bool_field=%true; string_field=\"\\xD0\\x96\";"
            " bytes_field=\"\\0\\xFF\"; enum_field=Negative; repeated_int32=[1;2]; nested={nested={string_field=x}};"
            " repeated_nested=[{};{int32_field=1}]}"},
        {TMaps::descriptor(),
            "{plain_map=[{key=a; value=1}]; string_to_point={p={x=1}}; sint32_to_string={\"-3\"=m}; fixed64_to_string={\"1\"=n}}"},
        {TOptions::descriptor(),
            "{other_name=1; aliased=2; needed=3; must=4; kson={a=[1;2]}; attributes={k=v}; id=\"1-2-3-4\"; only_one=[5]}"},
        {NRpc::NProto::TRequestHeader::descriptor(),
            "{request_id=\"0-0-0-1\"; service=s; method=m; timeout=100; tracing_ext={trace_id=\"0-0-0-2\"}}"},
        {NKTree::NProto::TReqGet::descriptor(),
            "{attributes={keys=[a;b]}; limit=5; options={opt=%true}}"},
    };
    for (const auto& testCase : cases) {
        auto ours = KsonToProtobuf(testCase.Kson, ReflectProtobufMessageType(testCase.Descriptor));
        auto message = NewMessage(testCase.Descriptor);
        // The library has to accept the bytes before its own output can serve as a reference, so a
        // failure here ends the whole test. Parsing also fails when a required field is absent.
        ASSERT_TRUE(message->ParseFromString(ours)) << testCase.Kson;
        auto library = message->SerializeAsString();
        // Both sides go through protoc, so a failure shows readable fields. The comparison ignores
        // differences that do not survive decoding, such as a length varint padded with extra
        // bytes.
        EXPECT_EQ(DecodeRaw(dir, ours), DecodeRaw(dir, library)) << testCase.Kson;
    }
}

// Each message goes from text format through the library to wire bytes, and from there through
// ParseProtobuf straight into a JSON consumer. The bytes and the JSON are then given to the Python
// script in one file, and it answers with one verdict per case.
TEST(TProtobufCrossCheckTest, JsonFormatSeesTheSameValues)
{
    // Messages without field-name options; no map fields (a list of entries here, an
    // object there) and no NaN or infinities (strings there).
    struct TCase
    {
        const google::protobuf::Descriptor* Descriptor;
        TStringBuf TextFormat;
    };
    // The text-format parser resolves the octal escapes itself: \320\226 becomes the bytes D0 96,
    // one two-byte UTF-8 character. The case with the empty text is a message without fields,
    // which serializes to zero bytes.
    const TCase cases[] = {
        {TScalars::descriptor(),
            "int32_field: -7 int64_field: -9223372036854775808 uint32_field: 4294967295 uint64_field: 18446744073709551615"
            " sint32_field: -2147483648 sint64_field: 9223372036854775807 fixed32_field: 1 fixed64_field: 18446744073709551615"
            " sfixed32_field: -1 sfixed64_field: -3 float_field: 0.1 double_field: 0.1 bool_field: false"
            " string_field: \"\\320\\226 text\" bytes_field: \"bytes\" enum_field: Green"},
        {TScalars::descriptor(),
            "repeated_int32: [1, -1, 0] repeated_string: [\"a\", \"\"] nested { nested { double_field: 1e300 } }"
            " repeated_nested {} repeated_nested { enum_field: Negative aliased_enum: B }"},
        {TScalars::descriptor(), "float_field: 3.4028235e38 double_field: -0.0 int32_field: 0"},
        {TScalars::descriptor(), ""},
        {TItems::descriptor(), "items { x: 5 } items { x: 6 y: -1 }"},
        {TTree::descriptor(), "name: \"root\" children { name: \"leaf\" children {} }"},
        {NRpc::NProto::TStreamingParameters::descriptor(), "window_size: 16 read_timeout: -1"},
        {NKTree::NProto::TReqGet::descriptor(), "attributes { keys: [\"a\", \"b\"] } limit: 5 ignore_opaque: true"},
        {NZR::NProto::TSerializedMessageEnvelope::descriptor(), "codec: 3"},
    };

    // Strings pass as they are: the test's strings are UTF-8.
    auto config = New<NJson::TJsonFormatConfig>();
    config->EncodeUtf8 = false;

    TString lines;
    for (const auto& testCase : cases) {
        auto message = NewMessage(testCase.Descriptor);
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(testCase.TextFormat), message.get())) << testCase.TextFormat;
        auto bytes = message->SerializeAsString();

        TString json;
        TStringOutput output(json);
        auto consumer = NJson::CreateJsonConsumer(&output, EKsonType::Node, config);
        // The stream reads from the string without copying it, so bytes has to outlive the parse.
        google::protobuf::io::ArrayInputStream input(bytes.data(), bytes.size());
        ParseProtobuf(consumer.get(), &input, ReflectProtobufMessageType(testCase.Descriptor));
        // The text is read from json right below, so whatever the consumer still holds back has to
        // be written out first.
        consumer->Flush();

        // Hex puts a blank between bytes; dropping it turns "0A 02" into "0A02" and leaves the
        // column as one unbroken word.
        TString hex;
        for (char ch : Hex(bytes)) {
            if (ch != ' ') {
                hex.push_back(ch);
            }
        }
        // One line per case: the full message name, the hex bytes and the JSON, separated by tabs.
        // Verdicts are matched to cases by position, so a case must not put a line break into its
        // JSON.
        lines += TString(testCase.Descriptor->full_name()) + "\t" + hex + "\t" + json + "\n";
    }

    TScratchDir dir;
    WriteFile(dir.File("cases.txt"), lines);
    // The assignment in front sets PYTHONPATH for this command alone, so that the generated
    // modules can be found. The _pb2 modules named here correspond to the .pb.h headers included
    // above, the schemas from which the cases take their messages.
    auto command = TString("PYTHONPATH=") + K_INTEROP_TEST_PY_ROOT + " " + K_PYTHON_EXECUTABLE + " " + K_INTEROP_TEST_JSON_FORMAT_CHECK +
        " " + dir.File("cases.txt") +
        " zr.zr.core.kson.interop_test.interop_pb2 zr.zr_proto.zr.core.rpc.proto.rpc_pb2"
        " zr.zr_proto.zr.core.ktree.proto.kpath_pb2 zr.zr_proto.zr.core.misc.proto.protobuf_helpers_pb2"
        " > " +
        dir.File("verdicts.txt");
    // Without a successful run there are no verdicts worth reading, so the test stops here.
    ASSERT_EQ(Shell(command), 0);

    auto verdicts = ReadFile(dir.File("verdicts.txt"));
    // A view into verdicts, which has to stay alive and unchanged during the loop. NextTok cuts
    // one line off the front for each case; if the script wrote too few lines, it yields an empty
    // string, which differs from "ok" and fails the case.
    TStringBuf rest = verdicts;
    TStringBuf allLines = lines;
    for (const auto& testCase : cases) {
        EXPECT_EQ(rest.NextTok('\n'), "ok") << testCase.TextFormat << "\n"
                                            << allLines.NextTok('\n');
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson::NTest

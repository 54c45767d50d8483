/*
 * Tests the two guid functions directly, then the converter registered with the interop, and last
 * the stop on a message of another type. The direct tests need no KSON writer: a recording
 * consumer turns each event into a string to compare. The interop test takes a request header from
 * protobuf bytes to KSON text and back to the same bytes, then feeds in texts that have to be
 * refused.
 */
#include <zr/zr/core/misc/guid_protobuf_converter.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <util/stream/str.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/guid.pb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Records every event as text.
class TRecordingConsumer
    : public NKson::IKsonConsumer
{
public:
    // Kept in call order. Comparing the whole vector also catches an event too many, such as a map
    // opened around the string.
    std::vector<std::string> Events;

    void OnStringScalar(TStringBuf value) override { Events.push_back("string " + std::string(value)); }
    void OnInt64Scalar(int64_t value) override { Events.push_back("int64 " + std::to_string(value)); }
    void OnUint64Scalar(uint64_t value) override { Events.push_back("uint64 " + std::to_string(value)); }
    // Only the kind is recorded for doubles, booleans and raw data; their values are dropped.
    void OnDoubleScalar(double) override { Events.push_back("double"); }
    void OnBooleanScalar(bool) override { Events.push_back("boolean"); }
    void OnEntity() override { Events.push_back("entity"); }
    void OnBeginList() override { Events.push_back("["); }
    void OnListItem() override { Events.push_back(";"); }
    void OnEndList() override { Events.push_back("]"); }
    void OnBeginMap() override { Events.push_back("{"); }
    void OnKeyedItem(TStringBuf key) override { Events.push_back("key " + std::string(key)); }
    void OnEndMap() override { Events.push_back("}"); }
    void OnBeginAttributes() override { Events.push_back("<"); }
    void OnEndAttributes() override { Events.push_back(">"); }
    void OnRaw(TStringBuf, NKson::EKsonType) override { Events.push_back("raw"); }
};

TEST(TGuidProtobufConverterTest, BothDirections)
{
    struct TCase
    {
        uint64_t First;
        uint64_t Second;
        std::string Text;
    };
    // The text puts the second half first and splits each half into its high and low 32 bits, in
    // hex without leading zeros. First 1 and second 2 thus give 0-2-0-1, and in the last row
    // 0x01234567 is printed as 1234567.
    const TCase cases[] = {
        {1, 2, "0-2-0-1"},
        {0, 0, "0-0-0-0"},
        {0x0123456789abcdefULL, 0xfedcba9876543210ULL, "fedcba98-76543210-1234567-89abcdef"},
    };
    for (const auto& testCase : cases) {
        NProto::TGuid message;
        message.set_first(testCase.First);
        message.set_second(testCase.Second);
        TRecordingConsumer consumer;
        SerializeGuidMessage(&consumer, message);
        EXPECT_EQ(consumer.Events, (std::vector<std::string>{"string " + testCase.Text}));

        // Starts from a fresh message, so the values checked below can only come from the text.
        NProto::TGuid parsed;
        ParseGuidMessage(&parsed, testCase.Text);
        EXPECT_EQ(parsed.first(), testCase.First);
        EXPECT_EQ(parsed.second(), testCase.Second);
    }
}

TEST(TGuidProtobufConverterTest, InvalidTextLeavesTheMessageUnchanged)
{
    // In turn: three parts, no text at all, a part that is not hex, and five parts.
    for (const char* text : {"0-0-0", "", "x-1-2-3", "1-2-3-4-5"}) {
        NProto::TGuid message;
        // Values other than the default 0, so that both a cleared and a half-written message would
        // show.
        message.set_first(7);
        message.set_second(8);
        EXPECT_ANY_THROW(ParseGuidMessage(&message, text)) << text;
        EXPECT_EQ(message.first(), 7u);
        EXPECT_EQ(message.second(), 8u);
    }
}

// A message field of type NProto::TGuid reads and writes as the id's text form.
TEST(TGuidProtobufConverterTest, GuidFieldsThroughTheInterop)
{
    // One reflected type serves both directions: ParseProtobuf reads the bytes by it, and the
    // protobuf writer builds them by it.
    const auto* type = NKson::ReflectProtobufMessageType<NRpc::NProto::TRequestHeader>();

    NRpc::NProto::TRequestHeader header;
    // The same halves as in the first row of the direct test, so the text must again be 0-2-0-1.
    header.mutable_request_id()->set_first(1);
    header.mutable_request_id()->set_second(2);
    header.set_service("s");
    header.set_method("m");
    auto bytes = header.SerializeAsString();

    TString kson;
    {
        TStringOutput output(kson);
        // The writer and its output live in this inner scope, so both are gone before kson is
        // read.
        NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
        google::protobuf::io::ArrayInputStream input(bytes.data(), bytes.size());
        NKson::ParseProtobuf(&writer, &input, type);
    }
    // The id appears as a plain string where an ordinary nested message would be a map with first
    // and second.
    EXPECT_EQ(kson, "{\"request_id\"=\"0-2-0-1\";\"service\"=\"s\";\"method\"=\"m\";}");

    auto write = [&](TStringBuf text) {
        std::string result;
        google::protobuf::io::StringOutputStream output(&result);
        auto writer = NKson::CreateProtobufWriter(&output, type);
        NKson::ParseKsonStringBuffer(text, NKson::EKsonType::Node, writer.get());
        return result;
    };
    // Closes the circle: the text just produced must give back the header's exact bytes.
    EXPECT_EQ(write(kson), bytes);

    // The text of a valid id, as a string node, and nothing else.
    for (TStringBuf text : {"{request_id=\"0-0-0\"; service=s; method=m}", "{request_id={first=1}; service=s; method=m}"}) {
        // The first text has an id of only three parts. The second gives a map where the converter
        // wants a string, so the ordinary form of a nested message is refused for this type.
        EXPECT_THROW(write(text), std::exception) << text;
    }
}

using TGuidProtobufConverterDeathTest = ::testing::Test;

TEST_F(TGuidProtobufConverterDeathTest, OtherMessageTypes)
{
    // An unrelated message type, which makes the dynamic_cast in both functions return null.
    NProto::TError error;
    TRecordingConsumer consumer;
    EXPECT_EXIT(SerializeGuidMessage(&consumer, error), ::testing::KilledBySignal(SIGILL), "ZR_VERIFY\\(typedMessage\\)");
    // The text is a valid id, so only the message type can cause the stop. Each EXPECT_EXIT runs
    // its statement in a child process, which lets this second check run after the first one has
    // trapped.
    EXPECT_EXIT(ParseGuidMessage(&error, "0-0-0-0"), ::testing::KilledBySignal(SIGILL), "ZR_VERIFY\\(typedMessage\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

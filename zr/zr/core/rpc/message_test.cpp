/*
 * Checks how multi-part RPC messages are built, typed, parsed and rewritten, then the bus size
 * limits, the RPC error codes and a few constants. Sharing is proved by comparing the start
 * addresses of parts, and headers by comparing their serialized bytes. One test feeds the raw
 * bytes to the protoc program as an independent decoder, so protoc must be on the path. The size
 * checks use mapped memory that is never read.
 */
#include <zr/zr/core/rpc/client.h>
#include <zr/zr/core/rpc/message.h>

#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>

#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

namespace NZR::NRpc {
namespace {

////////////////////////////////////////////////////////////////////////////////

TSharedRef Bytes(TStringBuf text)
{
    // The ref owns a copy of the text, so parts made from temporaries stay valid.
    return TSharedRef::FromString(TString(text));
}

TString PartText(const TSharedRefArray& message, size_t index)
{
    return TString(message[index].ToStringBuf());
}

NProto::TRequestHeader MakeGetHeader(TStringBuf path)
{
    NProto::TRequestHeader header;
    header.set_service("Node");
    header.set_method("Get");
    auto* ext = header.MutableExtension(NKTree::NProto::TKPathHeaderExt::kpath_header_ext);
    // Setting the field explicitly to false still puts it on the wire, which is why the protoc
    // test expects "1:0" in the extension.
    ext->set_mutating(false);
    ext->set_target_path(TString(path));
    return header;
}

// Runs protoc --decode_raw over the bytes and folds its output onto one line.
TString DecodeRaw(TStringBuf bytes)
{
    const ::NTesting::TScratchDir dir;
    const auto path = dir.File("message.bin");
    {
        // The inner scope closes the stream, which flushes the file before protoc opens it.
        std::ofstream output(path, std::ios::binary);
        output.write(bytes.data(), bytes.size());
    }
    auto command = TString("protoc --decode_raw < ") + path;
    auto* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    TString text;
    char buffer[256];
    size_t size;
    // Output may arrive in several pieces; a read of zero bytes ends the loop.
    while ((size = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, size);
    }
    // pclose returns the exit status of the command, so this fails both when protoc rejects the
    // bytes and when it cannot be started.
    EXPECT_EQ(::pclose(pipe), 0) << text;

    TString folded;
    bool pendingSpace = false;
    // A run of blanks is only remembered, then written as one space before the next character. It
    // is dropped at the start, after '{', before '}' and at the end. Thus "104 {", "  1: 0" and
    // "}" on three lines become "104 {1: 0}".
    for (char ch : text) {
        if (ch == ' ' || ch == '\n') {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace && !folded.empty() && folded.back() != '{' && ch != '}') {
            folded.push_back(' ');
        }
        pendingSpace = false;
        folded.push_back(ch);
    }
    // "2: \"Node\"" -> "2:\"Node\"".
    TString result;
    // Second pass: drops the space after each colon, so "104 {1: 0}" becomes "104 {1:0}".
    for (size_t index = 0; index < folded.size(); ++index) {
        if (folded[index] == ' ' && index > 0 && folded[index - 1] == ':') {
            continue;
        }
        result.push_back(folded[index]);
    }
    return result;
}

// A read-only range of `size` bytes that are never touched, to feed the size checks.
class TUntouchedRange
{
public:
    // Maps the range without reserving memory for it, so a size over 1 GiB is cheap as long as
    // nobody reads the bytes.
    explicit TUntouchedRange(size_t size)
        : Size_(size)
        , Data_(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {
        EXPECT_NE(Data_, MAP_FAILED);
    }

    ~TUntouchedRange()
    {
        ::munmap(Data_, Size_);
    }

    // Returns the first `size` bytes, which must not exceed the mapped size. Refs of different
    // sizes overlap, own nothing and must not outlive this object.
    TSharedRef Ref(size_t size) const
    {
        return TSharedRef(Data_, size, nullptr);
    }

private:
    const size_t Size_;
    void* const Data_;
};

////////////////////////////////////////////////////////////////////////////////

TEST(TRpcMessageTest, RequestLayout)
{
    auto header = MakeGetHeader("/a");
    // Zero and three attachments give messages of two and five parts.
    for (size_t attachmentCount : {0, 3}) {
        std::vector<TSharedRef> attachments;
        for (size_t index = 0; index < attachmentCount; ++index) {
            attachments.push_back(Bytes(Format("attachment%v", index)));
        }
        auto body = Bytes("body");
        auto message = CreateRequestMessage(header, body, attachments);
        ASSERT_EQ(message.Size(), attachmentCount + 2);
        EXPECT_EQ(PartText(message, 0).substr(0, 4), "rpci");
        // The tag and the serialized header follow each other without padding, so the sizes simply
        // add up.
        EXPECT_EQ(message[0].Size(), 4 + header.ByteSizeLong());
        // Body and attachments are shared, not copied.
        EXPECT_EQ(message[1].Begin(), body.Begin());
        for (size_t index = 0; index < attachmentCount; ++index) {
            EXPECT_EQ(message[index + 2].Begin(), attachments[index].Begin());
        }
        EXPECT_EQ(GetMessageType(message), EMessageType::Request);

        NProto::TRequestHeader parsed;
        ASSERT_TRUE(ParseRequestHeader(message, &parsed));
        EXPECT_EQ(parsed.SerializeAsString(), header.SerializeAsString());
        // The header bytes are intact here; the parse is refused because of the request tag.
        NProto::TResponseHeader wrongType;
        EXPECT_FALSE(TryParseResponseHeader(message, &wrongType));
    }
}

TEST(TRpcMessageTest, EmptyBodyStillOccupiesPartOne)
{
    // A null body still takes part 1, which keeps attachments starting at index 2. The empty
    // header serializes to nothing, so part 0 is the bare tag.
    auto message = CreateResponseMessage(NProto::TResponseHeader(), TSharedRef(), {});
    ASSERT_EQ(message.Size(), 2u);
    EXPECT_EQ(PartText(message, 0), "rpco");
    EXPECT_EQ(message[1].Size(), 0u);
}

TEST(TRpcMessageTest, ErrorResponses)
{
    // An OK error adds nothing to the header, so the only part is the four-byte tag.
    auto ok = CreateErrorResponseMessage(TError());
    ASSERT_EQ(ok.Size(), 1u);
    EXPECT_EQ(PartText(ok, 0), "rpco");

    auto failed = CreateErrorResponseMessage(TError(EErrorCode::NoSuchMethod, "Method %Qv is not supported", "Foo"));
    ASSERT_EQ(failed.Size(), 1u);
    NProto::TResponseHeader header;
    ASSERT_TRUE(TryParseResponseHeader(failed, &header));
    // The overload that takes an error has no request id to set, so the field must be absent
    // rather than empty.
    EXPECT_FALSE(header.has_request_id());
    TError error;
    FromProto(&error, header.error());
    EXPECT_EQ(error.GetCode(), EErrorCode::NoSuchMethod);
    EXPECT_EQ(error.GetMessage(), "Method \"Foo\" is not supported");
    NProto::TRequestHeader requestHeader;
    // An error response carries the response tag, so it must not pass as a request.
    EXPECT_FALSE(ParseRequestHeader(failed, &requestHeader));
}

TEST(TRpcMessageTest, GetMessageTypeOfOddMessages)
{
    // Builds a message from arbitrary parts without the Create functions, so that short, empty and
    // badly tagged ones can be made. The builder is given the exact number of parts up front.
    auto makeMessage = [](std::vector<TSharedRef> parts) {
        TSharedRefArrayBuilder builder(parts.size());
        for (auto& part : parts) {
            builder.Add(std::move(part));
        }
        return builder.Finish();
    };
    EXPECT_EQ(static_cast<uint32_t>(GetMessageType(TSharedRefArray())), 0u);
    EXPECT_EQ(static_cast<uint32_t>(GetMessageType(makeMessage({}))), 0u);
    EXPECT_EQ(static_cast<uint32_t>(GetMessageType(makeMessage({Bytes("rpc")}))), 0u);
    // Only the tag decides the type; the bytes after it are not examined here.
    EXPECT_EQ(GetMessageType(makeMessage({Bytes("rpci\xff\xff garbage")})), EMessageType::Request);
    // An unknown tag is returned as it is. The bytes 61 62 63 64 read as a little-endian number
    // give 0x64636261.
    EXPECT_EQ(static_cast<uint32_t>(GetMessageType(makeMessage({Bytes("abcd")}))), 0x64636261u);

    // A bare tag is a request with an empty header; bad header bytes fail to parse.
    NProto::TRequestHeader header;
    EXPECT_TRUE(ParseRequestHeader(makeMessage({Bytes("rpci"), Bytes("")}), &header));
    EXPECT_FALSE(header.has_service());
    // Each 0xff has the continuation bit of a protobuf varint set, so the first field tag never
    // ends and the parse fails.
    EXPECT_FALSE(ParseRequestHeader(makeMessage({Bytes("rpci\xff\xff\xff")}), &header));
    // Three bytes cannot hold a tag, so the type is 0 and the message is not taken for a request.
    EXPECT_FALSE(ParseRequestHeader(makeMessage({Bytes("rpc")}), &header));
}

TEST(TRpcMessageTest, HeaderWithoutRequiredFieldsRoundTrips)
{
    NProto::TRequestHeader header;
    // Only this field is set; service and method stay absent. Building and parsing must both
    // tolerate that, or a partial header could not make the trip.
    header.set_retry(true);
    auto message = CreateRequestMessage(header, TSharedRef(), {});
    NProto::TRequestHeader parsed;
    ASSERT_TRUE(ParseRequestHeader(message, &parsed));
    EXPECT_TRUE(parsed.retry());
    EXPECT_FALSE(parsed.has_service());
}

TEST(TRpcMessageTest, HeaderAndBodyDecodeWithProtoc)
{
    NKTree::NProto::TReqGet request;
    request.set_limit(2);
    auto body = SerializeProtoToRefWithEnvelope(request, NCompression::ECodec::None, /*partial*/ false);
    auto message = CreateRequestMessage(MakeGetHeader("/a"), body, {});

    // The first four bytes are the type tag and not protobuf, so they are skipped. protoc knows no
    // schema here and prints field numbers: 104 is the path extension.
    EXPECT_EQ(DecodeRaw(message[0].ToStringBuf().substr(4)), "2:\"Node\" 3:\"Get\" 104 {1:0 2:\"/a\"}");
    // Skips the 8-byte fixed header in front of the message. In "2:2" the first 2 is the field
    // number of limit and the second its value.
    EXPECT_EQ(DecodeRaw(message[1].ToStringBuf().substr(8)), "2:2");
}

TEST(TRpcMessageTest, SetRequestHeaderSharesTheOtherParts)
{
    auto message = CreateRequestMessage(MakeGetHeader("/a/b"), Bytes("body"), {Bytes("x"), Bytes("y")});
    auto rewritten = SetRequestHeader(message, MakeGetHeader("/b"));
    ASSERT_EQ(rewritten.Size(), message.Size());
    // Starts at 1 because only part 0 is rebuilt. Equal addresses show that the body and
    // attachments are the same memory.
    for (size_t index = 1; index < message.Size(); ++index) {
        EXPECT_EQ(rewritten[index].Begin(), message[index].Begin());
        EXPECT_EQ(rewritten[index].Size(), message[index].Size());
    }
    NProto::TRequestHeader parsed;
    ASSERT_TRUE(ParseRequestHeader(rewritten, &parsed));
    EXPECT_EQ(parsed.GetExtension(NKTree::NProto::TKPathHeaderExt::kpath_header_ext).target_path(), "/b");
    // The source message must still carry the old path, which shows that part 0 was replaced in
    // the new array and not edited in place.
    ASSERT_TRUE(ParseRequestHeader(message, &parsed));
    EXPECT_EQ(parsed.GetExtension(NKTree::NProto::TKPathHeaderExt::kpath_header_ext).target_path(), "/a/b");

    auto response = CreateErrorResponseMessage(TError());
    // Passing a response breaks the precondition and is fatal, not an error to catch; the pattern
    // is the checked condition.
    EXPECT_DEATH(SetRequestHeader(response, MakeGetHeader("/b")), "GetMessageType\\(message\\) == EMessageType::Request");
}

TEST(TRpcMessageTest, BusMessageLimits)
{
    constexpr size_t Limit = size_t(1) << 30;
    // One byte longer than the limit, which is the largest ref that the cases below ask for.
    TUntouchedRange range(Limit + 1);
    auto header = MakeGetHeader("/a");

    // An empty Error means that the message must be accepted.
    struct TCase
    {
        TString Name;
        std::vector<size_t> AttachmentSizes;
        size_t BodySize;
        TString Error;
    };
    // The limit is inclusive: 1073741824 passes and 1073741825 fails. Attachments are numbered
    // from 0 in the error, so the third is reported as 2. The last case breaks the limit twice and
    // expects the body to be named.
    const TCase cases[] = {
        {"small", {1, 2}, 10, ""},
        {"body at the limit", {}, Limit, ""},
        {"body over the limit", {}, Limit + 1, "RPC message body is too large: 1073741825 > 1073741824"},
        {"third attachment over", {1, 1, Limit + 1}, 1, "RPC message attachment 2 is too large: 1073741825 > 1073741824"},
        {"body reported first", {Limit + 1}, Limit + 1, "RPC message body is too large: 1073741825 > 1073741824"},
    };
    for (const auto& testCase : cases) {
        std::vector<TSharedRef> attachments;
        for (auto size : testCase.AttachmentSizes) {
            attachments.push_back(range.Ref(size));
        }
        // Building the message shares these refs without copying them, so the mapped pages stay
        // untouched.
        auto message = CreateRequestMessage(header, range.Ref(testCase.BodySize), attachments);
        auto error = CheckBusMessageLimits(message);
        if (testCase.Error.empty()) {
            EXPECT_TRUE(error.IsOK()) << testCase.Name << ": " << ToString(error);
        } else {
            EXPECT_EQ(error.GetCode(), EErrorCode::TransportError) << testCase.Name;
            EXPECT_EQ(error.GetMessage(), testCase.Error) << testCase.Name;
        }
    }

    // The header part alone is never checked.
    EXPECT_TRUE(CheckBusMessageLimits(CreateErrorResponseMessage(TError())).IsOK());
    // A null message has no parts to measure and counts as within the limits.
    EXPECT_TRUE(CheckBusMessageLimits(TSharedRefArray()).IsOK());
}

////////////////////////////////////////////////////////////////////////////////

TEST(TRpcErrorCodeTest, Literals)
{
    EXPECT_EQ(TEnumTraits<EErrorCode>::ToString(EErrorCode::NoSuchMethod), "NoSuchMethod");
    // A value without a name is printed as the type name with the number in brackets, and this
    // holds for negative values too.
    EXPECT_EQ(TEnumTraits<EErrorCode>::ToString(static_cast<EErrorCode>(104)), "EErrorCode(104)");
    EXPECT_EQ(TEnumTraits<EErrorCode>::ToString(static_cast<EErrorCode>(-1)), "EErrorCode(-1)");
    EXPECT_EQ(TEnumTraits<EErrorCode>::GetTypeName(), "EErrorCode");

    std::vector<int> values;
    for (auto value : TEnumTraits<EErrorCode>::GetDomainValues()) {
        values.push_back(static_cast<int>(value));
    }
    // The values come in the order of the list, not sorted: 116 stands between 105 and 106. 104
    // and 107 are not members.
    EXPECT_EQ(values, (std::vector<int>{100, 101, 102, 103, 105, 116, 106, 108, 109, 110, 111, 112, 113, 114, 115, 117}));
}

TEST(TRpcErrorCodeTest, Registered)
{
    const auto* registry = TErrorCodeRegistry::Get();
    for (auto value : TEnumTraits<EErrorCode>::GetDomainValues()) {
        const auto* info = registry->FindStandaloneCode(static_cast<int>(value));
        // ASSERT stops the test here, since the lines below dereference the pointer.
        ASSERT_NE(info, nullptr) << static_cast<int>(value);
        EXPECT_EQ(info->Name, TEnumTraits<EErrorCode>::ToString(value));
        // The bus layer registers 100 first and keeps it.
        EXPECT_EQ(info->Namespace, value == EErrorCode::TransportError ? "NZR::NBus" : "NZR::NRpc");
    }
}

TEST(TRpcConstantsTest, Vocabulary)
{
    EXPECT_EQ(RootUserName, "root");
    EXPECT_EQ(RequestInfoAnnotation, "rpc.request_info");
    EXPECT_EQ(ResponseInfoAnnotation, "rpc.response_info");
    // The same number as Limit in the bus limit test, so a change of the constant must be made in
    // both places.
    EXPECT_EQ(NBus::MaxMessagePartSize, 1073741824u);
    // A descriptor built from a name alone has protocol version 0.0.
    TServiceDescriptor descriptor("Node");
    EXPECT_EQ(descriptor.ServiceName, "Node");
    EXPECT_EQ(descriptor.ProtocolVersion.Major, 0);
    EXPECT_EQ(descriptor.ProtocolVersion.Minor, 0);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NRpc

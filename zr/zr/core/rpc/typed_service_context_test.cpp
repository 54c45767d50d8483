/*
 * Runs typed contexts through whole requests in memory: a helper builds the header, another packs
 * it with an encoded body and attachments into a raw context, and the test decodes, replies and
 * reads the response message back. The raw contexts send nothing, so the stored response message
 * is the only output. Each body has to be encoded the way its header announces, and the error
 * tests break exactly one such agreement at a time. The last two tests look at process-wide object
 * pools, which outlive a single test.
 */
#include <zr/zr/core/rpc/message.h>
#include <zr/zr/core/rpc/typed_service_context.h>

#include <zr/zr/core/compression/codec.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NZR::NRpc {
namespace {

using NCompression::ECodec;
using NKTree::NProto::TReqExists;
using NKTree::NProto::TReqSet;
using NKTree::NProto::TRspExists;
using NKTree::NProto::TRspGetKey;

////////////////////////////////////////////////////////////////////////////////

class TPlainContext
    : public TServiceContextBase
{
public:
    explicit TPlainContext(TSharedRefArray requestMessage)
        : TServiceContextBase(std::move(requestMessage), NLogging::TLogger(), NLogging::ELogLevel::Debug)
    { }

protected:
    // Nothing goes out on a wire; the tests take the reply from the context itself.
    void DoReply() override
    { }

    void LogRequest() override
    { }

    void LogResponse() override
    { }
};

// Differs from its base only in the answer to IsPooled. The typed context asks for it twice: in
// the constructor for the response object and in DeserializeRequest for the request object.
class TPooledContext
    : public TPlainContext
{
public:
    using TPlainContext::TPlainContext;

    bool IsPooled() const override
    {
        return true;
    }
};

using TSetContext = TTypedServiceContext<TReqSet, TRspGetKey>;

// Sets no codec and no format, so with this header alone the request body is read as protobuf in
// an envelope and the reply body is written the same way.
NProto::TRequestHeader MakeHeader()
{
    NProto::TRequestHeader header;
    header.set_service("Node");
    header.set_method("Set");
    return header;
}

// Wraps an already encoded body; nothing here checks it against the header. The typed context
// takes a reference to the raw one, so the returned pointer keeps both alive.
TIntrusivePtr<TSetContext> MakeContext(
    const NProto::TRequestHeader& header,
    TSharedRef body,
    std::vector<TSharedRef> attachments = {},
    THandlerInvocationOptions options = {})
{
    auto raw = New<TPlainContext>(CreateRequestMessage(header, std::move(body), attachments));
    return New<TSetContext>(raw, options);
}

// Waits for the response message, so call it only after Reply or after DeserializeRequest has
// returned false; before that nothing would complete the future.
TError ReplyError(const TIntrusivePtr<TSetContext>& context)
{
    const auto& message = context->GetAsyncResponseMessage().Get().Value();
    NProto::TResponseHeader header;
    EXPECT_TRUE(TryParseResponseHeader(message, &header));
    TError error;
    // A successful reply has no error field and leaves the default error, which is OK.
    if (header.has_error()) {
        FromProto(&error, header.error());
    }
    return error;
}

// Fills value, which a non-partial serialization requires, and sets recursive, so that a leftover
// from this request would be noticed in the pool test.
TReqSet MakeSetRequest()
{
    TReqSet request;
    request.set_value("v");
    request.set_recursive(true);
    return request;
}

TEST(TTypedServiceContextTest, EnvelopeRoundTrip)
{
    auto attachment = TSharedRef::FromString("attached");
    auto context = MakeContext(
        MakeHeader(),
        SerializeProtoToRefWithEnvelope(MakeSetRequest(), ECodec::None, /*partial*/ false),
        {attachment});
    ASSERT_TRUE(context->DeserializeRequest());
    EXPECT_EQ(context->Request().Message().value(), "v");
    EXPECT_TRUE(context->Request().Message().recursive());
    ASSERT_EQ(context->Request().Attachments().size(), 1u);
    EXPECT_EQ(context->Request().Attachments()[0].ToStringBuf(), "attached");
    // Both objects were bound to the same raw context, the response in the constructor and the
    // request in DeserializeRequest.
    EXPECT_EQ(context->Response().GetContext(), context->Request().GetContext());

    context->Response().Message().set_value("k");
    context->Reply();
    EXPECT_TRUE(ReplyError(context).IsOK());

    // The body: envelope size 0, the message size, then TRspGetKey.
    auto body = context->GetResponseMessage()[1].ToStringBuf();
    // Part 0 of the response message is the header and part 1 the body. Two 4-byte sizes make 8
    // bytes, and the message adds 3.
    ASSERT_EQ(body.size(), 8u + 3u);
    uint32_t sizes[2];
    std::memcpy(sizes, body.data(), 8);
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_EQ(sizes[1], 3u);
    // 0x0a is field 1 with the length-delimited wire type (1 * 8 + 2), 0x01 is the string length,
    // and then comes the one byte of the value.
    EXPECT_EQ(body.substr(8), TStringBuf("\x0a\x01k", 3));
}

TEST(TTypedServiceContextTest, BodiesThatDecode)
{
    // Only the fixed header, both sizes 0.
    auto raw = New<TPlainContext>(CreateRequestMessage(MakeHeader(), TSharedRef::FromString(TString(8, '\0')), {}));
    // Zero bytes of message are a valid protobuf encoding with every field unset.
    auto exists = New<TTypedServiceContext<TReqExists, TRspExists>>(raw, THandlerInvocationOptions{});
    EXPECT_TRUE(exists->DeserializeRequest());

    // A missing required field is accepted.
    auto context = MakeContext(MakeHeader(), SerializeProtoToRefWithEnvelope(TReqSet(), ECodec::None, true));
    ASSERT_TRUE(context->DeserializeRequest());
    EXPECT_FALSE(context->Request().Message().has_value());

    // A present codec, even None, means the bare message.
    auto header = MakeHeader();
    header.set_request_codec(static_cast<int>(ECodec::None));
    context = MakeContext(header, SerializeProtoToRef(MakeSetRequest(), false));
    ASSERT_TRUE(context->DeserializeRequest());
    EXPECT_EQ(context->Request().Message().value(), "v");
}

TEST(TTypedServiceContextTest, DecodingErrors)
{
    // Three bytes cannot hold the 8-byte fixed header, so the envelope decoder fails and
    // DeserializeRequest sends the error reply itself.
    auto context = MakeContext(MakeHeader(), TSharedRef::FromString("abc"));
    EXPECT_FALSE(context->DeserializeRequest());
    auto error = ReplyError(context);
    EXPECT_EQ(error.GetCode(), EErrorCode::ProtocolError);
    EXPECT_EQ(error.GetMessage(), "Error deserializing request body");

    auto header = MakeHeader();
    // 7 fails the enum cast, which comes before any decoding, so the valid body is never looked
    // at.
    header.set_request_codec(7);
    context = MakeContext(header, SerializeProtoToRef(MakeSetRequest(), false));
    EXPECT_FALSE(context->DeserializeRequest());
    error = ReplyError(context);
    EXPECT_EQ(error.GetCode(), EErrorCode::ProtocolError);
    EXPECT_EQ(error.GetMessage(), "Request codec 7 is not supported");

    // 6 names a codec that is no longer built: the codec table refuses it.
    header.set_request_codec(6);
    context = MakeContext(header, SerializeProtoToRef(MakeSetRequest(), false));
    // 6 passes the enum cast and fails only when the body is decoded. That step lies outside the
    // try block of DeserializeRequest, so the caller gets an exception instead of false and no
    // reply is made.
    try {
        context->DeserializeRequest();
        ADD_FAILURE();
    } catch (const std::exception& ex) {
        EXPECT_EQ(TError(ex).GetMessage(), "Unsupported compression codec \"quick_lz\"");
    }

    // An attachment that does not decompress.
    header.set_request_codec(static_cast<int>(ECodec::Zstd_1));
    // The body is properly compressed, so decoding gets past it and the failure can only come from
    // the attachment.
    auto body = NCompression::GetCodec(ECodec::Zstd_1)->Compress(SerializeProtoToRef(MakeSetRequest(), false));
    context = MakeContext(header, body, {TSharedRef::FromString("not zstd")});
    EXPECT_FALSE(context->DeserializeRequest());
    error = ReplyError(context);
    EXPECT_EQ(error.GetMessage(), "Error deserializing request attachments");
    // The exception from decompression is nested in the reply as an inner error.
    EXPECT_FALSE(error.InnerErrors().empty());

    // An unknown request format throws; an unknown response format replaces the reply.
    header = MakeHeader();
    // The request format goes to the converter as a plain cast, and the converter throws on 5.
    header.set_request_format(5);
    context = MakeContext(header, SerializeProtoToRefWithEnvelope(MakeSetRequest(), ECodec::None, false));
    EXPECT_THROW(context->DeserializeRequest(), TErrorException);

    header = MakeHeader();
    // The response format is not examined while decoding, so the request succeeds and the error
    // appears only at Reply.
    header.set_response_format(3);
    context = MakeContext(header, SerializeProtoToRefWithEnvelope(MakeSetRequest(), ECodec::None, false));
    ASSERT_TRUE(context->DeserializeRequest());
    context->Response().Message().set_value("k");
    context->Reply();
    error = ReplyError(context);
    EXPECT_EQ(error.GetCode(), EErrorCode::ProtocolError);
    EXPECT_EQ(error.GetMessage(), "Message format 3 is not supported");
    // The error reply is made before the body is stored in the raw context, so the message
    // consists of the header part alone and the value set above is dropped.
    EXPECT_EQ(context->GetResponseMessage().Size(), 1u);
}

TEST(TTypedServiceContextTest, RequestCodecIsReadFromItsLowByte)
{
    // The header carries an int32; only its low byte, as a signed byte, names the codec.
    auto body = NCompression::GetCodec(ECodec::Zstd_1)->Compress(SerializeProtoToRef(MakeSetRequest(), false));
    // Adding or subtracting 256 leaves the low byte unchanged, so all three values select the same
    // codec and decode the same body.
    for (int codec : {static_cast<int>(ECodec::Zstd_1), 256 + static_cast<int>(ECodec::Zstd_1), -256 + static_cast<int>(ECodec::Zstd_1)}) {
        auto header = MakeHeader();
        header.set_request_codec(codec);
        auto context = MakeContext(header, body);
        ASSERT_TRUE(context->DeserializeRequest()) << codec;
        EXPECT_EQ(context->Request().Message().value(), "v") << codec;
    }

    // None of these low bytes names a codec: 256 + 7 and (1 << 20) + 7 both reduce to 7, 128 reads
    // as -128, and 255 and -1 both read as -1.
    for (int codec : {7, 256 + 7, 66, 127, 128, 255, -1, (1 << 20) + 7}) {
        auto header = MakeHeader();
        header.set_request_codec(codec);
        auto context = MakeContext(header, body);
        EXPECT_FALSE(context->DeserializeRequest()) << codec;
        auto error = ReplyError(context);
        EXPECT_EQ(error.GetCode(), EErrorCode::ProtocolError) << codec;
        // The message quotes the full header value, not the reduced one: 263 stays 263 rather than
        // 7.
        EXPECT_EQ(error.GetMessage(), Format("Request codec %v is not supported", codec));
    }
}

TEST(TTypedServiceContextTest, CompressedAttachmentsAndHeavyReply)
{
    auto* codec = NCompression::GetCodec(ECodec::Zstd_1);
    auto header = MakeHeader();
    // One request codec covers both the body and every attachment, so all of them are compressed
    // below.
    header.set_request_codec(static_cast<int>(ECodec::Zstd_1));
    // The presence of this field makes the reply a bare compressed message with compressed
    // attachments; the codec used is the one the raw context holds.
    header.set_response_codec(static_cast<int>(ECodec::Zstd_1));
    auto context = MakeContext(
        header,
        codec->Compress(SerializeProtoToRef(MakeSetRequest(), false)),
        {codec->Compress(TSharedRef::FromString("first")), codec->Compress(TSharedRef::FromString("second"))},
        THandlerInvocationOptions{.Heavy = true, .ResponseCodec = ECodec::Zstd_1});
    // The typed constructor passes its option on only while the raw context has codec None. Header
    // and option agree here, so the result is the same either way.
    EXPECT_EQ(context->GetResponseCodec(), ECodec::Zstd_1);
    ASSERT_TRUE(context->DeserializeRequest());
    ASSERT_EQ(context->Request().Attachments().size(), 2u);
    EXPECT_EQ(context->Request().Attachments()[1].ToStringBuf(), "second");

    context->Response().Message().set_value("k");
    context->Response().Attachments().push_back(TSharedRef::FromString("reply"));
    // With Heavy set, Reply only queues the encoding and may return before it is done, so the
    // response has to be awaited through this future.
    auto future = context->GetAsyncResponseMessage();
    context->Reply();
    const auto& message = future.Get().Value();
    // Header, body and one attachment.
    ASSERT_EQ(message.Size(), 3u);
    TRspGetKey response;
    ASSERT_TRUE(TryDeserializeProtoWithCompression(&response, message[1], ECodec::Zstd_1));
    EXPECT_EQ(response.value(), "k");
    EXPECT_EQ(codec->Decompress(message[2]).ToStringBuf(), "reply");
}

// A context that allows pooling takes its request and response objects from the pools of
// their message types and gives them back cleared; the others make fresh ones.
TEST(TTypedServiceContextTest, PooledObjects)
{
    // Fills every part of both objects that is checked for leftovers later: message fields as well
    // as attachments.
    auto makeContext = [](bool pooled) {
        auto message = CreateRequestMessage(
            MakeHeader(),
            SerializeProtoToRefWithEnvelope(MakeSetRequest(), ECodec::None, false),
            {TSharedRef::FromString("attached")});
        // Typed as the common base so that either kind of raw context fits.
        TIntrusivePtr<TServiceContextBase> raw;
        if (pooled) {
            raw = New<TPooledContext>(std::move(message));
        } else {
            raw = New<TPlainContext>(std::move(message));
        }
        auto context = New<TSetContext>(raw, THandlerInvocationOptions{});
        EXPECT_TRUE(context->DeserializeRequest());
        context->Response().Message().set_value("k");
        context->Response().Attachments().push_back(TSharedRef::FromString("reply"));
        return context;
    };

    // A pool is identified by its object type and its traits together, so both must match what the
    // typed context uses, or another pool would be measured.
    auto& requests = ObjectPool<TSetContext::TTypedRequest, TPooledTypedRequestTraits<TReqSet>>();
    auto& responses = ObjectPool<TSetContext::TTypedResponse, TPooledTypedResponseTraits<TRspGetKey>>();

    auto first = makeContext(/*pooled*/ true);
    // Kept only to compare addresses; the objects are not read through these pointers after the
    // context is gone.
    auto* request = &first->Request();
    auto* response = &first->Response();
    // Measured while the context still holds its two objects, so releasing it must raise each size
    // by exactly one.
    auto requestPoolSize = requests.GetPoolSize();
    auto responsePoolSize = responses.GetPoolSize();
    // Drops the last reference; the destructor of the typed context hands both objects back.
    first.Reset();
    EXPECT_EQ(requests.GetPoolSize(), requestPoolSize + 1);
    EXPECT_EQ(responses.GetPoolSize(), responsePoolSize + 1);

    // The objects just returned are handed out next, cleared and bound to the new context.
    auto second = New<TSetContext>(
        New<TPooledContext>(CreateRequestMessage(MakeHeader(), SerializeProtoToRefWithEnvelope(TReqSet(), ECodec::None, true), {})),
        THandlerInvocationOptions{});
    // The response object is taken in the constructor, so it can be checked before decoding; the
    // request object exists only after DeserializeRequest.
    EXPECT_EQ(&second->Response(), response);
    EXPECT_FALSE(second->Response().Message().has_value());
    EXPECT_TRUE(second->Response().Attachments().empty());
    ASSERT_TRUE(second->DeserializeRequest());
    EXPECT_EQ(&second->Request(), request);
    EXPECT_FALSE(second->Request().Message().has_value());
    EXPECT_FALSE(second->Request().Message().recursive());
    EXPECT_TRUE(second->Request().Attachments().empty());
    // Cleaning leaves the old context pointer in a pooled object, so both objects must have been
    // bound anew.
    EXPECT_EQ(second->Request().GetContext(), second->Response().GetContext());
    // Returns the objects before the next measurement, so that the baseline holds still.
    second.Reset();

    // Unpooled contexts leave the pools alone.
    requestPoolSize = requests.GetPoolSize();
    responsePoolSize = responses.GetPoolSize();
    auto plain = makeContext(/*pooled*/ false);
    // The earlier response object is still alive inside the pool, so a fresh one cannot have its
    // address.
    EXPECT_NE(&plain->Response(), response);
    plain.Reset();
    EXPECT_EQ(requests.GetPoolSize(), requestPoolSize);
    EXPECT_EQ(responses.GetPoolSize(), responsePoolSize);
}

TEST(TTypedServiceContextTest, PoolsKeepAtMost256Objects)
{
    auto& responses = ObjectPool<TSetContext::TTypedResponse, TPooledTypedResponseTraits<TRspGetKey>>();
    std::vector<TIntrusivePtr<TSetContext>> contexts;
    // All 300 contexts live at once, which forces 300 distinct response objects; releasing each
    // before the next would reuse a single one. DeserializeRequest is not called, so the request
    // pool is not touched.
    for (int index = 0; index < 300; ++index) {
        contexts.push_back(New<TSetContext>(
            New<TPooledContext>(CreateRequestMessage(MakeHeader(), TSharedRef::FromString(TString(8, '\0')), {})),
            THandlerInvocationOptions{}));
    }
    contexts.clear();
    // All 300 come back, but the pool stops at 256 and the remainder is not kept.
    EXPECT_EQ(responses.GetPoolSize(), 256);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NRpc

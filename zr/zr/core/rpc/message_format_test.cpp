/*
 * Checks the conversion of enveloped bodies between protobuf wire bytes and KSON or JSON through
 * the public calls. Small helpers add the envelope, split a result into announced size and text,
 * and turn a thrown error into a string to search. The cases run from registry lookup through
 * round trips and JSON options to malformed and oversized bodies. Huge bodies are memory mappings,
 * so they cost little real memory. Registrations happen only in death-test child processes, which
 * leaves the shared registry as the other tests expect it.
 */
#include <zr/zr/core/rpc/message_format.h>

#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace NZR::NRpc {
namespace {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

TSharedRef Enveloped(TStringBuf bytes)
{
    // Copies the bytes into a string owned by the ref, so the view need not outlive the call.
    return PushEnvelope(TSharedRef::FromString(TString(bytes)));
}

// The message size announced by the fixed header, then the bytes after it.
std::pair<uint32_t, TString> Unwrap(const TSharedRef& body)
{
    EXPECT_GE(body.Size(), 8u);
    uint32_t sizes[2];
    // The header is two 32-bit sizes, envelope first and message second. For the body "{}" they
    // are 0 and 2, and the result is {2, "{}"}. Copying them out avoids reading through a pointer
    // that may be misaligned.
    std::memcpy(sizes, body.Begin(), sizeof(sizes));
    EXPECT_EQ(sizes[0], 0u);
    return {sizes[1], TString(body.ToStringBuf().substr(8))};
}

// The KSON and JSON tests spell out this request's text literally, so a change here must be
// repeated in their expected strings.
NKTree::NProto::TReqGet MakeRequest()
{
    NKTree::NProto::TReqGet request;
    request.mutable_attributes()->add_keys("a");
    request.mutable_attributes()->add_keys("b");
    request.set_limit(2);
    return request;
}

const TProtobufMessageType* RequestType()
{
    return ReflectProtobufMessageType<NKTree::NProto::TReqGet>();
}

// Only TErrorException is turned into text; any other exception goes on to the test framework.
// Callers compare with "no error" to notice a call that did not throw.
TString ErrorMessage(auto&& call)
{
    try {
        call();
    } catch (const TErrorException& ex) {
        return ToString(ex.Error());
    }
    return "no error";
}

TKsonString Options(TStringBuf text)
{
    return TKsonString(TString(text), EKsonType::Node);
}

// `count` chunks of 2 MiB of the letter 'a' laid out back to back in memory, the first one
// beginning with `prefix`. All chunks after the first share one memory block, so a long
// body costs two chunks of memory.
class TRepeatedBody
{
public:
    // 2097152 bytes. MAP_FIXED needs page-aligned addresses, so the chunk size has to stay a
    // multiple of the page size.
    static constexpr size_t ChunkSize = 2 << 20;

    TRepeatedBody(TStringBuf prefix, size_t count)
        : Size_(ChunkSize * count)
    {
        // Reserves the whole address range first, without access. The MAP_FIXED calls below then
        // replace only pages of this reservation and cannot land on some other mapping.
        Base_ = static_cast<char*>(::mmap(nullptr, Size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        EXPECT_NE(Base_, MAP_FAILED);
        int first = MakeChunk(prefix);
        int rest = MakeChunk("");
        for (size_t index = 0; index < count; ++index) {
            // Index 0 shows the chunk with the prefix and all later indexes map the same second
            // descriptor. The mappings keep the memory alive, so both descriptors can be closed
            // once the loop is done.
            auto* address = ::mmap(Base_ + index * ChunkSize, ChunkSize, PROT_READ, MAP_SHARED | MAP_FIXED, index == 0 ? first : rest, 0);
            EXPECT_EQ(address, Base_ + index * ChunkSize);
        }
        ::close(first);
        ::close(rest);
    }

    ~TRepeatedBody()
    {
        ::munmap(Base_, Size_);
    }

    // The ref has no holder and does not own the mapping, so this object must outlive the ref and
    // whatever shares it.
    TSharedRef Ref() const
    {
        return TSharedRef(Base_, Size_, nullptr);
    }

private:
    const size_t Size_;
    char* Base_;

    // Returns an open descriptor that the caller must close. The prefix overwrites the first
    // letters of the chunk and must not be longer than ChunkSize.
    static int MakeChunk(TStringBuf prefix)
    {
        int fd = ::memfd_create("rpc_body", 0);
        EXPECT_GE(fd, 0);
        TString chunk(ChunkSize, 'a');
        std::memcpy(chunk.begin(), prefix.data(), prefix.size());
        EXPECT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        return fd;
    }
};

////////////////////////////////////////////////////////////////////////////////

TEST(TMessageFormatTest, Registry)
{
    EXPECT_NE(GetMessageFormatOrThrow(EMessageFormat::Kson), nullptr);
    EXPECT_NE(GetMessageFormatOrThrow(EMessageFormat::Json), nullptr);
    EXPECT_NE(GetMessageFormatOrThrow(EMessageFormat::Kson), GetMessageFormatOrThrow(EMessageFormat::Json));

    auto body = Enveloped("");
    // Protobuf is a named format without a converter, while 7 has no name and is printed as a
    // number in the message. The body is well formed, so the error can come only from the lookup.
    for (auto [format, text] : {
             std::pair{EMessageFormat::Protobuf, "Unsupported message format \"protobuf\""},
             std::pair{static_cast<EMessageFormat>(7), "Unsupported message format \"EMessageFormat(7)\""},
         }) {
        try {
            ConvertMessageToFormat(body, format, RequestType(), TKsonString());
            // Reached only when the conversion did not throw.
            ADD_FAILURE() << text;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetCode(), NZR::EErrorCode::Generic);
            EXPECT_EQ(ex.Error().GetMessage(), text);
        }
        EXPECT_THROW(ConvertMessageFromFormat(body, format, RequestType(), TKsonString()), TErrorException);
    }
}

TEST(TMessageFormatDeathTest, RegistrationFillsAnEmptySlotOnce)
{
    struct TNullFormat
        : public IMessageFormat
    {
        TSharedRef ConvertFrom(const TSharedRef& body, const TProtobufMessageType*, const TKsonString&) override
        {
            return body;
        }

        TSharedRef ConvertTo(const TSharedRef& body, const TProtobufMessageType*, const TKsonString&) override
        {
            return body;
        }
    };
    // Static because the registry stores the bare pointer and never takes ownership.
    static TNullFormat format;
    // Registration changes the process-wide registry, so it runs in the child.
    EXPECT_DEATH(
        {
            RegisterCustomMessageFormat(EMessageFormat::Protobuf, &format);
            if (GetMessageFormatOrThrow(EMessageFormat::Protobuf) == &format) {
                // Runs only if the first registration took effect. Otherwise the block ends
                // normally and EXPECT_DEATH fails, so a crash here proves that the slot was filled
                // once and then refused.
                RegisterCustomMessageFormat(EMessageFormat::Protobuf, &format);
            }
        },
        "!GetMessageFormatRegistry\\(\\)\\[format\\]");
    // The slot was filled before main by the built-in converter, so the first attempt is already
    // fatal. The pattern is the text of the checked condition with its brackets escaped.
    EXPECT_DEATH(RegisterCustomMessageFormat(EMessageFormat::Kson, &format), "!GetMessageFormatRegistry\\(\\)\\[format\\]");
}

TEST(TMessageFormatTest, KsonRoundTrip)
{
    auto wire = SerializeProtoToRefWithEnvelope(MakeRequest(), NCompression::ECodec::None, /*partial*/ false);
    // Every list item and map entry ends in a semicolon, including the last, and there are no line
    // breaks.
    const TString expected = "{\"attributes\"={\"keys\"=[\"a\";\"b\";];};\"limit\"=2;}";
    // The options are never read.
    for (auto options : {TKsonString(), Options("{format=pretty}"), Options("[1;2]")}) {
        // "[1;2]" is a list, which the JSON converter rejects as options, so success here shows
        // that KSON ignores them.
        auto kson = ConvertMessageToFormat(wire, EMessageFormat::Kson, RequestType(), options);
        auto [size, text] = Unwrap(kson);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(size, text.size());

        auto back = ConvertMessageFromFormat(kson, EMessageFormat::Kson, RequestType(), options);
        NKTree::NProto::TReqGet parsed;
        ASSERT_TRUE(TryDeserializeProtoWithEnvelope(&parsed, back));
        // Comparing serialized bytes covers all fields at once, including any that the conversion
        // might have added.
        EXPECT_EQ(parsed.SerializeAsString(), MakeRequest().SerializeAsString());
    }

    // Text or binary KSON in.
    auto binary = ConvertMessageFromFormat(Enveloped("{\x01\x0alimit=\x02\x0e}"), EMessageFormat::Kson, RequestType(), {});
    NKTree::NProto::TReqGet parsed;
    ASSERT_TRUE(TryDeserializeProtoWithEnvelope(&parsed, binary));
    EXPECT_EQ(parsed.limit(), 7);
}

TEST(TMessageFormatTest, EmptyMessage)
{
    // Zero wire bytes are a valid message with no field set, so both notations give an empty map
    // of two characters.
    auto empty = Enveloped("");
    auto kson = ConvertMessageToFormat(empty, EMessageFormat::Kson, RequestType(), {});
    EXPECT_EQ(Unwrap(kson), (std::pair<uint32_t, TString>{2, "{}"}));
    auto json = ConvertMessageToFormat(empty, EMessageFormat::Json, RequestType(), {});
    EXPECT_EQ(Unwrap(json), (std::pair<uint32_t, TString>{2, "{}"}));

    // A required field must be present on the way out and on the way in.
    const auto* withRequired = ReflectProtobufMessageType<NKTree::NProto::TRspGet>();
    // The same missing field is caught on both paths: here while wire bytes are read, below while
    // JSON is turned into wire bytes.
    EXPECT_THROW(ConvertMessageToFormat(empty, EMessageFormat::Kson, withRequired, {}), TErrorException);
    EXPECT_THROW(ConvertMessageFromFormat(Enveloped("{}"), EMessageFormat::Json, withRequired, {}), TErrorException);
}

TEST(TMessageFormatTest, JsonRoundTripAndOptions)
{
    auto wire = SerializeProtoToRefWithEnvelope(MakeRequest(), NCompression::ECodec::None, /*partial*/ false);
    auto json = ConvertMessageToFormat(wire, EMessageFormat::Json, RequestType(), TKsonString());
    auto [size, text] = Unwrap(json);
    EXPECT_EQ(text, "{\"attributes\":{\"keys\":[\"a\",\"b\"]},\"limit\":2}");
    EXPECT_EQ(size, text.size());

    auto back = ConvertMessageFromFormat(json, EMessageFormat::Json, RequestType(), TKsonString());
    NKTree::NProto::TReqGet parsed;
    ASSERT_TRUE(TryDeserializeProtoWithEnvelope(&parsed, back));
    EXPECT_EQ(parsed.SerializeAsString(), MakeRequest().SerializeAsString());

    // The default output is a single line, so one newline is enough to show that the option
    // reached the writer.
    auto pretty = Unwrap(ConvertMessageToFormat(wire, EMessageFormat::Json, RequestType(), Options("{format=pretty}"))).second;
    EXPECT_NE(pretty.find('\n'), TString::npos) << pretty;
    // With stringify the number 2 comes out as the string "2".
    auto stringified = Unwrap(ConvertMessageToFormat(wire, EMessageFormat::Json, RequestType(), Options("{stringify=%true}"))).second;
    EXPECT_NE(stringified.find("\"limit\":\"2\""), TString::npos) << stringified;

    // Bad options fail before the body is read, however bad the body is.
    auto garbage = Enveloped("not json");
    for (auto options : {"[1;2]", "{format=sideways}", "{"}) {
        auto error = ErrorMessage([&] {
            // Options() is called inside the lambda, so an error from building the option string
            // is caught like one from the conversion.
            ConvertMessageFromFormat(garbage, EMessageFormat::Json, RequestType(), Options(options));
        });
        // The parser would quote or meet the body text only after the config was built; its
        // absence from the error shows that the options failed first.
        EXPECT_EQ(error.find("not json"), TString::npos) << error;
        EXPECT_NE(error, "no error") << options;
    }
}

TEST(TMessageFormatTest, MalformedBodies)
{
    // ToFormat tells whether the body is read as protobuf wire bytes (true) or as text in Format
    // (false). Error is a substring of the expected message; an empty one accepts any error.
    struct TCase
    {
        EMessageFormat Format;
        bool ToFormat;
        TSharedRef Body;
        TString Error;
    };
    // The explicit length is needed because the literal contains zero bytes. The first size is 1,
    // announcing a one-byte envelope, and the second is 0.
    TString nonEmptyEnvelope("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
    const TCase cases[] = {
        {EMessageFormat::Kson, false, TSharedRef::FromString(TString("1234567")), "Fixed header is missing"},
        {EMessageFormat::Json, true, TSharedRef::FromString(TString("")), "Fixed header is missing"},
        {EMessageFormat::Kson, true, TSharedRef::FromString(nonEmptyEnvelope + "xx"), "Envelope is not empty"},
        {EMessageFormat::Json, false, TSharedRef::FromString(nonEmptyEnvelope), "Envelope is not empty"},
        {EMessageFormat::Kson, false, Enveloped("{limit="), "Unexpected end of stream"},
        {EMessageFormat::Kson, false, Enveloped("{unknown=1}"), "unknown"},
        {EMessageFormat::Kson, false, Enveloped("{limit=\"two\"}"), "limit"},
        {EMessageFormat::Json, false, Enveloped("{\"limit\":"), ""},
        {EMessageFormat::Kson, true, Enveloped("\xff\xff\xff"), ""},
    };
    for (const auto& testCase : cases) {
        auto error = ErrorMessage([&] {
            if (testCase.ToFormat) {
                ConvertMessageToFormat(testCase.Body, testCase.Format, RequestType(), {});
            } else {
                ConvertMessageFromFormat(testCase.Body, testCase.Format, RequestType(), {});
            }
        });
        // Needed besides the search below, since an empty Error is found in every string, even in
        // "no error".
        EXPECT_NE(error, "no error") << testCase.Body.ToStringBuf();
        EXPECT_NE(error.find(testCase.Error), TString::npos) << error;
    }
}

TEST(TMessageFormatTest, BodiesOfTwoGigabytesAreRefused)
{
    // 2147483648 bytes, one more than MaxConvertedBodySize.
    constexpr size_t Size = size_t(1) << 31;
    // The pages are reserved but never touched, because the size check comes before the envelope
    // is read. A converter that read first would report a different error.
    void* data = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(data, MAP_FAILED);
    TSharedRef body(data, Size, nullptr);
    for (auto format : {EMessageFormat::Kson, EMessageFormat::Json}) {
        for (bool toFormat : {false, true}) {
            try {
                if (toFormat) {
                    ConvertMessageToFormat(body, format, RequestType(), {});
                } else {
                    ConvertMessageFromFormat(body, format, RequestType(), {});
                }
                ADD_FAILURE();
            } catch (const TErrorException& ex) {
                EXPECT_EQ(ex.Error().GetCode(), EErrorCode::TransportError);
                EXPECT_EQ(ex.Error().GetMessage(), "RPC message body is too large: 2147483648 > 2147483647");
            }
        }
    }
    ::munmap(data, Size);
}

TEST(TMessageFormatTest, KsonParserWorksUnderAMemoryLimit)
{
    // An unterminated string longer than the limit: the parser gives up at the limit
    // instead of gathering the whole body. (The JSON parser has the same limit from its
    // configuration.)
    constexpr size_t Chunks = (ConvertedBodyMemoryLimit / TRepeatedBody::ChunkSize) + 2;
    // An empty envelope; the message size field is not read.
    TRepeatedBody body(TString(8, '\0') + "{limit=\"", Chunks);
    // The limit of 268435456 bytes is 128 chunks, so the body has 130, or 272629760 bytes. That is
    // over the parser's limit yet far below MaxConvertedBodySize, so UnwrapBody lets it through.
    // The chunks after the first hold only 'a', so the string never closes.
    auto error = ErrorMessage([&] {
        ConvertMessageFromFormat(body.Ref(), EMessageFormat::Kson, RequestType(), {});
    });
    // The message is cut to 1000 characters on failure to keep the test log short.
    EXPECT_NE(error.find("Memory limit exceeded while parsing KSON stream"), TString::npos) << error.substr(0, 1000);
    EXPECT_NE(error.find("limit 268435456"), TString::npos) << error.substr(0, 1000);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NRpc

/*
 * Checks the merging, plain, compressed and envelope functions by round trips, by comparison with
 * bytes put together by hand, and by inputs that have to be refused. Small helpers build shared
 * ranges, raw fixed headers and messages of a chosen length, so that tests can forge data the
 * writers would not produce. Failures are expected in three forms, matching the functions under
 * test: false for bad data, TErrorException for bad arguments or sizes, and process death for
 * broken preconditions.
 */
#include "protobuf_helpers.h"

#include <zr/zr/core/compression/codec.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/ktree/attributes.h>

#include <zr/zr_proto/zr/core/misc/proto/guid.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/protobuf_helpers.pb.h>

#include <gtest/gtest.h>

#include <cstring>

namespace NZR {
namespace {

using NCompression::ECodec;

struct TMergeTestTag
{ };

// Makes its own TString first, so the result does not depend on the lifetime of the argument.
TSharedRef MakeRef(TStringBuf data)
{
    return TSharedRef::FromString(TString(data));
}

TString ToString(TRef ref)
{
    return TString(ref.Begin(), ref.Size());
}

// Copies the struct's memory, as the writer does, so the expected bytes have the same byte order
// as the real ones. The sizes are free to disagree with what follows.
TString HeaderBytes(uint32_t envelopeSize, uint32_t messageSize)
{
    TEnvelopeFixedHeader header{envelopeSize, messageSize};
    return TString(reinterpret_cast<const char*>(&header), sizeof(header));
}

// Each extension carries 100 copies of one letter, which gives the codecs repetitive input; the
// letters start again at 'a' after 26 extensions.
NProto::TExtensionSet MakeMessage(int count)
{
    NProto::TExtensionSet message;
    for (int index = 0; index < count; ++index) {
        auto* extension = message.add_extensions();
        extension->set_tag(index);
        extension->set_data(TString(100, static_cast<char>('a' + index % 26)));
    }
    return message;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TMergeRefsTest, Concatenates)
{
    EXPECT_EQ(MergeRefsToRef<TMergeTestTag>({}).Size(), 0u);
    auto one = MakeRef("abc");
    auto copy = MergeRefsToRef<TMergeTestTag>({one});
    EXPECT_EQ(ToString(copy), "abc");
    // Even a single range is copied, not returned as it is.
    EXPECT_NE(copy.Begin(), one.Begin());
    // The empty range in the middle adds nothing and must not disturb the position of the next
    // one.
    EXPECT_EQ(ToString(MergeRefsToRef<TMergeTestTag>({MakeRef("12"), MakeRef(""), MakeRef("345")})), "12345");
    EXPECT_EQ(GetByteSize({MakeRef("12"), MakeRef(""), MakeRef("345")}), 5u);
}

TEST(TMergeRefsTest, DestinationOfTheWrongSizeIsFatal)
{
    char buffer[8];
    // 3 bytes fit into 4, so the loop passes and the final check for an exact fill has to fire.
    EXPECT_DEATH(MergeRefsToRef({MakeRef("abc")}, TMutableRef(buffer, 4)), "current == dst.End\\(\\)");
    // 6 bytes do not fit into 4, so the check before the copy fires.
    EXPECT_DEATH(MergeRefsToRef({MakeRef("abcdef")}, TMutableRef(buffer, 4)), "ZR_VERIFY");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TProtobufHelpersTest, PlainRoundTrip)
{
    auto message = MakeMessage(5);
    auto serialized = SerializeProtoToRef(message, /*partial*/ false);
    EXPECT_EQ(serialized.Size(), message.ByteSizeLong());
    EXPECT_EQ(ToString(serialized), TString(message.SerializeAsString()));

    NProto::TExtensionSet parsed;
    ASSERT_TRUE(TryDeserializeProto(&parsed, serialized));
    EXPECT_EQ(parsed.extensions_size(), 5);

    // Every byte has its continuation bit set, so the data ends inside the first tag.
    EXPECT_FALSE(TryDeserializeProto(&parsed, MakeRef("\xff\xff\xff")));
}

TEST(TProtobufHelpersTest, MissingRequiredFields)
{
    NProto::TGuid partialGuid;
    // Only `first` is set; the required `second` stays missing for the rest of the test.
    partialGuid.set_first(1);
    auto serialized = SerializeProtoToRef(partialGuid, /*partial*/ true);
    NProto::TGuid parsed;
    EXPECT_TRUE(TryDeserializeProto(&parsed, serialized));
    EXPECT_EQ(parsed.first(), 1u);
    // Parsing succeeds on incomplete data, so callers who need the required fields have to ask for
    // this themselves.
    EXPECT_FALSE(parsed.IsInitialized());

    // The same message that was written with `partial` set ends the process without it.
    EXPECT_DEATH(SerializeProtoToRef(partialGuid, /*partial*/ false), "Missing required fields: second");
}

TEST(TProtobufHelpersTest, SizeCheck)
{
    // The largest accepted size, one below the 32-bit maximum.
    EXPECT_EQ(NDetail::CheckedCastToI32(2147483646), 2147483646);
    // The bound itself, the value after it, and 2^40, whose low 32 bits are all zero and which
    // would look like 0 if it were narrowed before the check.
    for (uint64_t size : {2147483647ULL, 2147483648ULL, 1ULL << 40}) {
        try {
            NDetail::CheckedCastToI32(size);
            ADD_FAILURE() << size;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), "Protobuf message size exceeds 2GB");
            auto length = ex.Error().Attributes().FindKson("length");
            ASSERT_TRUE(length);
            // Compares the rendered forms, so the attribute has to carry the original 64-bit size
            // and not a narrowed one.
            EXPECT_EQ(length.ToString(), TErrorAttribute("length", size).Value.ToString());
        }
    }
}

TEST(TProtobufHelpersTest, CompressedRoundTrip)
{
    auto message = MakeMessage(50);
    for (auto codecId : {ECodec::None, ECodec::Snappy, ECodec::Lz4, ECodec::Zstd_3, ECodec::Brotli_1, ECodec::Lzma_1, ECodec::Bzip2_1, ECodec::Zlib_6}) {
        auto compressed = SerializeProtoToRefWithCompression(message, codecId, /*partial*/ false);
        NProto::TExtensionSet parsed;
        ASSERT_TRUE(TryDeserializeProtoWithCompression(&parsed, compressed, codecId)) << Format("%v", codecId);
        EXPECT_EQ(parsed.SerializeAsString(), message.SerializeAsString());
        // With None the bytes go to the message parser without a compressed format to violate, so
        // the case says nothing about a codec.
        if (codecId != ECodec::None) {
            EXPECT_FALSE(TryDeserializeProtoWithCompression(&parsed, MakeRef("corrupt body"), codecId)) << Format("%v", codecId);
        }
    }
    // QuickLz is a literal of the enum, yet the codec lookup throws for it.
    EXPECT_THROW(SerializeProtoToRefWithCompression(message, ECodec::QuickLz, false), TErrorException);
    NProto::TExtensionSet parsed;
    // The lookup comes before the data is touched, so a bad id throws even with an empty body.
    EXPECT_THROW(TryDeserializeProtoWithCompression(&parsed, MakeRef(""), static_cast<ECodec>(7)), TErrorException);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TEnvelopeTest, Layout)
{
    NProto::TExtensionSet empty;
    auto none = SerializeProtoToRefWithEnvelope(empty, ECodec::None, /*partial*/ false);
    // An empty message with no codec has both sizes zero and nothing behind them, so the fixed
    // header is the whole result.
    EXPECT_EQ(ToString(none), TString(8, '\0'));
    NProto::TExtensionSet parsed;
    EXPECT_TRUE(TryDeserializeProtoWithEnvelope(&parsed, none));
    EXPECT_EQ(PopEnvelope(none).Size(), 0u);

    auto message = MakeMessage(3);
    auto snappy = ToString(SerializeProtoToRefWithEnvelope(message, ECodec::Snappy, /*partial*/ false));
    auto body = ToString(NCompression::GetCodec(ECodec::Snappy)->Compress(SerializeProtoToRef(message, false)));
    // The envelope is 2 bytes: the tag of the codec field, then the value 1 for Snappy. The
    // compressed body follows without padding.
    EXPECT_EQ(snappy, HeaderBytes(2, body.size()) + TString("\x08\x01", 2) + body);

    auto plain = SerializeProtoToRef(message, /*partial*/ true);
    // Without a codec the envelope is empty, so wrapping the plain wire bytes afterwards has to
    // give the same result as writing the envelope form directly.
    EXPECT_EQ(
        ToString(SerializeProtoToRefWithEnvelope(message, ECodec::None, /*partial*/ true)),
        ToString(PushEnvelope(plain)));
    EXPECT_EQ(ToString(PopEnvelope(PushEnvelope(plain))), ToString(plain));
}

TEST(TEnvelopeTest, EveryCodecRoundTrips)
{
    auto message = MakeMessage(40);
    // Walks the enum itself, so a codec added later is covered without a change here.
    for (auto codecId : TEnumTraits<ECodec>::GetDomainValues()) {
        // The one literal expected to have no codec; the writer throws for it instead of producing
        // data.
        if (codecId == ECodec::QuickLz) {
            EXPECT_THROW(SerializeProtoToRefWithEnvelope(message, codecId, false), TErrorException);
            continue;
        }
        auto data = SerializeProtoToRefWithEnvelope(message, codecId, /*partial*/ false);
        NProto::TExtensionSet parsed;
        ASSERT_TRUE(TryDeserializeProtoWithEnvelope(&parsed, data)) << Format("%v", codecId);
        EXPECT_EQ(parsed.SerializeAsString(), message.SerializeAsString());

        // Bytes after the body are ignored.
        auto padded = ToString(data) + "trailing";
        NProto::TExtensionSet parsedPadded;
        EXPECT_TRUE(TryDeserializeProtoWithEnvelope(&parsedPadded, MakeRef(padded)));
        EXPECT_EQ(parsedPadded.extensions_size(), 40);
    }
}

// Feeds the envelope reader forged inputs, most of them with one thing wrong, and expects false
// instead of an exception or a crash.
TEST(TEnvelopeTest, EveryCheckOfTheReader)
{
    auto message = MakeMessage(2);
    auto body = ToString(SerializeProtoToRef(message, false));
    auto snappyBody = ToString(NCompression::GetCodec(ECodec::Snappy)->Compress(MakeRef(body)));

    // Takes a plain int, so envelopes can hold numbers that are no ECodec literal.
    auto envelopeWithCodec = [](int codec) {
        NProto::TSerializedMessageEnvelope envelope;
        envelope.set_codec(codec);
        return TString(envelope.SerializeAsString());
    };
    // Announces the true sizes; cases that need a false size call HeaderBytes directly.
    auto withEnvelope = [&](const TString& envelope, const TString& payload) {
        return HeaderBytes(envelope.size(), payload.size()) + envelope + payload;
    };

    struct TCase
    {
        TString Name;
        TString Data;
        bool Expected;
    };
    // The size cases sit at the edges: 7 bytes is one short of a fixed header, and the body past
    // the data is short by one. The two 4 GiB cases would slip through 32-bit sums, as 8 +
    // 4294967295 wraps to 7 and 8 + 2 + 4294967295 wraps to 9, both below the real length. The
    // unparsable envelope is a tag without its value. Codec 257 is accepted and has to decode a
    // Snappy body, while 7, 66, -1 and 6 are refused.
    std::vector<TCase> cases{
        {"plain body, no envelope", withEnvelope("", body), true},
        {"7 bytes", TString(7, '\0'), false},
        {"empty", TString(), false},
        {"envelope past the data", HeaderBytes(100, 0) + envelopeWithCodec(1), false},
        {"envelope of 4 GiB", HeaderBytes(0xffffffffu, 0), false},
        {"unparsable envelope", withEnvelope(TString("\x08", 1), body), false},
        {"codec 7", withEnvelope(envelopeWithCodec(7), body), false},
        {"codec 66", withEnvelope(envelopeWithCodec(66), body), false},
        {"codec -1", withEnvelope(envelopeWithCodec(-1), body), false},
        {"codec 257 reads as snappy", withEnvelope(envelopeWithCodec(257), snappyBody), true},
        {"retired codec 6", withEnvelope(envelopeWithCodec(6), body), false},
        {"body past the data", HeaderBytes(0, body.size() + 1) + body, false},
        {"sizes past 4 GiB together", HeaderBytes(2, 0xffffffffu) + envelopeWithCodec(1) + snappyBody, false},
        {"corrupt compressed body", withEnvelope(envelopeWithCodec(1), "not snappy at all"), false},
        {"corrupt message", withEnvelope("", "\xff\xff\xff\xff"), false},
    };
    for (const auto& testCase : cases) {
        NProto::TExtensionSet parsed;
        EXPECT_EQ(TryDeserializeProtoWithEnvelope(&parsed, MakeRef(testCase.Data)), testCase.Expected) << testCase.Name;
        // The content is checked only after a success, because a failed parse may leave the
        // message partly filled.
        if (testCase.Expected) {
            EXPECT_EQ(parsed.extensions_size(), 2) << testCase.Name;
        }
    }
}

TEST(TEnvelopeTest, PopEnvelopeErrors)
{
    struct TCase
    {
        TString Data;
        TString Message;
    };
    // Inputs of 5 and 0 bytes are too short for the header; the third has a complete header that
    // announces a 2-byte envelope.
    std::vector<TCase> cases{
        {"12345", "Fixed header is missing"},
        {"", "Fixed header is missing"},
        {HeaderBytes(2, 0) + "\x08\x01", "Envelope is not empty"},
    };
    for (const auto& testCase : cases) {
        try {
            PopEnvelope(MakeRef(testCase.Data));
            // Reached only when nothing was thrown.
            ADD_FAILURE() << testCase.Message;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
            EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
        }
    }

    // The slice shares the input's holder; the announced message size is not consulted.
    auto data = MakeRef(HeaderBytes(0, 999) + "xyz");
    auto popped = PopEnvelope(data);
    EXPECT_EQ(ToString(popped), "xyz");
    // Equal holders show that the bytes were not copied and that the slice keeps the original
    // buffer alive.
    EXPECT_EQ(popped.GetHolder(), data.GetHolder());
}

} // namespace
} // namespace NZR

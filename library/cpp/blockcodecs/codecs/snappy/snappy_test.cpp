/*
 * Checks the snappy codec against libsnappy itself, with no framing helpers since the block
 * carries its own length. Encoded blocks are compared with the library's output and decoded by
 * both sides, so an error shared by Encode and Decode would still show. Broken and oversized input
 * must end in the exact error text, with line numbers masked as N.
 */
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/generic/cast.h>

#include <gtest/gtest.h>

#include <snappy.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

// No prefix of ours: the block is snappy's raw format, length varint first.
TEST(TSnappyCodec, Format)
{
    const ICodec* c = Codec("snappy");
    EXPECT_EQ(c->Name(), "snappy");
    const TString data = Text(100);
    const TString packed = c->Encode(data);
    // A varint holds 7 bits per byte, so 100 (below 128) is the whole first byte.
    EXPECT_EQ(packed[0], char(100));
    EXPECT_EQ(c->DecompressedLength(packed), 100u);
    std::string ref;
    snappy::Compress(data.data(), data.size(), &ref);
    EXPECT_EQ(packed, TStringBuf(ref));
    EXPECT_EQ(c->Encode(TStringBuf()), TStringBuf("\0", 1));
    EXPECT_EQ(c->Decode(TStringBuf("\0", 1)), "");
    EXPECT_EQ(c->MaxCompressedLength(data), snappy::MaxCompressedLength(100));
}

TEST(TSnappyCodec, RoundTrip)
{
    const ICodec* c = Codec("snappy");
    for (const TSample& sample : Samples()) {
        const TString packed = c->Encode(sample.Data);
        ASSERT_LE(packed.size(), c->MaxCompressedLength(sample.Data));
        ASSERT_TRUE(c->Decode(packed) == sample.Data) << sample.Name;
        // The library decodes the block without the codec, proving that nothing was added around
        // it.
        std::string ours;
        ASSERT_TRUE(snappy::Uncompress(packed.data(), packed.size(), &ours));
        ASSERT_TRUE(TStringBuf(ours) == sample.Data) << sample.Name;
    }
}

TEST(TSnappyCodec, CorruptBlocks)
{
    const ICodec* c = Codec("snappy");
    const TString packed = c->Encode(Text(5000));
    const TString loc = "library/cpp/blockcodecs/codecs/snappy/snappy.cpp:";
    // The first two rows have no valid length varint; the last two do and fail in RawUncompress.
    // In the last, 5 bytes are announced, but 'a' (0x61, low bits 01) is a copy tag with no
    // earlier output to copy from.
    const std::pair<TString, TString> rows[] = {
        {TString(), "NBlockCodecs::TDecompressError: cannot decompress (errcode 0)" + loc + "N: "},
        {TString("\xff\xff\xff\xff\xff\xff"), "NBlockCodecs::TDecompressError: cannot decompress (errcode 0)" + loc + "N: "},
        {packed.substr(0, packed.size() - 1), "NBlockCodecs::TDecompressError: cannot decompress (errcode 0)" + loc + "N: "},
        {TString("\x05"
                 "ab"),
            "NBlockCodecs::TDecompressError: cannot decompress (errcode 0)" + loc + "N: "},
    };
    for (const auto& [block, error] : rows) {
        EXPECT_EQ(ErrorText([&] { c->Decode(block); }), error);
    }
    // The length is the format's 32 bits: 4 GiB and more cannot be stored.
    TReservedRange huge((size_t(1) << 32) + 4096);
    // 64 bytes suffice: the size cast throws before RawCompress runs, so neither buffer is
    // touched.
    char out[64];
    EXPECT_EQ(ErrorText([&] { c->Compress(huge.View().substr(0, size_t(1) << 32), out); }),
        "TBadCastException: util/generic/cast.h:N: Conversion 'unsigned long{4294967296}' to 'unsigned int', loss of data");
}

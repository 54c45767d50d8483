#include "snappy.h"
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

TEST(TSnappyFormatTest, EmptyInput)
{
    auto* codec = GetCodec(ECodec::Snappy);
    EXPECT_EQ(ToString(codec->Compress(MakeRef(""))), TString(1, '\0'));
    EXPECT_EQ(codec->Decompress(MakeRef(TString(1, '\0'))).Size(), 0u);
    EXPECT_EQ(codec->Decompress(MakeRef("")).Size(), 0u);
}

TEST(TSnappyFormatTest, LengthSplitAcrossRanges)
{
    auto* codec = GetCodec(ECodec::Snappy);
    TString data(300000, 'q');
    auto compressed = codec->Compress(MakeRef(data));
    // 300000 needs a three-byte length: cut inside it, and into single bytes.
    for (size_t cut = 1; cut <= 6; ++cut) {
        EXPECT_EQ(ToString(codec->Decompress(SplitAt(compressed, {cut}))), data) << cut;
    }
    EXPECT_EQ(ToString(codec->Decompress(SplitEvery(compressed, 1))), data);

    // Inputs shorter than the preload.
    auto tiny = codec->Compress(MakeRef("ab"));
    EXPECT_EQ(tiny.Size(), 4u);
    EXPECT_EQ(ToString(codec->Decompress(SplitEvery(tiny, 1))), "ab");
}

TEST(TSnappyFormatTest, LengthParsing)
{
    struct TCase
    {
        TString Bytes;
        uint32_t Length;
    };
    std::vector<TCase> cases{
        {TString(1, '\0'), 0},
        {"\x7f", 127},
        {"\x80\x01", 128},
        {"\xff\xff\xff\xff\x0f", 0xffffffffu},
        // A fifth byte above four bits, a continuation past five bytes, and a cut varint
        // name no length.
        {"\xff\xff\xff\xff\x10", 0},
        {"\x80\x80\x80\x80\x80", 0},
        {"\x80\x80", 0},
        {"", 0},
    };
    for (const auto& testCase : cases) {
        const char* begin = testCase.Bytes.data();
        EXPECT_EQ(ParseSnappyLength(begin, begin + testCase.Bytes.size()), testCase.Length);
    }
}

TEST(TSnappyFormatTest, InvalidInputsThrow)
{
    auto* codec = GetCodec(ECodec::Snappy);
    std::vector<TString> inputs{
        TString("\x80", 1),
        TString("\x05"
                "ab",
            3),
        // Claims 4 GiB - 1 from a few bytes: refused before any allocation.
        TString("\xff\xff\xff\xff\x0f\x00\x01", 7),
        TString("\xff\xff\xff\xff\x1f\x00\x01", 7),
        TString("\x0a\xff\xff\xff\xff", 5),
    };
    for (const auto& input : inputs) {
        EXPECT_THROW(codec->Decompress(MakeRef(input)), TErrorException);
    }
}

// Inputs over 2 GiB are refused before anything is read (the library cannot take them).
TEST(TSnappyFormatTest, OversizedInputThrows)
{
    TClaimingSource source(MaxSnappyInputSize + 1);
    TBlob output;
    EXPECT_THROW(SnappyCompress(&source, &output), TErrorException);
    EXPECT_EQ(source.PeekCount, 0);
    EXPECT_EQ(output.Capacity(), 0u);
}

} // namespace
} // namespace NZR::NCompression

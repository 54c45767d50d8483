/*
 * Fixes what the Bzip2 codecs read and write at the edges of the format: empty data, streams
 * joined back to back, output far larger than its input, and streams that are cut or followed by
 * garbage. The tests take codecs of several levels from GetCodec and work on in-memory ranges;
 * broken input must end in TErrorException.
 */
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

TEST(TBzip2FormatTest, EmptyInputs)
{
    auto* codec = GetCodec(ECodec::Bzip2_9);
    auto compressed = codec->Compress(MakeRef(""));
    EXPECT_TRUE(ToString(compressed).StartsWith("BZh9"));
    EXPECT_EQ(codec->Decompress(compressed).Size(), 0u);
    // No input at all, unlike the stream of no data above, holds no header, yet it also decodes to
    // nothing.
    EXPECT_EQ(codec->Decompress(MakeRef("")).Size(), 0u);
}

TEST(TBzip2FormatTest, ConcatenatedStreamsDecodeInOrder)
{
    auto first = ToString(GetCodec(ECodec::Bzip2_1)->Compress(MakeRef("first;")));
    auto second = ToString(GetCodec(ECodec::Bzip2_9)->Compress(MakeRef("second")));
    auto joined = MakeRef(first + second);
    // A third level decodes both streams, since Bzip2Decompress is not given the codec's level.
    EXPECT_EQ(ToString(GetCodec(ECodec::Bzip2_5)->Decompress(joined)), "first;second");
    EXPECT_EQ(ToString(GetCodec(ECodec::Bzip2_5)->Decompress(SplitEvery(joined, 5))), "first;second");
}

TEST(TBzip2FormatTest, OutputOutgrowsItsFirstCapacity)
{
    TString data(8 << 20, 'm');
    auto* codec = GetCodec(ECodec::Bzip2_2);
    auto compressed = codec->Compress(MakeRef(data));
    // Under 1000 bytes stand for 8388608, so the decoder has to grow its output more than
    // 8000-fold over the input.
    EXPECT_LT(compressed.Size(), 1000u);
    EXPECT_EQ(ToString(codec->Decompress(compressed)), data);
}

// A stream cut short used to leave the decoder waiting for input forever.
TEST(TBzip2FormatTest, TruncatedStreamsThrow)
{
    auto* codec = GetCodec(ECodec::Bzip2_4);
    auto compressed = ToString(codec->Compress(MakeRef(TString(100000, 'x') + "end")));
    for (size_t length : {size_t(1), size_t(4), size_t(10), compressed.size() / 2, compressed.size() - 1}) {
        EXPECT_THROW(codec->Decompress(MakeRef(compressed.substr(0, length))), TErrorException) << length;
    }
    // A complete stream followed by a cut one.
    EXPECT_THROW(codec->Decompress(MakeRef(compressed + compressed.substr(0, 20))), TErrorException);
    // "BZ" begins like a real header, so this is a second stream cut short, while the next case
    // never looks like a stream.
    EXPECT_THROW(codec->Decompress(MakeRef(compressed + "BZ")), TErrorException);
    EXPECT_THROW(codec->Decompress(MakeRef(compressed + "garbage!")), TErrorException);
}

} // namespace
} // namespace NZR::NCompression

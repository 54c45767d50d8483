#include "zstd.h"
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

TString WithStoredSize(TString compressed, uint64_t size)
{
    ::memcpy(compressed.begin(), &size, sizeof(size));
    return compressed;
}

TEST(TZstdFormatTest, EmptyInput)
{
    auto* codec = GetCodec(ECodec::Zstd_3);
    auto compressed = ToString(codec->Compress(MakeRef("")));
    EXPECT_EQ(compressed.substr(0, 8), TString(8, '\0'));
    EXPECT_EQ(ZSTD_isFrame(compressed.data() + 8, compressed.size() - 8), 1u);
    EXPECT_EQ(codec->Decompress(MakeRef(compressed)).Size(), 0u);
    EXPECT_THROW(codec->Decompress(MakeRef("")), TErrorException);
}

TEST(TZstdFormatTest, StagedAndDirectPieces)
{
    auto* codec = GetCodec(ECodec::Zstd_1);
    // Many small ranges go through the staging buffer; a large one is cut into 1 MiB
    // pieces straight from the input with its tail staged.
    auto data = NBlockCodecs::NTesting::Mixed(2000000);
    auto whole = MakeRef(data);
    EXPECT_EQ(ToString(codec->Decompress(codec->Compress(SplitEvery(whole, 100)))), data);

    auto large = NBlockCodecs::NTesting::Mixed((3 << 20) + 5);
    auto compressed = codec->Compress(MakeRef(large));
    EXPECT_EQ(ToString(codec->Decompress(compressed)), large);
    EXPECT_EQ(ToString(codec->Decompress(SplitAt(compressed, {3, 9, compressed.Size() / 2}))), large);

    // A mix: small ranges, then large ones that start in the middle of a staged piece.
    std::vector<TSharedRef> mixed{whole.Slice(0, 10), whole.Slice(10, 1500000), whole.Slice(1500000, 1500001), whole.Slice(1500001, 2000000)};
    EXPECT_EQ(ToString(codec->Decompress(codec->Compress(mixed))), data);
}

TEST(TZstdFormatTest, EstimateCoversTheWorstCase)
{
    EXPECT_EQ(EstimateOutputSize(0), 2 * ZSTD_compressBound(0));
    EXPECT_EQ(EstimateOutputSize((1 << 20) + 1), ZSTD_compressBound(0) + ZSTD_compressBound(1 << 20) + ZSTD_compressBound(1));
    auto random = NBlockCodecs::NTesting::RandomBytes((2 << 20) + 17, 1);
    auto compressed = GetCodec(ECodec::Zstd_21)->Compress(MakeRef(random));
    EXPECT_LE(compressed.Size(), EstimateOutputSize(random.size()) + 8);
}

TEST(TZstdFormatTest, StoredSizeMustMatchTheFrame)
{
    auto* codec = GetCodec(ECodec::Zstd_7);
    auto compressed = ToString(codec->Compress(MakeRef(TString(1000, 'z'))));
    // Sizes that the frame cannot fill, including ones far beyond what the input could
    // hold, which are refused before any allocation.
    for (uint64_t size : {999ULL, 1001ULL, 0ULL, 1ULL << 40, ~0ULL}) {
        EXPECT_THROW(codec->Decompress(MakeRef(WithStoredSize(compressed, size))), TErrorException) << size;
    }
}

} // namespace
} // namespace NZR::NCompression

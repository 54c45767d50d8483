#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <cstring>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

TString WithStoredSize(TString compressed, uint64_t size)
{
    ::memcpy(compressed.begin(), &size, sizeof(size));
    return compressed;
}

TEST(TBrotliFormatTest, EmptyInput)
{
    auto* codec = GetCodec(ECodec::Brotli_3);
    auto compressed = ToString(codec->Compress(MakeRef("")));
    EXPECT_EQ(compressed.substr(0, 8), TString(8, '\0'));
    EXPECT_EQ(codec->Decompress(MakeRef(compressed)).Size(), 0u);
    // A stored size of 0 decodes nothing, whatever follows.
    EXPECT_EQ(codec->Decompress(MakeRef(TString(8, '\0') + "junk")).Size(), 0u);
    EXPECT_THROW(codec->Decompress(MakeRef("")), TErrorException);
}

TEST(TBrotliFormatTest, QualitiesShareTheDecoder)
{
    auto data = TString(100000, 'b') + "tail";
    auto fromBest = GetCodec(ECodec::Brotli_11)->Compress(MakeRef(data));
    EXPECT_EQ(ToString(GetCodec(ECodec::Brotli_1)->Decompress(fromBest)), data);
}

TEST(TBrotliFormatTest, StoredSizeBeyondTheStreamThrows)
{
    auto* codec = GetCodec(ECodec::Brotli_5);
    auto compressed = ToString(codec->Compress(MakeRef(TString(5000, 'r'))));
    // A huge stored size does not allocate it up front: the stream ends first.
    for (uint64_t size : {5001ULL, 1ULL << 40, ~0ULL}) {
        EXPECT_THROW(codec->Decompress(MakeRef(WithStoredSize(compressed, size))), TErrorException) << size;
    }
    // A smaller stored size reads only that much.
    EXPECT_EQ(ToString(codec->Decompress(MakeRef(WithStoredSize(compressed, 10)))), TString(10, 'r'));
}

} // namespace
} // namespace NZR::NCompression

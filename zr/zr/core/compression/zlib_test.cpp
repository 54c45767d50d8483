/*
 * Pins down the zlib format through the public codecs: the eight-byte size header, the handling of
 * empty input, and the errors for a header that disagrees with its stream.
 */
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <cstring>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

// Overwrites the size header and leaves the stream intact; the string must hold at least eight
// bytes.
TString WithStoredSize(TString compressed, uint64_t size)
{
    ::memcpy(compressed.begin(), &size, sizeof(size));
    return compressed;
}

TEST(TZlibFormatTest, EmptyInput)
{
    auto* codec = GetCodec(ECodec::Zlib_6);
    auto compressed = ToString(codec->Compress(MakeRef("")));
    ASSERT_GT(compressed.size(), 8u);
    EXPECT_EQ(compressed.substr(0, 8), TString(8, '\0'));
    EXPECT_EQ(codec->Decompress(MakeRef(compressed)).Size(), 0u);
    // Zero bytes are accepted as empty data, unlike in the Zstd codecs.
    EXPECT_EQ(codec->Decompress(MakeRef("")).Size(), 0u);
}

TEST(TZlibFormatTest, StoredSizeMustMatchTheStream)
{
    auto* codec = GetCodec(ECodec::Zlib_3);
    auto compressed = ToString(codec->Compress(MakeRef(TString(1000, 'z'))));
    for (uint64_t size : {999ULL, 1001ULL, 0ULL, 1ULL << 40, ~0ULL}) {
        EXPECT_THROW(codec->Decompress(MakeRef(WithStoredSize(compressed, size))), TErrorException) << size;
    }
    // Seven bytes are one short of the size header.
    EXPECT_THROW(codec->Decompress(MakeRef("1234567")), TErrorException);
}

} // namespace
} // namespace NZR::NCompression

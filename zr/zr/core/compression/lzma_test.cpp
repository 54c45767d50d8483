/*
 * Checks the LZMA stream layout through the codec interface: the properties and end marker,
 * decoding across input splits and dictionary wraps, and the exception for each kind of damaged
 * input.
 */
#include "lzma.h"
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <cstring>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

TEST(TLzmaFormatTest, EmptyInputHasPropertiesAndEndMarker)
{
    auto* codec = GetCodec(ECodec::Lzma_5);
    auto compressed = codec->Compress(MakeRef(""));
    // Five property bytes alone would mean a missing end marker.
    EXPECT_GT(compressed.Size(), 5u);
    EXPECT_EQ(codec->Decompress(compressed).Size(), 0u);
    // The stream may be split anywhere, the property bytes included.
    for (size_t cut = 1; cut < compressed.Size(); ++cut) {
        EXPECT_EQ(codec->Decompress(SplitAt(compressed, {cut})).Size(), 0u);
    }
}

TEST(TLzmaFormatTest, OutputLongerThanTheDictionaryWraps)
{
    // Level 0 has a 16 KiB dictionary.
    auto data = NBlockCodecs::NTesting::Mixed(300000);
    auto compressed = GetCodec(ECodec::Lzma_0)->Compress(MakeRef(data));
    uint32_t dictionarySize;
    ::memcpy(&dictionarySize, compressed.Begin() + 1, sizeof(dictionarySize));
    EXPECT_LT(dictionarySize, data.size());
    // 300000 bytes go round a 16384-byte dictionary about 18 times. The stream's own properties
    // set that size, so the level 9 codec can decode level 0 output.
    EXPECT_EQ(ToString(GetCodec(ECodec::Lzma_9)->Decompress(SplitEvery(compressed, 777))), data);
}

TEST(TLzmaFormatTest, InputFaultsThrow)
{
    auto* codec = GetCodec(ECodec::Lzma_3);
    auto compressed = ToString(codec->Compress(MakeRef(TString(5000, 'l'))));

    // Overwrites the four dictionary bytes that follow the lc/lp/pb byte, leaving the rest of the
    // stream intact.
    auto withDictionary = [&](uint32_t size) {
        auto damaged = compressed;
        ::memcpy(damaged.begin() + 1, &size, sizeof(size));
        return damaged;
    };
    // Four bytes are one short of the properties; 0xff exceeds 224, the largest lc/lp/pb byte the
    // SDK accepts; the cap case is over by a single byte.
    std::vector<std::pair<TString, TString>> cases{
        {"short properties", compressed.substr(0, 4)},
        {"bad properties", TString(1, '\xff') + compressed.substr(1)},
        {"huge dictionary", withDictionary(0xffffffffu)},
        {"dictionary above the cap", withDictionary(static_cast<uint32_t>(MaxLzmaDictionarySize) + 1)},
        {"no end marker", compressed.substr(0, compressed.size() - 3)},
        {"bytes after the end marker", compressed + "x"},
        {"a second stream after the end marker", compressed + compressed},
    };
    for (const auto& [name, input] : cases) {
        EXPECT_THROW(codec->Decompress(MakeRef(input)), TErrorException) << name;
        EXPECT_THROW(codec->Decompress(SplitEvery(MakeRef(input), 3)), TErrorException) << name;
    }
}

} // namespace
} // namespace NZR::NCompression

#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <util/string/escape.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    // A stored size of 0 still needs the stream of no data, and nothing after it.
    for (const auto& input : {TString(), TString(8, '\0'), TString(8, '\0') + "junk", compressed + compressed.substr(8)}) {
        EXPECT_THROW(codec->Decompress(MakeRef(input)), TErrorException) << EscapeC(input);
    }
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
    // A smaller stored size fails too: the stream holds more.
    for (uint64_t size : {0ULL, 10ULL, 4999ULL}) {
        EXPECT_THROW(codec->Decompress(MakeRef(WithStoredSize(compressed, size))), TErrorException) << size;
    }
}

TString FromHex(TStringBuf hex)
{
    TString bytes;
    for (size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16)));
    }
    return bytes;
}

// A stream that decodes to the stored size before it goes wrong, and its unfinished
// first 19 bytes: refused whole and cut anywhere (decoding once stopped at the stored
// size, so the verdict depended on where the input was cut).
TEST(TBrotliFormatTest, StreamIsReadToItsEndWhereverCut)
{
    auto* codec = GetCodec(ECodec::Brotli_3);
    auto input = FromHex("29070000000000008be703002000c2b1401236fff9");
    for (const auto& candidate : {input, input.substr(0, 19)}) {
        EXPECT_THROW(codec->Decompress(MakeRef(candidate)), TErrorException);
        for (size_t cut = 0; cut <= candidate.size(); ++cut) {
            EXPECT_THROW(codec->Decompress(SplitAt(MakeRef(candidate), {cut})), TErrorException) << cut;
        }
    }
}

} // namespace
} // namespace NZR::NCompression

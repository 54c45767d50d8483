/*
 * Checks the LZ4 framing byte by byte as well as by round trips. Small helpers build headers and
 * raw LZ4 blocks by hand or take a compressed form apart, so the tests can compare the layout with
 * what the codec writes and feed the decoder streams the writer would not produce. The limit test
 * calls the generic compressor directly with a small block limit; the others mostly go through
 * GetCodec. Error cases are caught as exceptions and compared by message, code and attributes.
 */
#include "lz.h"
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/ktree/attributes.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

struct TParsedBlock
{
    uint32_t CompressedSize;
    uint32_t UncompressedSize;
    TString Payload;
};

// Splits a compressed form with a short header into its blocks.
std::vector<TParsedBlock> ParseBlocks(TStringBuf stream, uint32_t* totalSize)
{
    // Copied out with memcpy, as the stream's bytes need not be aligned for the struct.
    THeader header;
    ::memcpy(&header, stream.data(), sizeof(header));
    // This is SignatureV1, 2^30 + 1, written as a number so that a change of the constant in the
    // header fails here.
    EXPECT_EQ(header.Magic, 0x40000001u);
    *totalSize = header.TotalSize;
    std::vector<TParsedBlock> blocks;
    size_t position = sizeof(header);
    while (position < stream.size()) {
        TBlockHeader blockHeader;
        ::memcpy(&blockHeader, stream.data() + position, sizeof(blockHeader));
        position += sizeof(blockHeader);
        blocks.push_back({blockHeader.CompressedSize, blockHeader.UncompressedSize, TString(stream.substr(position, blockHeader.CompressedSize))});
        position += blockHeader.CompressedSize;
    }
    // A last block whose declared size runs past the end leaves position beyond the stream size,
    // since substr just returns the shorter tail.
    EXPECT_EQ(position, stream.size());
    return blocks;
}

TString BlockHeaderBytes(uint32_t compressedSize, uint32_t uncompressedSize)
{
    TBlockHeader header{compressedSize, uncompressedSize};
    return TString(reinterpret_cast<const char*>(&header), sizeof(header));
}

TString HeaderBytes(uint32_t total)
{
    THeader header{THeader::SignatureV1, total};
    return TString(reinterpret_cast<const char*>(&header), sizeof(header));
}

// A bare block without any framing. The buffer starts at LZ4's worst-case size, with which
// compression cannot run out of room, and is then cut to the real size.
TString CompressLz4Block(TStringBuf data)
{
    TString out(LZ4_compressBound(data.size()), '\0');
    int size = LZ4_compress_default(data.data(), out.begin(), data.size(), out.size());
    out.resize(size);
    return out;
}

TErrorException DecompressExpectingError(TStringBuf stream)
{
    try {
        GetCodec(ECodec::Lz4)->Decompress(MakeRef(stream));
    } catch (const TErrorException& ex) {
        return ex;
    }
    // Reached only if decoding succeeded. The failure is recorded and an empty exception returned,
    // so the caller's loop goes on to its other cases.
    ADD_FAILURE() << "no error";
    return {};
}

TEST(TLz4FormatTest, EmptyInputAndOutput)
{
    for (auto id : {ECodec::Lz4, ECodec::Lz4HighCompression}) {
        EXPECT_EQ(GetCodec(id)->Compress(MakeRef("")).Size(), 0u);
        EXPECT_EQ(GetCodec(id)->Decompress(MakeRef("")).Size(), 0u);
    }
}

TEST(TLz4FormatTest, ShortHeaderAndOneBlockPerRange)
{
    auto compressed = ToString(GetCodec(ECodec::Lz4)->Compress(MakeRef("0123456789")));
    uint32_t total;
    auto blocks = ParseBlocks(compressed, &total);
    EXPECT_EQ(total, 10u);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].UncompressedSize, 10u);
    EXPECT_EQ(blocks[0].CompressedSize, blocks[0].Payload.size());

    // Two separate ranges stay two blocks, even though 20 bytes would easily fit into one. They
    // are written in high compression mode and read by the plain codec, which shows that the mode
    // leaves no trace in the format.
    std::vector<TSharedRef> parts{MakeRef("aaaaaaaaaa"), MakeRef("bbbbbbbbbb")};
    auto twoBlocks = ToString(GetCodec(ECodec::Lz4HighCompression)->Compress(parts));
    blocks = ParseBlocks(twoBlocks, &total);
    EXPECT_EQ(total, 20u);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].UncompressedSize, 10u);
    EXPECT_EQ(blocks[1].UncompressedSize, 10u);
    EXPECT_EQ(ToString(GetCodec(ECodec::Lz4)->Decompress(MakeRef(twoBlocks))), "aaaaaaaaaabbbbbbbbbb");

    // The payloads are plain LZ4 blocks.
    char decoded[10];
    // The second block is decoded alone, without the first as a dictionary, so the blocks must be
    // independent.
    EXPECT_EQ(LZ4_decompress_safe(blocks[1].Payload.data(), decoded, blocks[1].Payload.size(), 10), 10);
    EXPECT_EQ(TStringBuf(decoded, 10), "bbbbbbbbbb");
}

TEST(TLz4FormatTest, HeaderSizes)
{
    // Both sides of the switch to the extended header, the signed 32-bit maximum and one above it.
    EXPECT_FALSE(ExtendedHeader(2147483647ULL));
    EXPECT_TRUE(ExtendedHeader(2147483648ULL));

    auto bound = [](size_t n) { return LZ4_compressBound(static_cast<int>(n)); };
    auto maxBlock = GetMaxUncompressedBlockSize(bound, MaxLzBlockSize);
    // The result must fit while one byte more must not, which proves it is the largest size and
    // not merely a fitting one.
    EXPECT_LE(static_cast<size_t>(bound(maxBlock)), MaxLzBlockSize);
    EXPECT_GT(static_cast<size_t>(bound(maxBlock + 1)), MaxLzBlockSize);

    // Short header, one bound and one block header: 8 + 26 + 8 = 42.
    EXPECT_EQ(GenericEstimateTotalCompressedSize(10, bound, maxBlock), 8u + bound(10) + 8);
    // 3 GiB needs the 16-byte header. The largest block is a little under 2^30 bytes, so three
    // full blocks leave a rest that adds a bound and a block header of its own.
    EXPECT_EQ(
        GenericEstimateTotalCompressedSize(3ULL << 30, bound, maxBlock),
        16 + (3ULL << 30) / maxBlock * (bound(maxBlock) + 8) + bound((3ULL << 30) % maxBlock) + 8);
}

// A block limit small enough to test with: incompressible input is cut into blocks whose
// compressed form never exceeds the limit.
TEST(TLz4FormatTest, BlocksStayWithinTheCompressedLimit)
{
    constexpr size_t Limit = 4096;
    // Random bytes do not compress, so the blocks come close to their worst-case size and put the
    // limit to the test.
    auto data = NBlockCodecs::NTesting::RandomBytes(100000, 9);
    auto bound = [](size_t n) { return LZ4_compressBound(static_cast<int>(n)); };
    auto compressor = [](const char* input, char* output, size_t n) {
        return LZ4_compress_default(input, output, n, LZ4_compressBound(n));
    };
    auto maxBlock = GetMaxUncompressedBlockSize(bound, Limit);
    EXPECT_LT(maxBlock, Limit);

    snappy::ByteArraySource source(data.data(), data.size());
    TBlob output;
    GenericBlockCompress(&source, &output, bound, compressor, Limit);

    uint32_t total;
    auto blocks = ParseBlocks(TStringBuf(output.Begin(), output.Size()), &total);
    EXPECT_EQ(total, data.size());
    // The source is one contiguous chunk, so the count is the size divided by the block size,
    // rounded up. With LZ4's bound, maxBlock is 4065, and 100000 bytes give 24 full blocks and one
    // of 2440.
    EXPECT_EQ(blocks.size(), (data.size() + maxBlock - 1) / maxBlock);
    for (const auto& block : blocks) {
        EXPECT_LE(block.CompressedSize, Limit);
        EXPECT_LE(block.UncompressedSize, maxBlock);
    }
    // The limit is not stored in the stream, so the ordinary codec reads blocks cut with a smaller
    // one.
    auto decoded = GetCodec(ECodec::Lz4)->Decompress(TSharedRef::FromBlob(std::move(output)));
    EXPECT_EQ(ToString(decoded), data);
}

TEST(TLz4FormatTest, HeaderlessStreamDecodes)
{
    auto stream = BlockHeaderBytes(0, 0);
    auto payload = CompressLz4Block("hello hello hello");
    // The first word is a small payload size and not a signature, so the decoder takes these eight
    // bytes as a block header. 17 is the length of the text.
    stream = BlockHeaderBytes(payload.size(), 17) + payload;
    auto second = CompressLz4Block("!");
    // A second block shows that the header kept from the start of the stream is used once and
    // later ones are read from the source.
    stream += BlockHeaderBytes(second.size(), 1) + second;
    EXPECT_EQ(ToString(GetCodec(ECodec::Lz4)->Decompress(MakeRef(stream))), "hello hello hello!");
}

// Each stream is built to pass the checks that come before the one it aims at. The short block,
// for instance, declares 10 in both headers, so the total agrees and only the 5 decoded bytes give
// it away. The block beyond its payload has no stream header, because a declared total would be
// checked first and stop it earlier.
TEST(TLz4FormatTest, DecoderErrors)
{
    auto valid = CompressLz4Block("12345");
    struct TCase
    {
        TString Name;
        TString Stream;
        TString Message;
        // Only the attributes listed are compared; an empty list leaves them unchecked.
        std::vector<std::pair<TString, uint64_t>> Attributes;
    };
    std::vector<TCase> cases{
        {"corrupt payload", HeaderBytes(10) + BlockHeaderBytes(3, 10) + TString("\xff\xff\xff", 3),
            "Cannot decompress LZ4 data: LZ4_decompress_fast returned an error", {}},
        {"short block", HeaderBytes(10) + BlockHeaderBytes(valid.size(), 10) + valid,
            "Cannot decompress LZ4 data: returned size mismatch", {{"expected_size", 10}, {"actual_size", 5}}},
        {"truncated payload", HeaderBytes(5) + BlockHeaderBytes(valid.size() + 1, 5) + valid,
            "Cannot decompress LZ4 data: block is truncated", {}},
        {"truncated block header", HeaderBytes(5) + TString("\x01\x02\x03", 3),
            "Compressed data is truncated", {}},
        {"total above the blocks", HeaderBytes(6) + BlockHeaderBytes(valid.size(), 5) + valid,
            "Cannot decompress LZ4 data: total size mismatch", {{"expected_size", 6}, {"actual_size", 5}}},
        {"blocks above the total", HeaderBytes(4) + BlockHeaderBytes(valid.size(), 5) + valid,
            "Cannot decompress LZ4 data: blocks exceed the total size", {}},
        {"total beyond the input", HeaderBytes(0x7fffffff) + BlockHeaderBytes(valid.size(), 5) + valid,
            "Cannot decompress LZ4 data: total size exceeds what the input can hold", {}},
        {"block beyond its payload", BlockHeaderBytes(valid.size(), 0x7fffffff) + valid,
            "Cannot decompress LZ4 data: block size exceeds what the block can hold", {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        auto ex = DecompressExpectingError(testCase.Stream);
        EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
        EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
        for (const auto& [key, value] : testCase.Attributes) {
            auto stored = ex.Error().Attributes().FindKson(key);
            ASSERT_TRUE(stored) << key;
            // The expected value goes through TErrorAttribute as well, so both sides are
            // serialized the same way.
            EXPECT_EQ(stored.ToString(), TErrorAttribute(key, value).Value.ToString()) << key;
        }
    }
}

} // namespace
} // namespace NZR::NCompression

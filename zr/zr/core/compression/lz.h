#pragma once

// The LZ4 codecs' compressed form: a header with the total uncompressed size, then
// independent raw LZ4 blocks, each behind its {compressed size, uncompressed size}
// header. The framing is generic over the block compressor and decoder. Stateless:
// calls may run at once on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

// The largest compressed block the writer produces and the reader accepts from it; the
// two magic values of the stream header are one and two above it.
inline constexpr size_t MaxLzBlockSize = 1ULL << 30;

#pragma pack(push, 4)
struct THeader
{
    static constexpr uint32_t SignatureV1 = static_cast<uint32_t>(MaxLzBlockSize) + 1;
    static constexpr uint32_t SignatureV2 = static_cast<uint32_t>(MaxLzBlockSize) + 2;

    uint32_t Magic;
    uint32_t TotalSize;
};

struct TBlockHeader
{
    uint32_t CompressedSize;
    uint32_t UncompressedSize;
};
#pragma pack(pop)

static_assert(sizeof(THeader) == 8);
static_assert(sizeof(TBlockHeader) == 8);

struct TLz4CompressedTag
{ };

// Signed as the library's bound is.
using TBlockBound = std::function<int(size_t)>;
// Compresses n bytes at input into output (room for bound(n)); the compressed size.
using TBlockCompressor = std::function<int(const char* input, char* output, size_t n)>;
// Decodes the whole block or throws.
using TBlockDecoder = std::function<void(const char* input, size_t compressedSize, char* output, size_t uncompressedSize)>;

// Whether the total needs the 16-byte extended header.
bool ExtendedHeader(uint64_t size);

// The largest block input whose bound stays within `maxCompressedBlockSize`.
size_t GetMaxUncompressedBlockSize(const TBlockBound& bound, size_t maxCompressedBlockSize);

// An upper bound of the compressed form of `total` bytes cut into blocks of at most
// `maxBlockSize` bytes.
uint64_t GenericEstimateTotalCompressedSize(uint64_t total, const TBlockBound& bound, size_t maxBlockSize);

// `maxCompressedBlockSize` is the format's limit; tests pass smaller ones.
void GenericBlockCompress(
    snappy::Source* source,
    TBlob* output,
    const TBlockBound& bound,
    const TBlockCompressor& compressor,
    size_t maxCompressedBlockSize = MaxLzBlockSize);

void GenericBlockDecompress(
    snappy::Source* source,
    TBlob* output,
    const TBlockDecoder& decoder);

void Lz4Compress(bool highCompression, snappy::Source* source, TBlob* output);
void Lz4Decompress(snappy::Source* source, TBlob* output);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

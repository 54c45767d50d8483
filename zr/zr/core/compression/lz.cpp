/*
 * Turns the bytes of a snappy::Source into a framed run of LZ4 blocks in a blob, and back.
 * Lz4Compress and Lz4Decompress pass the LZ4 calls into a generic pair that handles the headers,
 * the buffer growth and the walk over the source. When writing, the largest block size is first
 * derived from the compressor's bound, then each source chunk is cut into blocks no larger than
 * that. When reading, declared sizes are checked before memory is taken for them, and each block
 * is decoded right behind the previous one. Both directions expect the output blob to be empty.
 */
#include "lz.h"
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

// One byte of an LZ4 block never decodes to more than 255 bytes.
constexpr uint64_t MaxLz4ExpansionRatio = 255;
constexpr uint64_t Lz4ExpansionSlack = 64;

// Grows by at least half the present capacity, so a run of small blocks does not reallocate for
// each one: at capacity 1000, a need of 1001 reserves 1500 and a need of 2000 reserves 2000.
void EnsureCapacity(TBlob* output, size_t required)
{
    if (required > output->Capacity()) {
        output->Reserve(std::max(required, static_cast<size_t>(static_cast<double>(output->Capacity()) * 1.5)));
    }
}

void DecodeLz4Block(const char* input, size_t compressedSize, char* output, size_t uncompressedSize)
{
    // LZ4 takes both sizes as int, so larger values are refused before the casts below could
    // change them.
    constexpr size_t MaxInt = std::numeric_limits<int>::max();
    if (compressedSize > MaxInt) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: input size is too big")
            << TErrorAttribute("size", static_cast<uint64_t>(compressedSize));
    }
    if (uncompressedSize > MaxInt) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: output size is too big")
            << TErrorAttribute("size", static_cast<uint64_t>(uncompressedSize));
    }
    int decodedSize = LZ4_decompress_safe(
        input,
        output,
        static_cast<int>(compressedSize),
        static_cast<int>(uncompressedSize));
    if (decodedSize < 0) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: LZ4_decompress_fast returned an error")
            << TErrorAttribute("error", decodedSize);
    }
    // LZ4 treats the output size as a capacity and accepts a block that decodes to less. A header
    // that says 10 over a payload of 5 bytes returns 5 and must fail here, or the output would
    // keep five unwritten bytes.
    if (static_cast<size_t>(decodedSize) != uncompressedSize) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: returned size mismatch")
            << TErrorAttribute("expected_size", static_cast<uint64_t>(uncompressedSize))
            << TErrorAttribute("actual_size", static_cast<uint64_t>(decodedSize));
    }
}

// Callers must keep the size within int. Block sizes do, as they stay at or below the compressed
// block limit, 2^30 by default.
int Lz4Bound(size_t size)
{
    return LZ4_compressBound(static_cast<int>(size));
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

bool ExtendedHeader(uint64_t size)
{
    // The switch is at the signed 32-bit maximum, although TotalSize is unsigned: 2147483647 still
    // gets the short header, 2147483648 the extended one.
    return size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

size_t GetMaxUncompressedBlockSize(const TBlockBound& bound, size_t maxCompressedBlockSize)
{
    auto fits = [&](size_t size) {
        return static_cast<size_t>(bound(size)) <= maxCompressedBlockSize;
    };
    // The bound grows with the size: the largest fitting size lies in [0, limit].
    size_t low = 0;
    // Larger inputs are not tried, as a bound is expected to be no smaller than its input.
    size_t high = maxCompressedBlockSize;
    if (fits(high)) {
        return high;
    }
    // Throughout, high does not fit and low either fits or is still 0. With LZ4's bound of n +
    // n/255 + 16 and a limit of 4096, the search ends at low 4065 (bound 4096) and high 4066
    // (bound 4097).
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (fits(middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    // Low is still 0 when not even one byte fits. A zero block size would make the estimate divide
    // by zero and the compression loop stand still.
    ZR_VERIFY(low > 0);
    return low;
}

// Counts full blocks and one for the rest, as if the source were one contiguous range. A source in
// several chunks can need more: 20 bytes are estimated at 8 + 36 + 8 = 52, while two chunks of 10
// may take 8 + 2 * (26 + 8) = 76. EnsureCapacity covers the difference.
uint64_t GenericEstimateTotalCompressedSize(uint64_t total, const TBlockBound& bound, size_t maxBlockSize)
{
    uint64_t estimate = sizeof(THeader);
    if (ExtendedHeader(total)) {
        estimate += sizeof(uint64_t);
    }
    estimate += (total / maxBlockSize) * (static_cast<uint64_t>(bound(maxBlockSize)) + sizeof(TBlockHeader));
    if (auto rest = total % maxBlockSize; rest != 0) {
        estimate += static_cast<uint64_t>(bound(rest)) + sizeof(TBlockHeader);
    }
    return estimate;
}

void GenericBlockCompress(
    snappy::Source* source,
    TBlob* output,
    const TBlockBound& bound,
    const TBlockCompressor& compressor,
    size_t maxCompressedBlockSize)
{
    ZR_ASSERT(output->IsEmpty());

    // Empty input gives empty output without a header, and the decoder accepts that form.
    uint64_t totalUncompressedSize = source->Available();
    if (totalUncompressedSize == 0) {
        return;
    }

    // Blocks are cut so that even incompressible input stays within the block limit.
    auto maxBlockSize = GetMaxUncompressedBlockSize(bound, maxCompressedBlockSize);
    output->Reserve(GenericEstimateTotalCompressedSize(totalUncompressedSize, bound, maxBlockSize));

    size_t position;
    if (ExtendedHeader(totalUncompressedSize)) {
        // The short TotalSize field stays zero here; the real total follows as eight bytes.
        WritePod(output, 0, THeader{THeader::SignatureV2, 0});
        WritePod(output, sizeof(THeader), totalUncompressedSize);
        position = sizeof(THeader) + sizeof(uint64_t);
    } else {
        WritePod(output, 0, THeader{THeader::SignatureV1, static_cast<uint32_t>(totalUncompressedSize)});
        position = sizeof(THeader);
    }
    output->Resize(position, /*initializeStorage*/ false);

    uint64_t remaining = totalUncompressedSize;
    while (remaining > 0) {
        // The total is already in the header, so the source must deliver exactly that many bytes.
        ZR_VERIFY(source->Available() == remaining);

        size_t length;
        const char* chunk = source->Peek(&length);
        auto chunkSize = static_cast<size_t>(std::min<uint64_t>(length, remaining));
        size_t offset = 0;
        // The compressor needs contiguous input, so a block never spans two chunks, and a short
        // chunk gives a short block.
        while (offset < chunkSize) {
            size_t blockSize = std::min(maxBlockSize, chunkSize - offset);
            // Has to precede the compressor, which writes through a raw pointer and relies on room
            // for the full bound. Growing may move the storage, so the pointer is taken from
            // output only afterwards.
            EnsureCapacity(output, position + static_cast<size_t>(bound(blockSize)) + sizeof(TBlockHeader));
            // The payload is written first, behind a gap for its header, because the compressed
            // size is known only after the call.
            int compressedSize = compressor(chunk + offset, output->Begin() + position + sizeof(TBlockHeader), blockSize);
            // LZ4 reports failure as zero.
            ZR_VERIFY(compressedSize > 0);
            ZR_VERIFY(static_cast<size_t>(compressedSize) <= maxCompressedBlockSize);
            WritePod(output, position, TBlockHeader{static_cast<uint32_t>(compressedSize), static_cast<uint32_t>(blockSize)});
            position += sizeof(TBlockHeader) + static_cast<size_t>(compressedSize);
            output->Resize(position, /*initializeStorage*/ false);
            offset += blockSize;
        }
        // The chunk is skipped only when all of its blocks are done: the pointer from Peek is
        // valid only until Skip.
        source->Skip(offset);
        remaining -= offset;
    }

    ZR_VERIFY(source->Available() == 0);
}

void GenericBlockDecompress(
    snappy::Source* source,
    TBlob* output,
    const TBlockDecoder& decoder)
{
    if (source->Available() == 0) {
        return;
    }

    THeader header;
    ReadPod(source, header);

    std::optional<uint64_t> totalUncompressedSize;
    std::optional<TBlockHeader> firstBlockHeader;
    // The writer's blocks are at most 2^30 bytes compressed, so the signatures, 2^30 + 1 and 2^30
    // + 2, cannot be the first word of a block header it wrote.
    if (header.Magic == THeader::SignatureV1) {
        totalUncompressedSize = header.TotalSize;
    } else if (header.Magic == THeader::SignatureV2) {
        uint64_t size;
        ReadPod(source, size);
        totalUncompressedSize = size;
    } else {
        // With no signature the stream starts directly with a block, and the eight bytes just read
        // are its header. The total then stays unset and the checks against it are skipped.
        firstBlockHeader = TBlockHeader{header.Magic, header.TotalSize};
    }

    ZR_ASSERT(output->IsEmpty());
    if (totalUncompressedSize) {
        // Checked before Reserve, so that a few bytes of input cannot demand gigabytes of memory.
        CheckDeclaredSize(
            "Cannot decompress LZ4 data: total size exceeds what the input can hold",
            *totalUncompressedSize,
            GetExpansionLimit(source->Available(), MaxLz4ExpansionRatio, Lz4ExpansionSlack));
        output->Reserve(*totalUncompressedSize);
    }

    TBlob blockBuffer(GetRefCountedTypeCookie<TLz4CompressedTag>(), 0, /*initializeStorage*/ false);
    while (source->Available() > 0) {
        TBlockHeader blockHeader;
        if (firstBlockHeader) {
            blockHeader = *firstBlockHeader;
            firstBlockHeader.reset();
        } else {
            ReadPod(source, blockHeader);
        }

        if (blockHeader.CompressedSize > source->Available()) {
            THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: block is truncated")
                << TErrorAttribute("compressed_size", blockHeader.CompressedSize)
                << TErrorAttribute("available_size", static_cast<uint64_t>(source->Available()));
        }
        CheckDeclaredSize(
            "Cannot decompress LZ4 data: block size exceeds what the block can hold",
            blockHeader.UncompressedSize,
            GetExpansionLimit(blockHeader.CompressedSize, MaxLz4ExpansionRatio, Lz4ExpansionSlack));

        size_t start = output->Size();
        // Checked before the resize, so the output never outgrows the declared total. The opposite
        // case, too few bytes, shows only after the last block.
        if (totalUncompressedSize && start + blockHeader.UncompressedSize > *totalUncompressedSize) {
            THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: blocks exceed the total size")
                << TErrorAttribute("total_size", *totalUncompressedSize)
                << TErrorAttribute("size", static_cast<uint64_t>(start + blockHeader.UncompressedSize));
        }
        output->Resize(start + blockHeader.UncompressedSize, /*initializeStorage*/ false);

        size_t length;
        const char* chunk = source->Peek(&length);
        length = std::min(length, source->Available());
        // A block that lies whole in the current chunk is decoded in place; Skip comes after the
        // decoder because it ends the life of the chunk pointer. Otherwise the block is first
        // gathered into blockBuffer, which is reused between blocks.
        if (length >= blockHeader.CompressedSize) {
            decoder(chunk, blockHeader.CompressedSize, output->Begin() + start, blockHeader.UncompressedSize);
            source->Skip(blockHeader.CompressedSize);
        } else {
            blockBuffer.Resize(blockHeader.CompressedSize, /*initializeStorage*/ false);
            Read(source, blockBuffer.Begin(), blockHeader.CompressedSize);
            decoder(blockBuffer.Begin(), blockHeader.CompressedSize, output->Begin() + start, blockHeader.UncompressedSize);
        }
    }

    if (totalUncompressedSize && output->Size() != *totalUncompressedSize) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZ4 data: total size mismatch")
            << TErrorAttribute("expected_size", *totalUncompressedSize)
            << TErrorAttribute("actual_size", static_cast<uint64_t>(output->Size()));
    }
}

////////////////////////////////////////////////////////////////////////////////

void Lz4Compress(bool highCompression, snappy::Source* source, TBlob* output)
{
    // Both modes produce the same block format, so one decoder serves them. The capacity given to
    // LZ4 is the same bound that GenericBlockCompress made room for, and level 0 selects the
    // library's default HC level.
    auto compressor = [highCompression](const char* input, char* output, size_t size) {
        int intSize = static_cast<int>(size);
        return highCompression
            ? LZ4_compress_HC(input, output, intSize, LZ4_compressBound(intSize), 0)
            : LZ4_compress_default(input, output, intSize, LZ4_compressBound(intSize));
    };
    GenericBlockCompress(source, output, &Lz4Bound, compressor);
}

void Lz4Decompress(snappy::Source* source, TBlob* output)
{
    GenericBlockDecompress(source, output, &DecodeLz4Block);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

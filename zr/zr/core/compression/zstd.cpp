/*
 * Converts a byte source to a size header plus one zstd frame and back. The compressor regroups
 * the source's ranges into pieces of exactly ZstdPieceSize, the last one possibly shorter, and
 * that regularity is what lets EstimateOutputSize size the output once in advance. Full pieces
 * lying inside one range are compressed in place, and the rest is gathered in a staging buffer
 * first. The decompressor works in one call on contiguous input, so it copies a source that comes
 * in several ranges. Errors are fatal when compressing and exceptions when decompressing.
 */
#include "zstd.h"
#include "private.h"
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#define ZSTD_STATIC_LINKING_ONLY
// The block-level interface takes parameters only through its older entry point.
#define ZSTD_DISABLE_DEPRECATE_WARNINGS
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

// A block of at most 128 KiB is four bytes when it repeats one byte.
constexpr uint64_t MaxZstdExpansionRatio = 32768;
// 128 KiB, the size of one largest block.
constexpr uint64_t ZstdExpansionSlack = 1ULL << 17;

// For the compression calls, which return either a byte count or an error code in the same size_t.
// The count is passed through, so that callers can add it to their position.
size_t CheckZstdResult(size_t result)
{
    if (ZSTD_isError(result)) {
        ZR_LOG_FATAL(CompressionLogger, TStringBuf(ZSTD_getErrorName(result)));
    }
    return result;
}

struct TCCtxDeleter
{
    void operator()(ZSTD_CCtx* context) const
    {
        ZSTD_freeCCtx(context);
    }
};

// Copies the rest of the source into the blob.
void Read(snappy::Source* source, TBlob& blob)
{
    blob.Resize(source->Available(), /*initializeStorage*/ false);
    // Qualified, because the plain name would find this two-argument function, which hides the one
    // in the enclosing namespace.
    NCompression::Read(source, blob.Begin(), blob.Size());
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

uint64_t EstimateOutputSize(uint64_t n)
{
    // The first term leaves room for the frame's own bytes, the others for the full pieces and the
    // remainder. For 1 MiB + 1 bytes that is bound(0) + bound(1 MiB) + bound(1).
    return ZSTD_compressBound(0) + (n / ZstdPieceSize) * ZSTD_compressBound(ZstdPieceSize) + ZSTD_compressBound(n % ZstdPieceSize);
}

void ZstdCompress(int level, snappy::Source* source, TBlob* output)
{
    uint64_t totalUncompressedSize = source->Available();
    // Sized to the worst case, since the lambdas below write at position and never grow the blob;
    // the end of the loop trims it.
    output->Resize(EstimateOutputSize(totalUncompressedSize) + sizeof(uint64_t), /*initializeStorage*/ false);
    WritePod(output, 0, totalUncompressedSize);
    size_t position = sizeof(uint64_t);

    std::unique_ptr<ZSTD_CCtx, TCCtxDeleter> context(ZSTD_createCCtx());
    ZR_VERIFY(context);
    // The level's parameters for the known input size: small inputs get small tables
    // instead of the tables of an unbounded stream. The frame still carries no content
    // size, as the stored size precedes it.
    // (A size of 0 means "unknown" to ZSTD_getParams.)
    auto parameters = ZSTD_getParams(level, std::max<uint64_t>(totalUncompressedSize, 1), 0);
    parameters.fParams.contentSizeFlag = 0;
    // Beginning a frame writes nothing, so this adds 0 and serves as the error check.
    position += CheckZstdResult(ZSTD_compressBegin_advanced(context.get(), nullptr, 0, parameters, totalUncompressedSize));

    auto compressPiece = [&](const char* data, size_t size) {
        // The final flushStaging may come with nothing staged.
        if (size > 0) {
            position += CheckZstdResult(ZSTD_compressContinue(
                context.get(),
                output->Begin() + position,
                output->Size() - position,
                data,
                size));
        }
    };

    // Reused for each staged piece. zstd detects input that overlaps earlier input and drops the
    // overwritten part from its history.
    TBlob staging(GetRefCountedTypeCookie<TZstdCompressBufferTag>(), ZstdPieceSize, /*initializeStorage*/ false);
    size_t stagedSize = 0;
    auto flushStaging = [&] {
        compressPiece(staging.Begin(), stagedSize);
        stagedSize = 0;
    };

    while (true) {
        if (source->Available() == 0) {
            flushStaging();
            // Closes the frame without further input. For an empty source this is the only call
            // that writes, and it still yields a valid empty frame.
            position += CheckZstdResult(ZSTD_compressEnd(
                context.get(),
                output->Begin() + position,
                output->Size() - position,
                nullptr,
                0));
            output->Resize(position);
            return;
        }

        size_t chunkSize;
        const char* chunk = source->Peek(&chunkSize);
        size_t remainingSize = std::min(chunkSize, source->Available());

        // Moves bytes from the current range to the staging buffer, up to its free space. With
        // 1048570 bytes staged and a range of 10, it takes 6 and leaves 4. The remainder is
        // counted in remainingSize, not taken from the new Peek, which may already show the next
        // range.
        auto stage = [&] {
            size_t take = std::min(remainingSize, ZstdPieceSize - stagedSize);
            ::memcpy(staging.Begin() + stagedSize, chunk, take);
            stagedSize += take;
            source->Skip(take);
            chunk = source->Peek(&chunkSize);
            remainingSize -= take;
        };

        // Staged bytes precede this range in the input, so they are completed first. Afterwards
        // either the buffer was flushed or the range is used up, so the direct loop below never
        // overtakes staged data.
        if (stagedSize > 0) {
            stage();
            if (stagedSize == ZstdPieceSize) {
                flushStaging();
            }
        }

        while (remainingSize >= ZstdPieceSize) {
            compressPiece(chunk, ZstdPieceSize);
            source->Skip(ZstdPieceSize);
            chunk = source->Peek(&chunkSize);
            remainingSize -= ZstdPieceSize;
        }

        // The tail is shorter than a piece and the buffer is empty here, so one call takes it all:
        // a range of 3 MiB + 5 leaves 5 bytes.
        if (remainingSize > 0) {
            stage();
        }

        ZR_VERIFY(remainingSize == 0);
    }
}

void ZstdDecompress(snappy::Source* source, TBlob* output)
{
    uint64_t outputSize;
    ReadPod(source, outputSize);
    CheckDeclaredSize(
        "Cannot decompress zstd data: size exceeds what the input can hold",
        outputSize,
        GetExpansionLimit(source->Available(), MaxZstdExpansionRatio, ZstdExpansionSlack));
    output->Resize(outputSize, /*initializeStorage*/ false);

    size_t inputSize;
    const char* input = source->Peek(&inputSize);
    TBlob inputBuffer(GetRefCountedTypeCookie<TDefaultBlobTag>(), 0, /*initializeStorage*/ false);
    // zstd needs the frame in one buffer. A single range is used in place, without advancing the
    // source.
    if (source->Available() > inputSize) {
        Read(source, inputBuffer);
        input = inputBuffer.Begin();
        inputSize = inputBuffer.Size();
    } else {
        inputSize = source->Available();
    }

    // The library decodes frames back to back; the compressed form is one frame and
    // nothing after it.
    size_t frameSize = ZSTD_findFrameCompressedSize(input, inputSize);
    if (ZSTD_isError(frameSize)) {
        THROW_ERROR_EXCEPTION("Cannot decompress zstd data: %v", ZSTD_getErrorName(frameSize));
    }
    // The frame was measured within the input, so it cannot be longer and the subtraction below
    // does not wrap.
    if (frameSize != inputSize) {
        THROW_ERROR_EXCEPTION("Cannot decompress zstd data: unexpected bytes after the frame")
            << TErrorAttribute("size", static_cast<uint64_t>(inputSize - frameSize));
    }

    // The stored size acts as the output capacity. For a frame of 1000 bytes, a stored 999 makes
    // this call fail, while 1001 succeeds with 1000 and is caught by the comparison below.
    size_t decompressedSize = ZSTD_decompress(output->Begin(), outputSize, input, inputSize);
    if (ZSTD_isError(decompressedSize)) {
        THROW_ERROR_EXCEPTION("Cannot decompress zstd data: %v", ZSTD_getErrorName(decompressedSize));
    }
    if (decompressedSize != outputSize) {
        THROW_ERROR_EXCEPTION("Cannot decompress zstd data: size mismatch (decompressedSize == outputSize)")
            << TErrorAttribute("expected_size", outputSize)
            << TErrorAttribute("actual_size", static_cast<uint64_t>(decompressedSize));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

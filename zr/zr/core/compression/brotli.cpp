/*
 * Turns a chunked byte source into a size-prefixed brotli stream in a blob, and back. Compression
 * writes the total length first, then pushes each source chunk through the library's compressor,
 * whose output reaches the blob by way of an output stream adapter and an appending sink.
 * Decompression reads that length, then drives the decoder by hand, growing the blob as bytes
 * arrive. The stored length caps the output and is compared with the decoded size only after the
 * stream has ended. Compression failures trap, while bad input to decompression throws.
 */
#include "brotli.h"
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/streams/brotli/brotli.h>

#include <brotli/decode.h>

#include <util/stream/output.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Lets the compressor, which writes to an IOutputStream, deliver its bytes to a snappy sink. The
// sink is borrowed and has to outlive the adapter.
class TBrotliStreamSourceOut
    : public IOutputStream
{
public:
    explicit TBrotliStreamSourceOut(snappy::Sink* sink)
        : Sink_(sink)
    { }

private:
    snappy::Sink* const Sink_;

    void DoWrite(const void* data, size_t size) override
    {
        Sink_->Append(static_cast<const char*>(data), size);
    }
};

// Ties the C decoder handle to a unique_ptr, so that each throw in BrotliDecompress still frees
// it.
struct TDecoderDeleter
{
    void operator()(BrotliDecoderState* decoder) const
    {
        BrotliDecoderDestroyInstance(decoder);
    }
};

// The stored size is not trusted with one allocation: the output starts at a size the
// input makes plausible and doubles while decoded bytes keep coming.
constexpr size_t MinInitialOutputSize = 1 << 20;
constexpr uint64_t InitialOutputRatio = 64;

} // namespace

////////////////////////////////////////////////////////////////////////////////

void BrotliCompress(int level, snappy::Source* source, TBlob* output)
{
    try {
        // Taken before the loop, because Available() shrinks with every Skip and would no longer
        // give the total.
        uint64_t totalUncompressedSize = source->Available();
        output->Resize(sizeof(uint64_t), /*initializeStorage*/ false);
        WritePod(output, 0, totalUncompressedSize);

        // The sink appends behind the 8 bytes just written, so the size prefix has to be in place
        // before the compressor produces output.
        TDynamicByteArraySink sink(output);
        TBrotliStreamSourceOut adapter(&sink);
        {
            TBrotliCompress compressor(&adapter, level);
            while (source->Available() > 0) {
                size_t chunkSize;
                const char* chunk = source->Peek(&chunkSize);
                // Peek may offer a range longer than what is left to read; the clamp keeps Write
                // and Skip within the source.
                chunkSize = std::min(chunkSize, source->Available());
                if (chunkSize > 0) {
                    compressor.Write(chunk, chunkSize);
                    // Skipped only after the write, since the peeked range need not stay valid
                    // past Skip.
                    source->Skip(chunkSize);
                }
            }
            // Flushes what the compressor still buffers and ends the stream; without it the
            // decoder would report the stream as unfinished.
            compressor.Finish();
        }
    } catch (const std::exception&) {
        ZR_DETAIL_ASSERT_TRAP("ZR_VERIFY", "Brotli compression failed");
    }
}

// The decoder runs straight over the source's chunks rather than through a brotli input
// stream, which would read a further brotli stream after the first one: the compressed
// form is one stream and nothing after it.
void BrotliDecompress(snappy::Source* source, TBlob* output)
{
    uint64_t totalUncompressedSize;
    ReadPod(source, totalUncompressedSize);

    std::unique_ptr<BrotliDecoderState, TDecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        THROW_ERROR_EXCEPTION("Cannot decompress brotli data: decoder initialization failed");
    }

    // Never above the stored size and, unless that is smaller, at least 1 MiB. It is therefore
    // zero only for a stored size of 0, and the doubling below always has something to double.
    auto initialSize = std::min<uint64_t>(
        totalUncompressedSize,
        std::max<uint64_t>(MinInitialOutputSize, GetExpansionLimit(source->Available(), InitialOutputRatio, 0)));
    output->Resize(static_cast<size_t>(initialSize), /*initializeStorage*/ false);

    // The whole stream is decoded, whatever the stored size says: the verdict must not
    // depend on where the input is cut into chunks.
    uint64_t decodedSize = 0;
    while (true) {
        // Grows only once the buffer is full. With a stored size of 3 MiB and a 1 MiB start, the
        // sizes are 1, 2 and then 3 MiB, the last one capped.
        if (decodedSize == output->Size() && decodedSize < totalUncompressedSize) {
            auto newSize = std::min<uint64_t>(totalUncompressedSize, 2 * decodedSize);
            output->Resize(static_cast<size_t>(newSize), /*initializeStorage*/ false);
        }
        size_t chunkSize;
        const char* chunk = source->Peek(&chunkSize);
        chunkSize = std::min(chunkSize, source->Available());
        size_t availableIn = chunkSize;
        const auto* nextIn = reinterpret_cast<const uint8_t*>(chunk);
        size_t availableOut = output->Size() - decodedSize;
        // Recomputed on each pass, as a resize may have moved the blob's storage.
        auto* nextOut = reinterpret_cast<uint8_t*>(output->Begin() + decodedSize);

        auto result = BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        // The decoder lowers availableIn by what it consumed, so only that much leaves the source;
        // the rest is peeked again or counted as trailing bytes.
        source->Skip(chunkSize - availableIn);
        decodedSize = output->Size() - availableOut;

        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            break;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            THROW_ERROR_EXCEPTION("Cannot decompress brotli data: %v",
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
        // Running out of one chunk is normal and loops for the next; it is an error only when the
        // source is empty too.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && source->Available() == 0) {
            THROW_ERROR_EXCEPTION("Cannot decompress brotli data: the stream is unfinished")
                << TErrorAttribute("expected_size", totalUncompressedSize)
                << TErrorAttribute("actual_size", decodedSize);
        }
        // A full buffer below the stored size just loops to grow. At the stored size the decoder
        // still has bytes to give, so the stream is too long.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && decodedSize == totalUncompressedSize) {
            THROW_ERROR_EXCEPTION("Cannot decompress brotli data: the stream holds more than the stored size")
                << TErrorAttribute("expected_size", totalUncompressedSize);
        }
    }
    output->Resize(static_cast<size_t>(decodedSize));

    if (source->Available() > 0) {
        THROW_ERROR_EXCEPTION("Cannot decompress brotli data: unexpected bytes after the stream")
            << TErrorAttribute("size", static_cast<uint64_t>(source->Available()));
    }
    // The buffer never exceeds the stored size, so a mismatch here means that too few bytes were
    // decoded.
    if (decodedSize != totalUncompressedSize) {
        THROW_ERROR_EXCEPTION("Cannot decompress brotli data: stream ended early (remainingSize == 0)")
            << TErrorAttribute("expected_size", totalUncompressedSize)
            << TErrorAttribute("actual_size", decodedSize);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

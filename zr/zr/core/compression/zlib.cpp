/*
 * Converts a byte source to a size header plus one zlib stream and back, feeding zlib one
 * contiguous range of the source at a time. Both directions share a loop: peek a range, point the
 * z_stream at it and at the blob's unused capacity, run zlib, then skip what was consumed and grow
 * the blob by what was produced. The blob's size is thus the write position throughout.
 * Compression verifies zlib's results as invariants, while decompression throws, since its outcome
 * depends on the input.
 */
#include "zlib.h"
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

// zlib counts bytes in 32 bits.
constexpr size_t MaxZlibUInt = 0xFFFFFFFFULL;

// Deflate yields at most 258 bytes for two bits.
constexpr uint64_t MaxZlibExpansionRatio = 1040;
constexpr uint64_t ZlibExpansionSlack = 4096;

// Ties zlib's internal state to a scope, so each exit from the compressor frees it. That state
// points back to Stream, so the object must stay where it was constructed.
class TDeflateStream
{
public:
    explicit TDeflateStream(int level)
    {
        int returnCode = deflateInit(&Stream, level);
        ZR_VERIFY(returnCode == Z_OK);
    }

    ~TDeflateStream()
    {
        deflateEnd(&Stream);
    }

    // Zeroed before deflateInit reads it: null allocator fields select zlib's default ones.
    z_stream Stream{};
};

// The destructor matters most here, as ZlibDecompress leaves by exceptions on bad input.
class TInflateStream
{
public:
    TInflateStream()
    {
        int returnCode = inflateInit(&Stream);
        ZR_VERIFY(returnCode == Z_OK);
    }

    ~TInflateStream()
    {
        inflateEnd(&Stream);
    }

    z_stream Stream{};
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

void ZlibCompress(int level, snappy::Source* source, TBlob* output)
{
    TDeflateStream deflater(level);
    auto& stream = deflater.Stream;

    uint64_t totalUncompressedSize = source->Available();
    // deflateBound counts in uLong, which is 64-bit here.
    size_t bound = deflateBound(&stream, totalUncompressedSize);
    output->Reserve(bound + sizeof(uint64_t));
    // The blob holds just the size header now; the loop appends behind it into the reserved
    // capacity.
    output->Resize(sizeof(uint64_t), /*initializeStorage*/ false);
    WritePod(output, 0, totalUncompressedSize);

    int returnCode;
    do {
        size_t chunkSize;
        const char* chunk = source->Peek(&chunkSize);
        chunkSize = std::min({chunkSize, source->Available(), MaxZlibUInt});
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk));
        stream.avail_in = static_cast<uInt>(chunkSize);
        // Only the range that reaches the end of the source may finish the stream. An empty source
        // compares 0 with 0, so the single pass of the loop still writes a complete empty stream.
        int flush = chunkSize == source->Available() ? Z_FINISH : Z_NO_FLUSH;

        do {
            size_t space = output->Capacity() - output->Size();
            if (space == 0) {
                // The current chunk is not skipped yet, so Available() still counts it. With 100
                // bytes available, a chunk of 40 and 10 of those unread, 100 + 10 - 40 = 70 bytes
                // remain to be compressed.
                space = deflateBound(&stream, source->Available() + stream.avail_in - chunkSize);
                output->Reserve(output->Size() + space);
            }
            space = std::min(space, MaxZlibUInt);
            stream.next_out = reinterpret_cast<Bytef*>(output->Begin() + output->Size());
            stream.avail_out = static_cast<uInt>(space);
            returnCode = deflate(&stream, flush);
            ZR_VERIFY(returnCode == Z_OK || returnCode == Z_STREAM_END);
            // What deflate wrote is the space offered minus the space left over.
            output->Resize(output->Size() + space - stream.avail_out, /*initializeStorage*/ false);
        } while (stream.avail_out == 0);

        // The inner loop ends only when deflate leaves output space unused, which means that it
        // has taken the whole chunk.
        ZR_VERIFY(stream.avail_in == 0);
        source->Skip(chunkSize - stream.avail_in);
    } while (source->Available() > 0);

    ZR_VERIFY(returnCode == Z_STREAM_END);
}

void ZlibDecompress(snappy::Source* source, TBlob* output)
{
    // Empty input decodes to nothing and leaves the output untouched, although the compressor
    // writes a header and a stream even for empty data.
    if (source->Available() == 0) {
        return;
    }

    uint64_t totalUncompressedSize;
    ReadPod(source, totalUncompressedSize);
    // Must precede the Reserve, which would otherwise act on an unchecked number. Deflate's 258
    // bytes for two bits make 1032 per input byte, just within the ratio of 1040.
    CheckDeclaredSize(
        "Cannot decompress zlib data: size exceeds what the input can hold",
        totalUncompressedSize,
        GetExpansionLimit(source->Available(), MaxZlibExpansionRatio, ZlibExpansionSlack));
    // One byte of slack tells a stream that holds more than the stored size.
    output->Reserve(totalUncompressedSize + 1);

    TInflateStream inflater;
    auto& stream = inflater.Stream;

    int returnCode;
    do {
        size_t chunkSize;
        const char* chunk = source->Peek(&chunkSize);
        chunkSize = std::min({chunkSize, source->Available(), MaxZlibUInt});
        int flush = chunkSize == source->Available() ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk));
        stream.avail_in = static_cast<uInt>(chunkSize);

        size_t space = std::min(output->Capacity() - output->Size(), MaxZlibUInt);
        stream.next_out = reinterpret_cast<Bytef*>(output->Begin() + output->Size());
        stream.avail_out = static_cast<uInt>(space);

        returnCode = inflate(&stream, flush);
        // Z_BUF_ERROR lands here too, for instance when the input ends after the size header or
        // the output space runs out under Z_FINISH.
        if (returnCode != Z_OK && returnCode != Z_STREAM_END) {
            THROW_ERROR_EXCEPTION("Cannot decompress zlib data: inflate failed")
                << TErrorAttribute("return_code", returnCode)
                << TErrorAttribute("message", TString(stream.msg ? stream.msg : ""));
        }

        // Skips only what inflate consumed: bytes behind the end of the stream stay in the source
        // for the check after the loop.
        source->Skip(chunkSize - stream.avail_in);
        output->Resize(output->Size() + space - stream.avail_out, /*initializeStorage*/ false);

        // No input left and no progress: the stream ended early. Z_FINISH would already have
        // reported Z_BUF_ERROR here; the test keeps the loop finite whatever zlib returns.
        if (returnCode == Z_OK && source->Available() == 0 && space == stream.avail_out) {
            THROW_ERROR_EXCEPTION("Cannot decompress zlib data: the stream is truncated");
        }
    } while (returnCode != Z_STREAM_END);

    if (source->Available() != 0) {
        THROW_ERROR_EXCEPTION("Cannot decompress zlib data: unexpected bytes after the stream (source->Available() == 0)")
            << TErrorAttribute("size", static_cast<uint64_t>(source->Available()));
    }
    // Catches both directions: a stored 999 for a 1000-byte stream leaves room for all 1000 bytes,
    // and a stored 1001 ends one byte short.
    if (output->Size() != totalUncompressedSize) {
        THROW_ERROR_EXCEPTION("Cannot decompress zlib data: size mismatch (output->Size() == totalUncompressedSize)")
            << TErrorAttribute("expected_size", totalUncompressedSize)
            << TErrorAttribute("actual_size", static_cast<uint64_t>(output->Size()));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

/*
 * Compresses a chunked source into one bzip2 stream in a blob, and decompresses one or more such
 * streams laid end to end. Both directions repeat the same cycle: point the library at the next
 * input range, point it at the blob's unused capacity, run it, then extend the blob's size over
 * what was written and skip what was read. The order matters, because the library writes past the
 * blob's current size and only the later resize makes those bytes part of it.
 */
#include "bzip2.h"
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <bzlib.h>

#include <algorithm>
#include <cstdint>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr size_t MinBlobSize = 1024;
// The library counts bytes in 32 bits.
constexpr size_t MaxBzip2UInt = 0xFFFFFFFFULL;

// Offers at most 0xFFFFFFFF bytes at a time: a 5 GiB chunk goes in as 4294967295 bytes, then the
// remaining 1073741825 on later passes. The const_cast only suits the C interface; the library
// does not write to its input.
void PeekInputBytes(snappy::Source* source, bz_stream* stream)
{
    size_t length;
    const char* chunk = source->Peek(&length);
    stream->next_in = const_cast<char*>(chunk);
    stream->avail_in = static_cast<unsigned int>(std::min({length, source->Available(), MaxBzip2UInt}));
}

// Guarantees room for at least one byte. A full blob grows by half, 1024 to 1536 to 2304; the
// check on the minimum matters because a capacity of 0 or 1 would never grow this way.
void DirectOutputToBlobEnd(TBlob* blob, bz_stream* stream)
{
    if (blob->Size() == blob->Capacity()) {
        ZR_VERIFY(blob->Capacity() >= MinBlobSize);
        blob->Reserve(static_cast<size_t>(static_cast<double>(blob->Capacity()) * 1.5));
    }
    stream->next_out = blob->Begin() + blob->Size();
    stream->avail_out = static_cast<unsigned int>(std::min(blob->Capacity() - blob->Size(), MaxBzip2UInt));
}

// Joins the two 32-bit halves, widening before the shift: high 1 and low 5 give 4294967301.
uint64_t GetTotalOut(const bz_stream& stream)
{
    return (static_cast<uint64_t>(stream.total_out_hi32) << 32) | stream.total_out_lo32;
}

// The library's total counts from the start of its current stream, so `start` adds what earlier
// streams left in the blob: 1000 bytes before and a total of 300 make 1300. Storage is left
// uninitialized to keep the bytes already written there.
void ActualizeOutputBlobSize(TBlob* blob, bz_stream* stream, size_t start)
{
    size_t newSize = start + GetTotalOut(*stream);
    ZR_VERIFY(newSize >= blob->Size());
    blob->Resize(newSize, /*initializeStorage*/ false);
}

// Owns the compressor state for a scope. The library's state points back at Stream, so the object
// must stay where it was constructed.
class TCompressStream
{
public:
    explicit TCompressStream(int level)
    {
        int ret = BZ2_bzCompressInit(&Stream, level, 0, 0);
        ZR_VERIFY(ret == BZ_OK);
    }

    ~TCompressStream()
    {
        BZ2_bzCompressEnd(&Stream);
    }

    bz_stream Stream{};
};

class TDecompressStream
{
public:
    TDecompressStream()
    {
        int ret = BZ2_bzDecompressInit(&Stream, 0, 0);
        ZR_VERIFY(ret == BZ_OK);
    }

    ~TDecompressStream()
    {
        BZ2_bzDecompressEnd(&Stream);
    }

    bz_stream Stream{};
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

void Bzip2Compress(int level, snappy::Source* source, TBlob* output)
{
    ZR_VERIFY(source);
    ZR_VERIFY(output);
    ZR_VERIFY(1 <= level && level <= 9);

    TCompressStream compressor(level);
    auto* stream = &compressor.Stream;

    // A guess at the compressed size, with 1024 as the floor that DirectOutputToBlobEnd relies on:
    // 80000 input bytes reserve 10000.
    output->Reserve(std::max(MinBlobSize, source->Available() / 8));
    output->Resize(0);

    while (source->Available() > 0) {
        PeekInputBytes(source, stream);
        size_t fed = stream->avail_in;
        DirectOutputToBlobEnd(output, stream);
        int ret = BZ2_bzCompress(stream, BZ_RUN);
        ZR_VERIFY(ret == BZ_RUN_OK);
        ActualizeOutputBlobSize(output, stream, 0);
        source->Skip(fed - stream->avail_in);
    }

    int ret;
    // All input has been consumed by now, so this only drains output, growing the blob until the
    // stream ends. Empty input comes straight here and still yields a valid stream.
    do {
        DirectOutputToBlobEnd(output, stream);
        ret = BZ2_bzCompress(stream, BZ_FINISH);
        ZR_VERIFY(ret == BZ_FINISH_OK || ret == BZ_STREAM_END);
        ActualizeOutputBlobSize(output, stream, 0);
    } while (ret != BZ_STREAM_END);
}

void Bzip2Decompress(snappy::Source* source, TBlob* output)
{
    output->Reserve(std::max(MinBlobSize, source->Available()));
    output->Resize(0);

    // Each pass decodes one stream with a fresh decompressor, so bytes after a stream must form
    // another complete one. Empty input gives empty output.
    while (source->Available() > 0) {
        TDecompressStream decompressor;
        auto* stream = &decompressor.Stream;
        size_t start = output->Size();

        int ret;
        do {
            PeekInputBytes(source, stream);
            size_t fed = stream->avail_in;
            DirectOutputToBlobEnd(output, stream);
            // Kept to tell a stall from a pass that consumed no input but still wrote buffered
            // output.
            size_t space = stream->avail_out;
            ret = BZ2_bzDecompress(stream);
            if (ret != BZ_OK && ret != BZ_STREAM_END) {
                THROW_ERROR_EXCEPTION("Cannot decompress bzip2 data: the data is corrupt")
                    << TErrorAttribute("error", ret);
            }
            ActualizeOutputBlobSize(output, stream, start);
            size_t consumed = fed - stream->avail_in;
            source->Skip(consumed);
            // With no input left the library waits for more, returning BZ_OK: the stream
            // is truncated.
            if (ret == BZ_OK && consumed == 0 && stream->avail_out == space) {
                THROW_ERROR_EXCEPTION("Cannot decompress bzip2 data: the stream is truncated");
            }
        } while (ret != BZ_STREAM_END);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

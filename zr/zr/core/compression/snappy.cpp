/*
 * Wraps the snappy library for sources and blobs. Compression sizes the blob for the worst case,
 * writes into it directly and trims it. Decompression looks at the length through
 * TPreloadingSource, rejects one too large for the input, sizes the blob and lets the library
 * decode from the same wrapper. Both write from the start of the blob, so earlier contents are
 * lost, except that decompressing an empty source leaves it untouched.
 */
#include "snappy.h"
#include "stream.h"

#include <zr/zr/core/misc/error.h>

#include <snappy.h>

#include <algorithm>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

// A copy tag of three bytes yields at most 64 bytes; nothing in the format yields more
// per input byte.
constexpr uint64_t MaxSnappyExpansionRatio = 22;
// Added once per input: 7 compressed bytes may announce at most 7 * 22 + 64 = 218.
constexpr uint64_t SnappyExpansionSlack = 64;

} // namespace

////////////////////////////////////////////////////////////////////////////////

TPreloadingSource::TPreloadingSource(snappy::Source* source)
    : Source_(source)
    , Length_(std::min(MaxPreloadSize, source->Available()))
{
    // Length_ is capped by what the source holds, so a short source does not count as truncated
    // here.
    Read(Source_, Buffer_, Length_);
}

size_t TPreloadingSource::Available() const
{
    // The preloaded bytes have already left Source_, so the unread ones are added back.
    return Source_->Available() + Length_ - Position_;
}

const char* TPreloadingSource::Peek(size_t* length)
{
    if (Position_ < Length_) {
        *length = Length_ - Position_;
        return Buffer_ + Position_;
    }
    return Source_->Peek(length);
}

void TPreloadingSource::Skip(size_t n)
{
    size_t fromBuffer = std::min(n, Length_ - Position_);
    Position_ += fromBuffer;
    n -= fromBuffer;
    if (n > 0) {
        Source_->Skip(n);
    }
}

const char* TPreloadingSource::begin() const
{
    return Buffer_;
}

const char* TPreloadingSource::end() const
{
    return Buffer_ + Length_;
}

////////////////////////////////////////////////////////////////////////////////

uint32_t ParseSnappyLength(const char* begin, const char* end)
{
    // Seven bits per byte, lowest first: e0 a7 12 gives 96 + 39 * 128 + 18 * 16384 = 300000.
    uint32_t result = 0;
    for (int index = 0; index < 5; ++index) {
        if (begin + index >= end) {
            return 0;
        }
        auto byte = static_cast<uint8_t>(begin[index]);
        if (index == 4 && byte > 15) {
            // A fifth byte may carry only the top four bits and no continuation.
            return 0;
        }
        result |= static_cast<uint32_t>(byte & 0x7f) << (7 * index);
        if (byte < 0x80) {
            return result;
        }
    }
    return 0;
}

void SnappyCompress(snappy::Source* source, TBlob* output)
{
    if (source->Available() > MaxSnappyInputSize) {
        THROW_ERROR_EXCEPTION("Snappy cannot compress more than %v bytes at once", MaxSnappyInputSize)
            << TErrorAttribute("size", static_cast<uint64_t>(source->Available()));
    }
    output->Resize(snappy::MaxCompressedLength(source->Available()), /*initializeStorage*/ false);
    // This sink checks no bounds; the worst-case size above is what keeps its writes inside the
    // blob.
    snappy::UncheckedByteArraySink sink(output->Begin());
    size_t compressedSize = snappy::Compress(source, &sink);
    output->Resize(compressedSize);
}

void SnappyDecompress(snappy::Source* source, TBlob* output)
{
    if (source->Available() == 0) {
        return;
    }

    TPreloadingSource preloadingSource(source);
    // Parsing does not advance the source, so the library still sees the length bytes. A malformed
    // length comes back as 0, passes the check below and is refused by RawUncompress.
    uint32_t length = ParseSnappyLength(preloadingSource.begin(), preloadingSource.end());
    CheckDeclaredSize(
        "Cannot decompress snappy data: length exceeds what the input can hold",
        length,
        GetExpansionLimit(preloadingSource.Available(), MaxSnappyExpansionRatio, SnappyExpansionSlack));
    output->Resize(length, /*initializeStorage*/ false);
    if (!snappy::RawUncompress(&preloadingSource, output->Begin())) {
        THROW_ERROR_EXCEPTION("Cannot decompress snappy data: the data is corrupt")
            << TErrorAttribute("size", static_cast<uint64_t>(length));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

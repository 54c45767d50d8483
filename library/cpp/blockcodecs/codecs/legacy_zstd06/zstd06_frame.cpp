/*
 * Builds zstd 0.6 frames by hand and leaves decoding to libzstd. The compressor makes one forward
 * pass, holding back unmatched bytes as a pending raw stretch that is flushed when a long run
 * turns up or the input ends. All output goes through one bounded writer that remembers overflow,
 * so the emitting code does not test each write and the result is settled once at the end. The
 * decoder checks the magic and the frame's extent before it decodes. Failures in both directions
 * use zstd's size_t error range, so one error test serves both.
 */
#include "zstd06_frame.h"

#include <cstdint>
#include <cstring>

#include <zstd.h>
#include <zstd_errors.h>

namespace {
constexpr uint32_t Magic = 0xFD2FB526;
constexpr size_t BlockSizeMax = 128 * 1024;
constexpr unsigned WindowLogMin = 12;
constexpr unsigned WindowLogMax = 17; // one block
// Runs shorter than this are cheaper as part of a raw block than as a block of their
// own (3 + 3..5 bytes, and another 3 for the raw block after them).
constexpr size_t MinRun = 32;

enum EBlockType : uint8_t
{
    Compressed = 0,
    Raw = 1,
    End = 3,
};
constexpr uint8_t LiteralsRle = 3;

size_t Error(ZSTD_ErrorCode code)
{
    // Negated codes land at the very top of the size_t range, where ZSTD_isError looks for them
    // and no real size reaches.
    return size_t(0) - size_t(code);
}

// Appends to a bounded buffer; Fits() says whether everything written fitted.
class TWriter
{
public:
    TWriter(void* dst, size_t capacity)
        : Begin_(static_cast<uint8_t*>(dst))
        , Pos_(Begin_)
        , End_(Begin_ + capacity)
    {
    }

    bool Reserve(size_t n)
    {
        if (size_t(End_ - Pos_) < n) {
            // Overflow is sticky: after one write is dropped, later ones are dropped too even if
            // they would fit, so the buffer never holds a frame with a gap.
            Overflow_ = true;
        }
        return !Overflow_;
    }

    void Put(uint8_t b)
    {
        if (Reserve(1)) {
            *Pos_++ = b;
        }
    }

    void Put(const void* data, size_t n)
    {
        if (Reserve(n)) {
            memcpy(Pos_, data, n);
            Pos_ += n;
        }
    }

    void PutLE(uint64_t v, size_t width)
    {
        for (size_t i = 0; i < width; ++i) {
            Put(uint8_t(v >> (8 * i)));
        }
    }

    void PutBlockHeader(EBlockType type, size_t size)
    {
        // The size's top bits share the first byte with the type: a raw block of 131072 bytes
        // (0x20000) gives 0x42 0x00 0x00.
        Put(uint8_t((type << 6) | (size >> 16)));
        Put(uint8_t(size >> 8));
        Put(uint8_t(size));
    }

    bool Fits() const
    {
        return !Overflow_;
    }

    size_t Written() const
    {
        return Pos_ - Begin_;
    }

private:
    uint8_t* Begin_;
    uint8_t* Pos_;
    uint8_t* End_;
    bool Overflow_ = false;
};

void PutRawBlocks(TWriter& out, const uint8_t* p, size_t n)
{
    // An empty stretch writes nothing, so adjacent runs get no empty raw block between them.
    while (n) {
        const size_t size = n < BlockSizeMax ? n : BlockSizeMax;
        out.PutBlockHeader(Raw, size);
        out.Put(p, size);
        p += size;
        n -= size;
    }
}

// A compressed block: a literals section of `size` copies of `value` (run-length
// literals header of 1, 2 or 3 bytes by size), then a sequences section with no
// sequences.
void PutRunBlock(TWriter& out, uint8_t value, size_t size)
{
    const size_t headerSize = size < 32 ? 1 : size < 4096 ? 2
                                                          : 3;
    // The block size counts the literals header, the repeated byte and the sequence count, not the
    // bytes they expand to.
    out.PutBlockHeader(Compressed, headerSize + 2);
    switch (headerSize) {
        case 1:
            out.Put(uint8_t((LiteralsRle << 6) | size));
            break;
        case 2:
            // The size's upper 4 bits go here: 300 (0x12C) is written as 0xE1 0x2C.
            out.Put(uint8_t((LiteralsRle << 6) | (2 << 4) | (size >> 8)));
            out.Put(uint8_t(size));
            break;
        default:
            out.Put(uint8_t((LiteralsRle << 6) | (3 << 4) | (size >> 16)));
            out.Put(uint8_t(size >> 8));
            out.Put(uint8_t(size));
            break;
    }
    out.Put(value);
    out.Put(uint8_t(0)); // number of sequences
}

unsigned WindowLog(size_t srcSize)
{
    unsigned log = WindowLogMin;
    // 5000 bytes give 13, since 4096 is too small and 8192 is enough.
    while (log < WindowLogMax && (size_t(1) << log) < srcSize) {
        ++log;
    }
    return log;
}
}

size_t Legacy06_ZSTD_compressBound(size_t srcSize)
{
    // Raw storage adds 3 bytes per 128 KiB, far below the srcSize / 128 term; the constants cover
    // the frame's fixed fields.
    return 512 + srcSize + (srcSize >> 7) + 12;
}

size_t Legacy06_ZSTD_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int /*compressionLevel*/)
{
    TWriter out(dst, dstCapacity);
    const uint8_t* const in = static_cast<const uint8_t*>(src);

    out.PutLE(Magic, 4);
    // The 2-byte field stores the size less 256, so it reaches 65791; 300 gets id 2 and is stored
    // as 44.
    const unsigned fcsId = (srcSize > 0) + (srcSize >= 256) + (srcSize >= 65536 + 256);
    out.Put(uint8_t((fcsId << 6) | (WindowLog(srcSize) - WindowLogMin)));
    switch (fcsId) {
        case 1:
            out.Put(uint8_t(srcSize));
            break;
        case 2:
            out.PutLE(srcSize - 256, 2);
            break;
        case 3:
            out.PutLE(srcSize, 8);
            break;
    }

    // Raw stretches between runs of at least MinRun equal bytes.
    size_t rawStart = 0;
    size_t pos = 0;
    while (pos < srcSize && out.Fits()) {
        // The last byte has no successor to compare, so it falls through and counts as a run of 1.
        if (pos + 1 < srcSize && in[pos + 1] != in[pos]) {
            ++pos; // the common case: no run here
            continue;
        }
        size_t run = 1;
        // The byte repeated eight times, so whole words can be compared whatever the byte order.
        const uint64_t pattern = in[pos] * 0x0101010101010101ull;
        while (pos + run + 8 <= srcSize) {
            uint64_t word;
            memcpy(&word, in + pos + run, 8);
            if (word != pattern) {
                break;
            }
            run += 8;
        }
        while (pos + run < srcSize && in[pos + run] == in[pos]) {
            ++run;
        }
        if (run < MinRun) {
            // rawStart stays put, so the short run joins the pending raw stretch.
            pos += run;
            continue;
        }
        PutRawBlocks(out, in + rawStart, pos - rawStart);
        // Only the tail of a split run can be under 32 bytes: 131082 equal bytes give blocks of
        // 131072 and 10.
        for (size_t done = 0; done < run; done += BlockSizeMax) {
            PutRunBlock(out, in[pos], run - done < BlockSizeMax ? run - done : BlockSizeMax);
        }
        pos += run;
        rawStart = pos;
    }
    PutRawBlocks(out, in + rawStart, srcSize - rawStart);
    out.PutBlockHeader(End, 0);

    return out.Fits() ? out.Written() : Error(ZSTD_error_dstSize_tooSmall);
}

size_t Legacy06_ZSTD_decompress(void* dst, size_t dstCapacity, const void* src, size_t compressedSize)
{
    // Input under 4 bytes leaves this at 0, which fails the magic test below.
    uint32_t magic = 0;
    if (compressedSize >= 4) {
        memcpy(&magic, src, 4);
    }
    if (magic != Magic) {
        return Error(ZSTD_error_prefix_unknown);
    }
    const size_t frameSize = ZSTD_findFrameCompressedSize(src, compressedSize);
    if (ZSTD_isError(frameSize)) {
        return frameSize;
    }
    // ZSTD_decompress would carry on into further frames, so trailing bytes are refused here
    // first.
    if (frameSize != compressedSize) {
        return Error(ZSTD_error_srcSize_wrong);
    }
    return ZSTD_decompress(dst, dstCapacity, src, compressedSize);
}

unsigned Legacy06_ZSTD_isError(size_t code)
{
    return ZSTD_isError(code);
}

const char* Legacy06_ZSTD_getErrorName(size_t code)
{
    return ZSTD_getErrorName(code);
}

int Legacy06_ZSTD_maxCLevel()
{
    return 22;
}

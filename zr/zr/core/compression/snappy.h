#pragma once

// The Snappy codec's compressed form: the snappy library's raw format of the whole input
// (a varint length, then the body), nothing added. TPreloadingSource copies the first
// bytes of a source so that the length can be parsed even when it is split across input
// ranges. Stateless functions: calls may run at once on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

#include <cstddef>
#include <cstdint>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

// Serves up to five bytes copied out of the wrapped source (not owned) before the rest
// of it.
class TPreloadingSource
    : public snappy::Source
{
public:
    explicit TPreloadingSource(snappy::Source* source);

    size_t Available() const override;
    const char* Peek(size_t* length) override;
    void Skip(size_t n) override;

    // The preloaded bytes.
    const char* begin() const;
    const char* end() const;

private:
    static constexpr size_t MaxPreloadSize = 5;

    snappy::Source* const Source_;
    char Buffer_[MaxPreloadSize];
    const size_t Length_;
    size_t Position_ = 0;
};

// The uncompressed length a snappy varint in [begin, end) announces, read as the snappy
// library reads it; 0 when the bytes hold no complete, valid length.
uint32_t ParseSnappyLength(const char* begin, const char* end);

// The largest input the snappy library accepts at once.
inline constexpr uint64_t MaxSnappyInputSize = (1ULL << 31) - 1;

// Throws TErrorException for an input of more than MaxSnappyInputSize bytes.
void SnappyCompress(snappy::Source* source, TBlob* output);
void SnappyDecompress(snappy::Source* source, TBlob* output);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

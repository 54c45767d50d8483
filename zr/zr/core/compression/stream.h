#pragma once

// The byte-moving layer under the codecs: TVectorRefsSource reads a vector of shared
// ranges as one snappy::Source without copying, TDynamicByteArraySink appends to a
// TBlob, and Read/ReadPod take an exact number of bytes out of a source, throwing a
// TErrorException when the source holds fewer. Sources and sinks are used by one thread
// at a time; the functions keep no state.

#include <library/cpp/zr/memory/blob.h>
#include <library/cpp/zr/memory/ref.h>

#include <snappy-sinksource.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

// Borrows the vector: the caller keeps it alive and unchanged while the source is used.
class TVectorRefsSource
    : public snappy::Source
{
public:
    explicit TVectorRefsSource(const std::vector<TSharedRef>& refs);

    size_t Available() const override;
    const char* Peek(size_t* len) override;
    // A request beyond the end stops at the end.
    void Skip(size_t n) override;

private:
    const std::vector<TSharedRef>& Refs_;
    size_t Available_;
    size_t Index_ = 0;
    size_t Position_ = 0;

    void SkipCompletedRefs();
};

////////////////////////////////////////////////////////////////////////////////

// Appends everything written to the blob (not owned), which grows by its own rule.
class TDynamicByteArraySink
    : public snappy::Sink
{
public:
    explicit TDynamicByteArraySink(TBlob* output);

    void Append(const char* data, size_t size) override;

private:
    TBlob* const Output_;
};

////////////////////////////////////////////////////////////////////////////////

// Copies exactly `length` bytes out of the source and consumes them. A source holding
// fewer bytes means truncated input: throws TErrorException and reads nothing.
void Read(snappy::Source* source, char* buffer, size_t length);

// The raw bytes of a value, host byte order.
template <class T>
    requires std::is_trivially_copyable_v<T>
void ReadPod(snappy::Source* source, T& value)
{
    Read(source, reinterpret_cast<char*>(&value), sizeof(value));
}

// The raw bytes of a value at `offset` of the blob, which must already hold them.
template <class T>
    requires std::is_trivially_copyable_v<T>
void WritePod(TBlob* output, size_t offset, const T& value);

////////////////////////////////////////////////////////////////////////////////

// Throws the framework error "<what>" with attributes "size" and "limit" when a size
// declared by compressed input exceeds what the format can produce from that input.
void CheckDeclaredSize(const char* what, uint64_t declaredSize, uint64_t limit);

// `inputSize` * `maxRatio` + `slack`, saturating.
uint64_t GetExpansionLimit(uint64_t inputSize, uint64_t maxRatio, uint64_t slack);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

#define ZR_CORE_COMPRESSION_STREAM_INL_H_
#include "stream-inl.h"
#undef ZR_CORE_COMPRESSION_STREAM_INL_H_

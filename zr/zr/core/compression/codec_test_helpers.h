#pragma once

// Test-only helpers of the codec tests: ranges from strings and back, splitting a range
// into parts, and a source whose size is claimed but never read.

#include <library/cpp/zr/memory/ref.h>

#include <util/generic/string.h>

#include <snappy-sinksource.h>

#include <algorithm>
#include <vector>

namespace NZR::NCompression::NTesting {

inline TSharedRef MakeRef(TStringBuf data)
{
    return TSharedRef::FromString(TString(data));
}

inline TString ToString(const TSharedRef& ref)
{
    return TString(ref.Begin(), ref.Size());
}

// The range cut at the given offsets (clamped to the range and to the previous cut);
// empty parts included.
inline std::vector<TSharedRef> SplitAt(const TSharedRef& ref, std::vector<size_t> offsets)
{
    std::vector<TSharedRef> parts;
    size_t start = 0;
    for (auto offset : offsets) {
        offset = std::max(start, std::min(offset, ref.Size()));
        parts.push_back(ref.Slice(start, offset));
        start = offset;
    }
    parts.push_back(ref.Slice(start, ref.Size()));
    return parts;
}

// Pieces of `pieceSize` bytes (the last one shorter).
inline std::vector<TSharedRef> SplitEvery(const TSharedRef& ref, size_t pieceSize)
{
    std::vector<TSharedRef> parts;
    for (size_t start = 0; start < ref.Size(); start += pieceSize) {
        parts.push_back(ref.Slice(start, std::min(ref.Size(), start + pieceSize)));
    }
    return parts;
}

// Claims `size` bytes and hands out none: for checks that must refuse a size before
// reading.
class TClaimingSource
    : public snappy::Source
{
public:
    explicit TClaimingSource(size_t size)
        : Size_(size)
    { }

    size_t Available() const override
    {
        return Size_;
    }

    const char* Peek(size_t* length) override
    {
        ++PeekCount;
        *length = 0;
        return nullptr;
    }

    void Skip(size_t /*n*/) override
    { }

    int PeekCount = 0;

private:
    size_t Size_;
};

} // namespace NZR::NCompression::NTesting

#pragma once

// TBlobOutput: a zero-copy output stream that gathers everything written into one
// contiguous, growing TBlob and hands the bytes over as a TSharedRef without copying.
// The blob is counted by the ref-counted tracker under the cookie given at construction.
// Not synchronised: one writer at a time.

#include <library/cpp/zr/memory/blob.h>
#include <library/cpp/zr/memory/ref.h>

#include <util/stream/zerocopy_output.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

struct TBlobOutputTag
{ };

class TBlobOutput
    : public IZeroCopyOutput
{
public:
    explicit TBlobOutput(
        size_t capacity = 0,
        bool pageAligned = false,
        TRefCountedTypeCookie tagCookie = GetRefCountedTypeCookie<TBlobOutputTag>());

    // Grows the capacity to at least `capacity` rounded up to whole pages; never shrinks.
    void Reserve(size_t capacity);

    // All bytes written so far, without copying; the output starts empty again.
    TSharedRef Flush();

    const TBlob& GetBlob() const
    {
        return Blob_;
    }

    size_t size() const
    {
        return Blob_.Size();
    }

    const char* Begin() const
    {
        return Blob_.Begin();
    }

private:
    TBlob Blob_;

    void DoWrite(const void* buffer, size_t length) override;
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t length) override;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

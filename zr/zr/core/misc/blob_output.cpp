/*
 * Writes either copy bytes into the blob or lend out its spare room directly, and Flush moves the
 * blob into the returned reference. Lent room counts as written until the caller gives the unused
 * tail back through DoUndo.
 */
#include "blob_output.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr size_t MinBlockSize = 16;
constexpr double CapacityGrowthFactor = 1.5;

} // namespace

TBlobOutput::TBlobOutput(size_t capacity, bool pageAligned, TRefCountedTypeCookie tagCookie)
    : Blob_(tagCookie, 0, /*initializeStorage*/ true, pageAligned)
{
    Reserve(capacity);
}

void TBlobOutput::Reserve(size_t capacity)
{
    Blob_.Reserve(RoundUpToPage(capacity));
}

void TBlobOutput::DoWrite(const void* buffer, size_t length)
{
    Blob_.Append(buffer, length);
}

size_t TBlobOutput::DoNext(void** ptr)
{
    if (Blob_.Size() == Blob_.Capacity()) {
        // Growing by a factor would leave a capacity of 0 at 0, hence the fixed first step. From
        // 4096 the request is 6144, which Reserve rounds up to whole pages.
        if (Blob_.Capacity() >= MinBlockSize) {
            Reserve(static_cast<size_t>(static_cast<double>(Blob_.Capacity()) * CapacityGrowthFactor));
        } else {
            Reserve(MinBlockSize);
        }
    }
    auto previousSize = Blob_.Size();
    // The new bytes stay uninitialised because the caller is about to fill them.
    Blob_.Resize(Blob_.Capacity(), /*initializeStorage*/ false);
    *ptr = Blob_.Begin() + previousSize;
    return Blob_.Size() - previousSize;
}

void TBlobOutput::DoUndo(size_t len)
{
    ZR_VERIFY(len <= Blob_.Size());
    Blob_.Resize(Blob_.Size() - len);
}

TSharedRef TBlobOutput::Flush()
{
    return TSharedRef::FromBlob(std::move(Blob_));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

/*
 * Manages a growable byte buffer from NZRAlloc and keeps the ref-counted tracker's figures in step
 * with it. Append grows through Resize, and both Resize and Reserve reach Reallocate, which copies
 * the used bytes into a new block and frees the old one. Begin_ is null exactly when no buffer is
 * held, and Capacity_ is then 0; Allocate, Reallocate and Free branch on that.
 */
#include "blob.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zralloc/api/zralloc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace NZR {

namespace {

// Counts one instance per buffer and its capacity, not its used size. The null cookie turns
// reporting off.
void ReportAllocated(TRefCountedTypeCookie cookie, size_t capacity)
{
    if (cookie != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::AllocateTagInstance(cookie);
        TRefCountedTrackerFacade::AllocateSpace(cookie, capacity);
    }
}

void ReportFreed(TRefCountedTypeCookie cookie, size_t capacity)
{
    if (cookie != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::FreeTagInstance(cookie);
        TRefCountedTrackerFacade::FreeSpace(cookie, capacity);
    }
}

} // namespace

TBlob::TBlob(TRefCountedTypeCookie tagCookie, size_t size, bool initializeStorage, bool pageAligned)
    : PageAligned_(pageAligned)
    , TagCookie_(tagCookie)
{
    // Size 0 allocates nothing. Size 5 takes 16 bytes, of which only the first 5 are zeroed.
    if (size > 0) {
        Allocate(std::max(size, InitialBlobCapacity));
        Size_ = size;
        if (initializeStorage) {
            ::memset(Begin_, 0, Size_);
        }
    }
}

TBlob::TBlob(TRefCountedTypeCookie tagCookie, TRange<char> data, bool pageAligned)
    : PageAligned_(pageAligned)
    , TagCookie_(tagCookie)
{
    Append(data);
}

TBlob::TBlob(TBlob&& other) noexcept
    : Begin_(std::exchange(other.Begin_, nullptr))
    , Size_(std::exchange(other.Size_, 0))
    , Capacity_(std::exchange(other.Capacity_, 0))
    , PageAligned_(other.PageAligned_)
    , TagCookie_(other.TagCookie_)
{ }

TBlob& TBlob::operator=(TBlob&& other) noexcept
{
    // Without this check, moving a blob onto itself would free the very buffer it is about to take
    // over.
    if (this != &other) {
        Free();
        Begin_ = std::exchange(other.Begin_, nullptr);
        Size_ = std::exchange(other.Size_, 0);
        Capacity_ = std::exchange(other.Capacity_, 0);
        PageAligned_ = other.PageAligned_;
        TagCookie_ = other.TagCookie_;
    }
    return *this;
}

TBlob::~TBlob()
{
    Free();
}

void TBlob::Reserve(size_t newCapacity)
{
    if (newCapacity > Capacity_) {
        Reallocate(newCapacity);
    }
}

void TBlob::Resize(size_t newSize, bool initializeStorage)
{
    if (newSize <= Size_) {
        Size_ = newSize;
        return;
    }
    if (newSize > Capacity_) {
        // The first buffer has at least 16 bytes. After that growth is by half or to the requested
        // size, whichever is larger: from 16, a size of 17 gives 24 and a size of 100 gives 100.
        size_t newCapacity = Capacity_ == 0
            ? std::max(InitialBlobCapacity, newSize)
            : std::max(static_cast<size_t>(static_cast<double>(Capacity_) * 1.5), newSize);
        Reallocate(newCapacity);
    }
    // Needed even without a reallocation, since bytes past Size_ may be left from before a shrink.
    if (initializeStorage) {
        ::memset(Begin_ + Size_, 0, newSize - Size_);
    }
    Size_ = newSize;
}

void TBlob::Append(const void* data, size_t size)
{
    if (size == 0) {
        return;
    }
    if (Size_ + size > Capacity_) {
        // The bytes may come from this very blob, whose buffer the growth replaces.
        const char* source = static_cast<const char*>(data);
        bool fromSelf = Begin_ && source >= Begin_ && source < Begin_ + Capacity_;
        size_t sourceOffset = fromSelf ? static_cast<size_t>(source - Begin_) : 0;
        // Resize already raises Size_, so the copy below goes to Size_ - size.
        Resize(Size_ + size, /*initializeStorage*/ false);
        if (fromSelf) {
            // The old buffer is freed by now; the same bytes sit at the same offset in the new
            // one.
            source = Begin_ + sourceOffset;
        }
        ::memmove(Begin_ + Size_ - size, source, size);
    } else {
        ::memmove(Begin_ + Size_, data, size);
        Size_ += size;
    }
}

void TBlob::Append(TRange<char> data)
{
    Append(data.Begin(), data.Size());
}

void TBlob::Append(char ch)
{
    Append(&ch, 1);
}

void TBlob::Clear() noexcept
{
    Size_ = 0;
}

void TBlob::Reset() noexcept
{
    // Nothing is freed or reported here: whoever took the buffer now answers for both.
    Begin_ = nullptr;
    Size_ = 0;
    Capacity_ = 0;
}

void TBlob::Allocate(size_t newCapacity)
{
    // Overwriting a held buffer would leak it.
    ZR_VERIFY(!Begin_);
    Begin_ = static_cast<char*>(PageAligned_
            ? NZRAlloc::AllocatePageAligned(newCapacity)
            : NZRAlloc::Allocate(newCapacity));
    if (!Begin_) {
        throw std::bad_alloc();
    }
    Capacity_ = newCapacity;
    ReportAllocated(TagCookie_, newCapacity);
}

void TBlob::Reallocate(size_t newCapacity)
{
    if (!Begin_) {
        Allocate(newCapacity);
        return;
    }
    auto* newBegin = static_cast<char*>(PageAligned_
            ? NZRAlloc::AllocatePageAligned(newCapacity)
            : NZRAlloc::Allocate(newCapacity));
    // Thrown before any member changes, so the blob keeps its old buffer and contents.
    if (!newBegin) {
        throw std::bad_alloc();
    }
    ::memcpy(newBegin, Begin_, Size_);
    NZRAlloc::FreeNonNull(Begin_);
    // Still one instance, so only the space changes: growing from 16 to 24 adds 24 and gives back
    // 16.
    if (TagCookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::AllocateSpace(TagCookie_, newCapacity);
        TRefCountedTrackerFacade::FreeSpace(TagCookie_, Capacity_);
    }
    Begin_ = newBegin;
    Capacity_ = newCapacity;
}

void TBlob::Free()
{
    if (!Begin_) {
        return;
    }
    NZRAlloc::FreeNonNull(Begin_);
    // Reported before Capacity_ is cleared, so the tracker gets back the amount it was given.
    ReportFreed(TagCookie_, Capacity_);
    Begin_ = nullptr;
    Size_ = 0;
    Capacity_ = 0;
}

size_t GetPageSize()
{
    static const size_t PageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return PageSize;
}

size_t RoundUpToPage(size_t size)
{
    auto pageSize = GetPageSize();
    // With 4096-byte pages, 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0.
    return (size + pageSize - 1) / pageSize * pageSize;
}

} // namespace NZR

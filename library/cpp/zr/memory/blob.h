#pragma once

// TBlob: an owned growable byte buffer (geometric growth by 1.5 from 16 bytes), optionally
// page-aligned, whose bytes are reported to the ref-counted tracker under a tag type
// (TDefaultBlobTag unless given). Movable, not copyable; one thread at a time.
//
//   TBlob blob(GetRefCountedTypeCookie<TMyTag>());
//   blob.Append(TRef::FromStringBuf("abc"));

#include "range.h"
#include "ref_tracked.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace NZR {

// Tag types naming kinds of tracked memory.
struct TDefaultBlobTag
{ };

struct TDefaultSharedBlobTag
{ };

inline constexpr size_t InitialBlobCapacity = 16;

class TBlob
{
public:
    // An empty blob; `size` > 0 allocates max(size, 16) bytes and zeroes the first `size`
    // bytes when `initializeStorage` is set.
    explicit TBlob(
        TRefCountedTypeCookie tagCookie = GetRefCountedTypeCookie<TDefaultBlobTag>(),
        size_t size = 0,
        bool initializeStorage = true,
        bool pageAligned = false);

    template <class TTag>
        requires std::is_class_v<TTag>
    explicit TBlob(TTag /*tag*/, size_t size = 0, bool initializeStorage = true, bool pageAligned = false)
        : TBlob(GetRefCountedTypeCookie<TTag>(), size, initializeStorage, pageAligned)
    { }

    // An empty blob that then appends `data`.
    TBlob(TRefCountedTypeCookie tagCookie, TRange<char> data, bool pageAligned = false);

    template <class TTag>
        requires std::is_class_v<TTag>
    TBlob(TTag /*tag*/, TRange<char> data, bool pageAligned = false)
        : TBlob(GetRefCountedTypeCookie<TTag>(), data, pageAligned)
    { }

    TBlob(const TBlob&) = delete;
    TBlob& operator=(const TBlob&) = delete;

    TBlob(TBlob&& other) noexcept;
    TBlob& operator=(TBlob&& other) noexcept;

    ~TBlob();

    // Reallocates to exactly `newCapacity` when the capacity is smaller.
    void Reserve(size_t newCapacity);

    // Shrinking keeps the buffer and its bytes; growing zeroes the new bytes when asked.
    void Resize(size_t newSize, bool initializeStorage = true);

    void Append(const void* data, size_t size);
    void Append(TRange<char> data);
    void Append(char ch);

    // Size 0, the buffer kept.
    void Clear() noexcept;

    // Forgets the buffer without freeing it (after it was moved elsewhere).
    void Reset() noexcept;

    char* Begin() const noexcept
    {
        return Begin_;
    }

    char* End() const noexcept
    {
        return Begin_ + Size_;
    }

    size_t Size() const noexcept
    {
        return Size_;
    }

    size_t Capacity() const noexcept
    {
        return Capacity_;
    }

    bool IsEmpty() const noexcept
    {
        return Size_ == 0;
    }

    bool IsPageAligned() const noexcept
    {
        return PageAligned_;
    }

    TRefCountedTypeCookie GetTagCookie() const noexcept
    {
        return TagCookie_;
    }

    char& operator[](size_t index) const noexcept
    {
        return Begin_[index];
    }

private:
    char* Begin_ = nullptr;
    size_t Size_ = 0;
    size_t Capacity_ = 0;
    bool PageAligned_ = false;
    TRefCountedTypeCookie TagCookie_ = NullRefCountedTypeCookie;

    void Allocate(size_t newCapacity);
    void Reallocate(size_t newCapacity);
    void Free();
};

// The system page size, read once.
size_t GetPageSize();

// `size` rounded up to a multiple of the page size.
size_t RoundUpToPage(size_t size);

} // namespace NZR

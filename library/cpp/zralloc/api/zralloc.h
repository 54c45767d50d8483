#pragma once

// NZRAlloc: the framework's allocator interface. Size-classed allocation for ref-counted
// objects and buffers, memory tags and fiber ids. On this platform it maps onto the
// system allocator: memory tags and fiber ids are accepted and ignored (the current tag
// reads as NullMemoryTag), unless a test has installed memory-tag hooks. Thread-safe.

#include <util/system/compiler.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace NZRAlloc {

using TMemoryTag = uint32_t;
inline constexpr TMemoryTag NullMemoryTag = 0;

using TFiberId = uint64_t;

// The small size classes, by rank.
inline constexpr size_t SmallRankCount = 23;
inline constexpr uint16_t SmallRankToSize[SmallRankCount] = {
    0,
    16,
    32,
    48,
    64,
    96,
    128,
    192,
    256,
    384,
    512,
    768,
    1024,
    1536,
    2048,
    3072,
    4096,
    6144,
    8192,
    12288,
    16384,
    24576,
    32768,
};
inline constexpr size_t LargeAllocationSizeThreshold = 32768;

// The smallest rank whose size holds `size` bytes; `size` must not exceed 32768.
constexpr size_t SizeToSmallRank(size_t size) noexcept
{
    size_t rank = 0;
    while (SmallRankToSize[rank] < size) {
        ++rank;
    }
    return rank;
}

// Bytes the program's malloc really hands out for a request of `size` bytes (jemalloc's
// size classes where the program links it, the C library's chunk sizes otherwise); never
// less than `size`.
size_t GetAllocationSize(size_t size) noexcept;

namespace NDetail {

// The C library malloc's usable size for a request (what GetAllocationSize answers without
// jemalloc).
size_t GetCLibraryAllocationSize(size_t size) noexcept;

} // namespace NDetail

K_FORCE_INLINE void* Allocate(size_t size)
{
    return ::malloc(size);
}

void* AllocatePageAligned(size_t size);

K_FORCE_INLINE void* AllocateSmall(size_t rank)
{
    return ::malloc(SmallRankToSize[rank]);
}

template <size_t Size>
K_FORCE_INLINE void* AllocateConstSize()
{
    static_assert(Size <= LargeAllocationSizeThreshold, "not a small size");
    constexpr size_t Rank = SizeToSmallRank(Size);
    return AllocateSmall(Rank);
}

namespace NDetail {

[[noreturn]] void FreeNullPointer() noexcept;

template <size_t Size, size_t Alignment>
K_FORCE_INLINE void* AllocateConstSizeAligned()
{
    static_assert(Alignment <= 16, "unsupported alignment");
    return AllocateConstSize<Size>();
}

} // namespace NDetail

// A null pointer is a fatal failure.
K_FORCE_INLINE void FreeNonNull(void* ptr)
{
    if (K_UNLIKELY(!ptr)) {
        NDetail::FreeNullPointer();
    }
    ::free(ptr);
}

TMemoryTag GetCurrentMemoryTag() noexcept;
void SetCurrentMemoryTag(TMemoryTag tag) noexcept;
void SetCurrentFiberId(TFiberId id) noexcept;

// For tests: what GetCurrentMemoryTag and SetCurrentMemoryTag call instead of ignoring
// tags, so that a test sees who reads and sets the calling thread's tag (a test keeps
// the tag per thread itself). Both must be set.
struct TMemoryTagHooks
{
    TMemoryTag (*GetCurrentMemoryTag)() noexcept = nullptr;
    void (*SetCurrentMemoryTag)(TMemoryTag tag) noexcept = nullptr;
};

// Installs the hooks (null: tags are ignored again); they must outlive their use.
void SetMemoryTagHooks(const TMemoryTagHooks* hooks) noexcept;

// Sets the calling thread's memory tag for its lifetime and restores the previous one.
class TMemoryTagGuard
{
public:
    explicit TMemoryTagGuard(TMemoryTag tag) noexcept
        : PreviousTag_(GetCurrentMemoryTag())
    {
        SetCurrentMemoryTag(tag);
    }

    ~TMemoryTagGuard()
    {
        SetCurrentMemoryTag(PreviousTag_);
    }

    TMemoryTagGuard(const TMemoryTagGuard&) = delete;
    TMemoryTagGuard& operator=(const TMemoryTagGuard&) = delete;

private:
    const TMemoryTag PreviousTag_;
};

} // namespace NZRAlloc

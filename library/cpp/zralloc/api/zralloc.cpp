#include "zralloc.h"

#include <util/system/kassert.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

// jemalloc's size-class query, present when the program links jemalloc as its malloc.
extern "C" size_t nallocx(size_t size, int flags) __attribute__((weak));

namespace NZRAlloc {

size_t GetAllocationSize(size_t size) noexcept
{
    if (size == 0) {
        return 0;
    }
    return ::nallocx ? ::nallocx(size, 0) : NDetail::GetCLibraryAllocationSize(size);
}

void* AllocatePageAligned(size_t size)
{
    return ::valloc(size);
}

namespace NDetail {

size_t GetCLibraryAllocationSize(size_t size) noexcept
{
    // Chunks in steps of two words, at least four words, each with a one-word header
    // (the chunk's last word is the next chunk's header while this one is in use).
    constexpr size_t HeaderSize = sizeof(size_t);
    constexpr size_t AlignmentMask = 2 * sizeof(size_t) - 1;
    constexpr size_t MinChunkSize = 4 * sizeof(size_t);
    size_t chunk = std::max(MinChunkSize, (size + HeaderSize + AlignmentMask) & ~AlignmentMask);
    return chunk - HeaderSize;
}

void FreeNullPointer() noexcept
{
    void* ptr = nullptr;
    if (VqIsDebuggerPresent()) {
        __debugbreak();
    }
    K_ASSERT(ptr);
    ::abort();
}

} // namespace NDetail

namespace {

std::atomic<const TMemoryTagHooks*> MemoryTagHooks = nullptr;

} // namespace

TMemoryTag GetCurrentMemoryTag() noexcept
{
    if (const auto* hooks = MemoryTagHooks.load(std::memory_order_acquire)) {
        return hooks->GetCurrentMemoryTag();
    }
    return NullMemoryTag;
}

void SetCurrentMemoryTag(TMemoryTag tag) noexcept
{
    if (const auto* hooks = MemoryTagHooks.load(std::memory_order_acquire)) {
        hooks->SetCurrentMemoryTag(tag);
    }
}

void SetMemoryTagHooks(const TMemoryTagHooks* hooks) noexcept
{
    MemoryTagHooks.store(hooks, std::memory_order_release);
}

void SetCurrentFiberId(TFiberId /*id*/) noexcept
{
}

} // namespace NZRAlloc

#include "zralloc.h"

#include <util/system/kassert.h>

#include <jemalloc/jemalloc.h>

#include <cstdlib>

namespace NZRAlloc {

size_t GetAllocationSize(size_t size) noexcept
{
    return size == 0 ? 0 : ::nallocx(size, 0);
}

void* AllocatePageAligned(size_t size)
{
    return ::valloc(size);
}

namespace NDetail {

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

TMemoryTag GetCurrentMemoryTag() noexcept
{
    return NullMemoryTag;
}

void SetCurrentMemoryTag(TMemoryTag /*tag*/) noexcept
{
}

void SetCurrentFiberId(TFiberId /*id*/) noexcept
{
}

} // namespace NZRAlloc

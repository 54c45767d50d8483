#include "alloc.h"

#include <cstdlib>
#include <new>

void* k_allocate(size_t len)
{
    void* p = malloc(len);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

void k_deallocate(void* p) noexcept
{
    free(p);
}

void* k_reallocate(void* p, size_t len)
{
    if (!len) {
        free(p);
        return nullptr;
    }
    void* r = realloc(p, len);
    if (!r) {
        throw std::bad_alloc();
    }
    return r;
}

IAllocator::TBlock TDefaultAllocator::Allocate(size_t len)
{
    return TBlock{k_allocate(len), len};
}

void TDefaultAllocator::Release(const TBlock& block)
{
    k_deallocate(block.Data);
}

IAllocator* TDefaultAllocator::Instance() noexcept
{
    // Never destroyed: pools may release blocks during static destruction.
    alignas(TDefaultAllocator) static char storage[sizeof(TDefaultAllocator)];
    static TDefaultAllocator* instance = new (storage) TDefaultAllocator();
    return instance;
}

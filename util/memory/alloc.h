#pragma once

// Allocation primitives that turn a failed allocation into std::bad_alloc, and the
// abstract block allocator IAllocator with its default, malloc-based implementation.
// All functions are thread-safe.

#include <cstddef>

// malloc(len); a null result throws std::bad_alloc.
void* k_allocate(size_t len);

// free(p); null is allowed.
void k_deallocate(void* p) noexcept;

// len == 0: frees p and returns null. Otherwise realloc(p, len); a null result throws
// std::bad_alloc and the old block stays with the caller.
void* k_reallocate(void* p, size_t len);

class IAllocator
{
public:
    struct TBlock
    {
        void* Data;
        size_t Len;
    };

    virtual ~IAllocator() = default;

    virtual TBlock Allocate(size_t len) = 0;
    virtual void Release(const TBlock& block) = 0;
};

class TDefaultAllocator : public IAllocator
{
public:
    TBlock Allocate(size_t len) override;
    void Release(const TBlock& block) override;

    // The process-wide instance.
    static IAllocator* Instance() noexcept;
};

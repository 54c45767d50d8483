#pragma once

// Fixed-size block allocation for many small objects of one type.
//
//   TFixedSizeAllocator    blocks of one size and alignment carved from a TMemoryPool;
//                          released blocks go on a free list and are reused last-in-first-out.
//   TSmallObjAllocator<T>  a TFixedSizeAllocator for blocks that hold a T.
//   TObjectFromPool<T>     a base that makes `new (allocator) T(...)` and `delete t` use
//                          such an allocator; each object is preceded by a header naming it.
//
// Memory goes back to the system only when the allocator is destroyed. No locking: an
// allocator and its objects are used by one thread at a time.

#include <util/generic/intrlist.h>
#include <util/memory/alloc.h>
#include <util/memory/pool.h>

#include <algorithm>
#include <cstddef>
#include <new>

class TFixedSizeAllocator
{
    struct TFree : public TIntrusiveSListItem<TFree>
    {
        static constexpr size_t SizeOf() noexcept
        {
            return sizeof(TFree*);
        }
    };

public:
    using IGrowPolicy = TMemoryPool::IGrowPolicy;

    // Blocks of `len` bytes aligned to `align` (both at least the size of a free-list link).
    TFixedSizeAllocator(size_t len, IAllocator* alloc)
        : TFixedSizeAllocator(len, alignof(TFree), TMemoryPool::TExpGrow::Instance(), alloc)
    {
    }

    TFixedSizeAllocator(size_t len, size_t align, IGrowPolicy* grow, IAllocator* alloc)
        : Pool_(len, grow, alloc)
        , Align_(std::max(align, TFree::SizeOf()))
        , Size_(std::max(len, TFree::SizeOf()))
    {
    }

    TFixedSizeAllocator(const TFixedSizeAllocator&) = delete;
    TFixedSizeAllocator& operator=(const TFixedSizeAllocator&) = delete;

    void* Allocate()
    {
        if (K_UNLIKELY(Free_.Empty())) {
            return Pool_.Allocate(Size_, Align_);
        }
        return Free_.PopFront();
    }

    void Release(void* ptr) noexcept
    {
        Free_.PushFront(::new (ptr) TFree());
    }

    size_t Size() const noexcept
    {
        return Size_;
    }

private:
    TMemoryPool Pool_;
    const size_t Align_;
    const size_t Size_;
    TIntrusiveSList<TFree> Free_;
};

template <class T>
class TSmallObjAllocator
{
public:
    explicit TSmallObjAllocator(IAllocator* alloc = TDefaultAllocator::Instance())
        : Alloc_(sizeof(T), alignof(T), TMemoryPool::TExpGrow::Instance(), alloc)
    {
    }

    T* Allocate()
    {
        return static_cast<T*>(Alloc_.Allocate());
    }

    void Release(T* t) noexcept
    {
        Alloc_.Release(t);
    }

private:
    TFixedSizeAllocator Alloc_;
};

template <class T>
class TObjectFromPool
{
public:
    struct THeader;
    using TPool = TSmallObjAllocator<THeader>;

    struct THeader
    {
        TPool* Pool;
        // Storage for the object, right behind the header.
        alignas(T) char Obj[sizeof(T)];
    };

    void* operator new(size_t len, TPool* pool)
    {
        K_ASSERT(len <= sizeof(T));
        (void)len;
        THeader* ret = pool->Allocate();
        ret->Pool = pool;
        return ret->Obj;
    }

    void* operator new(size_t len, TPool& pool)
    {
        return operator new(len, &pool);
    }

    // Only placement into a pool allocates.
    void* operator new(size_t) = delete;

    void operator delete(void* ptr, size_t) noexcept
    {
        DoDelete(ptr);
    }

    // Called when a constructor throws.
    void operator delete(void* ptr, TPool*) noexcept
    {
        DoDelete(ptr);
    }

    void operator delete(void* ptr, TPool&) noexcept
    {
        DoDelete(ptr);
    }

private:
    static void DoDelete(void* ptr) noexcept
    {
        THeader* header = reinterpret_cast<THeader*>(static_cast<char*>(ptr) - offsetof(THeader, Obj));
        header->Pool->Release(header);
    }
};

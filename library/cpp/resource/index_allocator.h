#pragma once

// The allocator of the resource store's key index (registry.cpp). The index gets one node
// per key, all made before main on the start-up thread and freed together at exit; they
// come from blocks of 64 KiB instead of one heap allocation each, and the blocks go back
// when the last node does. Everything else the index allocates (its bucket arrays) comes
// from the heap. Not thread-safe: the store is only written on the start-up thread.

#include <cstddef>
#include <memory>
#include <new>

namespace NResource::NStoreIndex {

class TNodeBlocks
{
public:
    void* Allocate(size_t size)
    {
        size = (size + Alignment - 1) & ~(Alignment - 1);
        if (static_cast<size_t>(End_ - Next_) < size) {
            // A block begins with the address of the block before it.
            char* block = static_cast<char*>(::operator new(BlockSize));
            *reinterpret_cast<char**>(block) = Last_;
            Last_ = block;
            Next_ = block + Alignment;
            End_ = block + BlockSize;
        }
        void* result = Next_;
        Next_ += size;
        ++Live_;
        return result;
    }

    void Free() noexcept
    {
        if (--Live_ == 0) {
            while (Last_) {
                char* before = *reinterpret_cast<char**>(Last_);
                ::operator delete(Last_);
                Last_ = before;
            }
            Next_ = End_ = nullptr;
        }
    }

private:
    static constexpr size_t BlockSize = 64 << 10;
    static constexpr size_t Alignment = alignof(std::max_align_t);

    char* Last_ = nullptr;
    char* Next_ = nullptr;
    char* End_ = nullptr;
    size_t Live_ = 0;
};

// Zero-initialised, so usable by registrations that run before any constructor.
inline constinit TNodeBlocks IndexNodeBlocks;

template <class T>
struct TIndexAllocator
{
    using value_type = T;

    TIndexAllocator() noexcept = default;
    template <class U>
    TIndexAllocator(const TIndexAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n == 1 && sizeof(T) <= 64) {
            return static_cast<T*>(IndexNodeBlocks.Allocate(sizeof(T)));
        }
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1 && sizeof(T) <= 64) {
            IndexNodeBlocks.Free();
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    template <class U>
    bool operator==(const TIndexAllocator<U>&) const noexcept
    {
        return true;
    }
};

} // namespace NResource::NStoreIndex

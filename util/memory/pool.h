#pragma once

// TMemoryPool: an arena of chunks whose sizes double (with the default growth policy).
// Allocation bumps a pointer in the current chunk; nothing is freed one piece at a time:
// Clear() and the destructor give all chunks back. Addresses stay valid until then.
//
//   TMemoryPool pool(2048);
//   void* p = pool.Allocate(100);
//
// No locking: one thread at a time.

#include <util/generic/bitops.h>
#include <util/memory/alloc.h>
#include <util/system/kassert.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

class TMemoryPool
{
public:
    // The next chunk's data size from the previous one.
    class IGrowPolicy
    {
    public:
        virtual ~IGrowPolicy() = default;
        virtual size_t Next(size_t prev) const noexcept = 0;
    };

    // Doubles.
    class TExpGrow : public IGrowPolicy
    {
    public:
        size_t Next(size_t prev) const noexcept override
        {
            return prev * 2;
        }

        static IGrowPolicy* Instance() noexcept;
    };

    struct TOptions
    {
        // Each chunk's allocation is rounded up to a power of two.
        bool RoundChunkToPowerOfTwo = true;
    };

private:
    // The 32-byte header at the start of each chunk's block; the data follow it.
    class TChunk
    {
    public:
        // The empty chunk: no room.
        TChunk() noexcept
            : Cur_(nullptr)
            , Left_(0)
        {
        }

        explicit TChunk(size_t len) noexcept
            : Cur_(reinterpret_cast<char*>(this + 1))
            , Left_(len)
        {
            K_ASSERT((((size_t)Cur_) % 8) == 0);
        }

        // The aligned address of len bytes, or null when they do not fit.
        void* Allocate(size_t len, size_t align) noexcept
        {
            const size_t pad = AlignUp(reinterpret_cast<size_t>(Cur_), align) - reinterpret_cast<size_t>(Cur_);
            if (pad + len > Left_) {
                return nullptr;
            }
            char* ret = Cur_ + pad;
            Cur_ += pad + len;
            Left_ -= pad + len;
            return ret;
        }

        const char* Data() const noexcept
        {
            return reinterpret_cast<const char*>(this + 1);
        }

        // Bytes taken from the block, the header included.
        size_t Used() const noexcept
        {
            return Cur_ - reinterpret_cast<const char*>(this);
        }

        size_t Left() const noexcept
        {
            return Left_;
        }

        size_t DataSize() const noexcept
        {
            return Cur_ - Data();
        }

        // The whole block.
        size_t BlockLength() const noexcept
        {
            return (Cur_ + Left_) - reinterpret_cast<const char*>(this);
        }

        void ResetChunk() noexcept
        {
            const size_t total = DataSize() + Left();
            Cur_ = const_cast<char*>(Data());
            Left_ = total;
        }

        TChunk* Prev = nullptr;
        TChunk* Next = nullptr;

    private:
        char* Cur_;
        size_t Left_;
    };

    static_assert(sizeof(TChunk) == 32);

public:
    explicit TMemoryPool(size_t initial, IGrowPolicy* grow = TExpGrow::Instance(),
        IAllocator* alloc = TDefaultAllocator::Instance())
        : TMemoryPool(initial, grow, alloc, TOptions{})
    {
    }

    TMemoryPool(size_t initial, IGrowPolicy* grow, IAllocator* alloc, const TOptions& options)
        : Current_(&Empty_)
        , BlockSize_(initial)
        , GrowPolicy_(grow)
        , Alloc_(alloc)
        , Options_(options)
        , Origin_(initial)
        , MemoryAllocatedBeforeCurrent_(0)
        , MemoryWasteBeforeCurrent_(0)
    {
    }

    TMemoryPool(const TMemoryPool&) = delete;
    TMemoryPool& operator=(const TMemoryPool&) = delete;

    ~TMemoryPool()
    {
        Clear();
    }

    // len rounded up to 8, aligned to align.
    void* Allocate(size_t len, size_t align = 8)
    {
        return RawAllocate(AlignUp<size_t>(len, 8), align);
    }

    void* RawAllocate(size_t len, size_t align = 8)
    {
        K_ASSERT(align > 0);
        void* ret = Current_->Allocate(len, align);
        if (ret) {
            return ret;
        }
        AddChunk(len + align - 1);
        return Current_->Allocate(len, align);
    }

    template <class T>
    T* Allocate()
    {
        return static_cast<T*>(Allocate(sizeof(T), alignof(T)));
    }

    template <class T, class... Args>
    T* New(Args&&... args)
    {
        return new (Allocate<T>()) T(std::forward<Args>(args)...);
    }

    // A copy of len characters, zero-terminated.
    template <class TChar>
    TChar* Append(const TChar* str, size_t len)
    {
        TChar* ret = static_cast<TChar*>(Allocate((len + 1) * sizeof(TChar), alignof(TChar)));
        if (len) {
            std::memcpy(ret, str, len * sizeof(TChar));
        }
        ret[len] = TChar();
        return ret;
    }

    // Bytes left in the current chunk.
    size_t Available() const noexcept
    {
        return Current_->Left();
    }

    size_t MemoryAllocated() const noexcept
    {
        return MemoryAllocatedBeforeCurrent_ + (Current_ != &Empty_ ? Current_->Used() : 0);
    }

    size_t MemoryWaste() const noexcept
    {
        return MemoryWasteBeforeCurrent_ + (Current_ != &Empty_ ? Current_->Left() : 0);
    }

    void Clear() noexcept
    {
        DoClear(false);
    }

    // Returns every chunk; with keepFirstChunk the oldest stays, emptied, as the current one.
    void DoClear(bool keepFirstChunk) noexcept;

private:
    void AddChunk(size_t hint);

    TChunk Empty_;
    TChunk* Current_;
    size_t BlockSize_;
    IGrowPolicy* GrowPolicy_;
    IAllocator* Alloc_;
    TOptions Options_;
    TChunk* First_ = nullptr; // the chunk list, in allocation order
    TChunk* Last_ = nullptr;
    size_t Origin_;
    size_t MemoryAllocatedBeforeCurrent_;
    size_t MemoryWasteBeforeCurrent_;
};

// Placement of objects into a pool: new (pool) T(...).
inline void* operator new(size_t len, TMemoryPool& pool)
{
    return pool.Allocate(len);
}

inline void operator delete(void*, TMemoryPool&) noexcept
{
}

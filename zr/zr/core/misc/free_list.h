#pragma once

// TFreeList<TItem>: a lock-free stack of intrusively linked items (TItem derives from
// TFreeListItemBase<TItem>). Any number of threads may Put concurrently with threads
// that ExtractAll. The head {Pointer, PopCount} is swapped as one 128-bit unit; the
// counter grows with every extraction so that a head removed and put back compares
// different.
//
//   struct TItem : TFreeListItemBase<TItem> { int Value; };
//   list.Put(item);
//   for (auto* it = list.ExtractAll(); it; it = it->Next.load()) { ... }  // newest first

#include <library/cpp/zr/misc/assert.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not see the ordering of the locked instruction below.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class TItem>
struct TFreeListItemBase
{
    std::atomic<TItem*> Next = nullptr;
};

namespace NDetail {

// Compares the 16 bytes at `destination` with {expectedLow, expectedHigh} and, when
// equal, replaces them with {desiredLow, desiredHigh}. On failure the expected words
// receive the current contents. Sequentially consistent (a locked instruction).
inline bool CompareAndSwap128(
    void* destination,
    uint64_t& expectedLow,
    uint64_t& expectedHigh,
    uint64_t desiredLow,
    uint64_t desiredHigh) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(destination);
#endif
    bool swapped;
    asm volatile(
        "lock cmpxchg16b %1"
        : "=@ccz"(swapped), "+m"(*static_cast<volatile unsigned __int128*>(destination)),
        "+a"(expectedLow), "+d"(expectedHigh)
        : "b"(desiredLow), "c"(desiredHigh)
        : "memory");
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(destination);
#endif
    return swapped;
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class TItem>
class TFreeList
{
public:
    TFreeList() = default;
    TFreeList(const TFreeList&) = delete;
    TFreeList& operator=(const TFreeList&) = delete;

    ~TFreeList()
    {
        ZR_VERIFY(IsEmpty());
    }

    void Put(TItem* item) noexcept
    {
        Put(item, item);
    }

    // Pushes the pre-linked chain head..tail (linked through Next).
    void Put(TItem* head, TItem* tail) noexcept
    {
        auto pointer = Head_.Pointer.load(std::memory_order_relaxed);
        auto popCount = Head_.PopCount.load(std::memory_order_relaxed);
        while (true) {
            tail->Next.store(pointer, std::memory_order_release);
            if (CompareAndSwap(pointer, popCount, head, popCount)) {
                return;
            }
        }
    }

    // Detaches the whole chain, top item first; null when empty.
    TItem* ExtractAll() noexcept
    {
        auto pointer = Head_.Pointer.load(std::memory_order_relaxed);
        auto popCount = Head_.PopCount.load(std::memory_order_relaxed);
        while (pointer) {
            if (CompareAndSwap(pointer, popCount, nullptr, popCount + 1)) {
                return pointer;
            }
        }
        return nullptr;
    }

    bool IsEmpty() const noexcept
    {
        return Head_.Pointer.load() == nullptr;
    }

private:
    struct alignas(16) THead
    {
        std::atomic<TItem*> Pointer = nullptr;
        std::atomic<uint64_t> PopCount = 0;
    };

    static_assert(sizeof(std::atomic<TItem*>) == 8 && sizeof(std::atomic<uint64_t>) == 8);
    static_assert(sizeof(THead) == 16);

    THead Head_;

    // On failure `pointer` and `popCount` receive the current head.
    bool CompareAndSwap(TItem*& pointer, uint64_t& popCount, TItem* newPointer, uint64_t newPopCount) noexcept
    {
        auto low = reinterpret_cast<uint64_t>(pointer);
        auto high = popCount;
        bool swapped = NDetail::CompareAndSwap128(
            &Head_,
            low,
            high,
            reinterpret_cast<uint64_t>(newPointer),
            newPopCount);
        pointer = reinterpret_cast<TItem*>(low);
        popCount = high;
        return swapped;
    }
};

} // namespace NZR

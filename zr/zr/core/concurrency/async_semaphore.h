#pragma once

// TAsyncSemaphore: a counter of free slots that callers take without waiting (TryAcquire)
// and give back (Release). TAsyncSemaphoreGuard owns slots taken from one semaphore and
// gives them back when released, destroyed or moved into a callback that ends. The
// semaphore is thread-safe; a guard belongs to one owner at a time and is not locked.

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>

#include <cstdint>
#include <mutex>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TAsyncSemaphore
    : public TRefCounted
{
public:
    explicit TAsyncSemaphore(int64_t totalSlots);

    // Gives back `slots` taken earlier.
    virtual void Release(int64_t slots = 1);
    // Changes the number of slots; those already taken stay taken.
    virtual void SetTotal(int64_t totalSlots);
    // Takes `slots` when that many are free; answers at once.
    virtual bool TryAcquire(int64_t slots = 1);

    int64_t GetTotal() const;
    int64_t GetUsed() const;
    int64_t GetFree() const;

private:
    mutable std::mutex Lock_;
    int64_t TotalSlots_;
    int64_t FreeSlots_;
};

using TAsyncSemaphorePtr = TIntrusivePtr<TAsyncSemaphore>;

////////////////////////////////////////////////////////////////////////////////

class TAsyncSemaphoreGuard
{
public:
    TAsyncSemaphoreGuard() = default;
    // Adopts `slots` already taken from `semaphore`.
    TAsyncSemaphoreGuard(TAsyncSemaphorePtr semaphore, int64_t slots);
    TAsyncSemaphoreGuard(TAsyncSemaphoreGuard&& other) noexcept;
    ~TAsyncSemaphoreGuard();

    TAsyncSemaphoreGuard(const TAsyncSemaphoreGuard&) = delete;
    TAsyncSemaphoreGuard& operator=(const TAsyncSemaphoreGuard&) = delete;
    // Releases what this guard holds, then takes over `other`.
    TAsyncSemaphoreGuard& operator=(TAsyncSemaphoreGuard&& other);

    // A guard holding `slots` of `semaphore`, or an empty one when they are not free.
    static TAsyncSemaphoreGuard TryAcquire(TAsyncSemaphorePtr semaphore, int64_t slots = 1);

    void Release();
    int64_t GetSlots() const;

    explicit operator bool() const;

private:
    int64_t Slots_ = 0;
    TAsyncSemaphorePtr Semaphore_;

    void MoveFrom(TAsyncSemaphoreGuard&& other);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

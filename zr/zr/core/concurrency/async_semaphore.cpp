/*
 * Counts free slots under a mutex and wraps taken slots in a movable owner that returns them. Each
 * semaphore call after construction takes Lock_, so the total and free counts change together; the
 * used count is derived as total minus free. A guard is non-empty while Semaphore_ is set, and
 * releasing it or moving from it clears that pointer, so one acquisition is returned once.
 */
#include "async_semaphore.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TAsyncSemaphore::TAsyncSemaphore(int64_t totalSlots)
    : TotalSlots_(totalSlots)
    , FreeSlots_(totalSlots)
{ }

void TAsyncSemaphore::Release(int64_t slots)
{
    ZR_VERIFY(slots >= 0);
    std::lock_guard guard(Lock_);
    FreeSlots_ += slots;
    // Fails when more slots come back than are currently taken.
    ZR_VERIFY(FreeSlots_ <= TotalSlots_);
}

// Shifts the free count by the change in total, which leaves it negative when more slots are taken
// than now exist. With total 3 and 2 taken, SetTotal(1) turns free from 1 into -1; TryAcquire then
// fails until enough slots come back, and GetUsed still gives 1 - (-1) = 2.
void TAsyncSemaphore::SetTotal(int64_t totalSlots)
{
    ZR_VERIFY(totalSlots >= 0);
    std::lock_guard guard(Lock_);
    FreeSlots_ += totalSlots - TotalSlots_;
    TotalSlots_ = totalSlots;
}

bool TAsyncSemaphore::TryAcquire(int64_t slots)
{
    ZR_VERIFY(slots >= 0);
    std::lock_guard guard(Lock_);
    if (FreeSlots_ < slots) {
        return false;
    }
    FreeSlots_ -= slots;
    return true;
}

int64_t TAsyncSemaphore::GetTotal() const
{
    std::lock_guard guard(Lock_);
    return TotalSlots_;
}

int64_t TAsyncSemaphore::GetUsed() const
{
    std::lock_guard guard(Lock_);
    return TotalSlots_ - FreeSlots_;
}

int64_t TAsyncSemaphore::GetFree() const
{
    std::lock_guard guard(Lock_);
    return FreeSlots_;
}

////////////////////////////////////////////////////////////////////////////////

TAsyncSemaphoreGuard::TAsyncSemaphoreGuard(TAsyncSemaphorePtr semaphore, int64_t slots)
    : Slots_(slots)
    , Semaphore_(std::move(semaphore))
{ }

TAsyncSemaphoreGuard::TAsyncSemaphoreGuard(TAsyncSemaphoreGuard&& other) noexcept
{
    MoveFrom(std::move(other));
}

TAsyncSemaphoreGuard::~TAsyncSemaphoreGuard()
{
    Release();
}

TAsyncSemaphoreGuard& TAsyncSemaphoreGuard::operator=(TAsyncSemaphoreGuard&& other)
{
    // Without this check a self-move would release the slots and leave the guard empty.
    if (this != &other) {
        Release();
        MoveFrom(std::move(other));
    }
    return *this;
}

TAsyncSemaphoreGuard TAsyncSemaphoreGuard::TryAcquire(TAsyncSemaphorePtr semaphore, int64_t slots)
{
    if (semaphore->TryAcquire(slots)) {
        return TAsyncSemaphoreGuard(std::move(semaphore), slots);
    }
    return {};
}

void TAsyncSemaphoreGuard::Release()
{
    if (Semaphore_) {
        Semaphore_->Release(Slots_);
        Semaphore_.Reset();
        Slots_ = 0;
    }
}

int64_t TAsyncSemaphoreGuard::GetSlots() const
{
    return Slots_;
}

TAsyncSemaphoreGuard::operator bool() const
{
    return static_cast<bool>(Semaphore_);
}

void TAsyncSemaphoreGuard::MoveFrom(TAsyncSemaphoreGuard&& other)
{
    Semaphore_ = std::move(other.Semaphore_);
    Slots_ = other.Slots_;
    // Emptying the source keeps its destructor from returning the same slots again.
    other.Semaphore_.Reset();
    other.Slots_ = 0;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

#pragma once

// NThreading::TSpinLock: the framework's exclusive spin lock for short critical sections.
// It records its owner's sequential thread id, so re-acquiring it on the owning thread is
// a fatal error rather than a deadlock. Contended acquisitions back off through TSpinWait.
// Not recursive. Take it with TGuard (util/system/guard.h).

#include "spin_lock_base.h"

#include <library/cpp/zr/system/thread_id.h>

#include <atomic>
#include <cstdint>

namespace NZR::NThreading {

class TSpinLock
    : public TSpinLockBase
{
public:
    using TSpinLockBase::TSpinLockBase;

    TSpinLock(const TSpinLock&) = delete;
    TSpinLock& operator=(const TSpinLock&) = delete;

    void Acquire() noexcept
    {
        if (TryAcquire()) [[likely]] {
            return;
        }
        AcquireSlow();
    }

    // May fail spuriously.
    bool TryAcquire() noexcept
    {
        auto expected = UnlockedValue;
        return Value_.compare_exchange_weak(expected, GetSequentialThreadId(), std::memory_order_seq_cst);
    }

    // A relaxed check first; fatal when the caller already owns the lock.
    bool TryAndTryAcquire() noexcept;

    void Release() noexcept;

    bool IsLocked() const noexcept
    {
        return Value_.load() != UnlockedValue;
    }

private:
    static constexpr TSequentialThreadId UnlockedValue = InvalidSequentialThreadId;

    std::atomic<TSequentialThreadId> Value_ = UnlockedValue;

    void AcquireSlow() noexcept;
};

} // namespace NZR::NThreading

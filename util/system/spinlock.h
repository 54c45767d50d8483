#pragma once

// One-word locks that never block in the kernel.
//
//   TAdaptiveLock  spins with the TSpinWait back-off (pauses, one yield, growing sleeps);
//                  the library's own short critical sections use it.
//   TSpinLock      only spins with pause hints; the waiter keeps the processor.
//
// Neither is recursive and neither records an owner: any thread may release. Use with
// TGuard (util/system/guard.h). Safe for any number of threads.

#include <util/system/compiler.h>

#include <atomic>
#include <cstdint>

class TSpinLockBase
{
protected:
    constexpr TSpinLockBase() noexcept = default;

public:
    TSpinLockBase(const TSpinLockBase&) = delete;
    TSpinLockBase& operator=(const TSpinLockBase&) = delete;

    // True when this call took the lock.
    bool TryAcquire() noexcept
    {
        intptr_t expected = 0;
        return Val_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
    }

    bool IsLocked() const noexcept
    {
        return Val_.load(std::memory_order_seq_cst) != 0;
    }

protected:
    void ReleaseImpl() noexcept
    {
        Val_.store(0, std::memory_order_release);
    }

    // 0 = free, 1 = held.
    std::atomic<intptr_t> Val_{0};
};

class TSpinLock : public TSpinLockBase
{
public:
    constexpr TSpinLock() noexcept = default;

    void Acquire() noexcept
    {
        if (K_UNLIKELY(!TryAcquire())) {
            AcquireSlow();
        }
    }

    void Release() noexcept
    {
        ReleaseImpl();
    }

private:
    void AcquireSlow() noexcept;
};

class TAdaptiveLock : public TSpinLockBase
{
public:
    constexpr TAdaptiveLock() noexcept = default;

    void Acquire() noexcept
    {
        if (K_UNLIKELY(!TryAcquire())) {
            AcquireSlow();
        }
    }

    void Release() noexcept
    {
        ReleaseImpl();
    }

private:
    void AcquireSlow() noexcept;
};

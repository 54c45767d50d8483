/*
 * Implements an event as a flag guarded by a mutex and a condition variable, in a
 * reference-counted object that copies of the event share. A manual-reset event stays set once
 * signalled, while an auto-reset one is cleared by the waiter that returns.
 */
#include "event.h"

#include <util/system/condvar.h>
#include <util/system/mutex.h>

#include <atomic>

class TSystemEvent::TEvImpl : public TAtomicRefCount<TSystemEvent::TEvImpl>
{
public:
    explicit TEvImpl(ResetMode mode)
        : IsManual_(mode == ManualReset)
    {
    }

    void Signal() noexcept
    {
        // A set manual event is never cleared, so there is nobody left to wake.
        if (IsManual_ && IsSet_.load(std::memory_order_acquire)) {
            return;
        }
        {
            // Holding the lock keeps the flag from changing between a waiter's check and its
            // sleep, which would lose the wake-up.
            TGuard<TMutex> guard(Lock_);
            IsSet_.store(true, std::memory_order_release);
        }
        // Woken after the lock is released, so a waiter can take it at once.
        if (IsManual_) {
            Condition_.BroadCast();
        } else {
            Condition_.Signal();
        }
    }

    bool WaitD(TInstant deadline) noexcept
    {
        if (IsManual_ && IsSet_.load(std::memory_order_acquire)) {
            return true;
        }
        bool result = true;
        TGuard<TMutex> guard(Lock_);
        // Loops because another waiter may have consumed the signal first; the deadline is
        // absolute, so retries do not extend it.
        while (!IsSet_.load(std::memory_order_acquire)) {
            if (!Condition_.WaitD(Lock_, deadline)) {
                // A signal may arrive just as the wait times out; it still counts.
                result = IsSet_.load(std::memory_order_acquire);
                break;
            }
        }
        if (!IsManual_) {
            // The returning waiter consumes the signal, whatever its own result.
            IsSet_.store(false, std::memory_order_release);
        }
        return result;
    }

private:
    TCondVar Condition_;
    TMutex Lock_;
    std::atomic<bool> IsSet_{false};
    const bool IsManual_;
};

TSystemEvent::TSystemEvent(ResetMode mode)
    : EvImpl_(new TEvImpl(mode))
{
}

TSystemEvent::TSystemEvent(const TSystemEvent& other) noexcept = default;

TSystemEvent& TSystemEvent::operator=(const TSystemEvent& other) noexcept = default;

TSystemEvent::~TSystemEvent() = default;

void TSystemEvent::Signal() noexcept
{
    EvImpl_->Signal();
}

bool TSystemEvent::WaitD(TInstant deadline) noexcept
{
    return EvImpl_->WaitD(deadline);
}

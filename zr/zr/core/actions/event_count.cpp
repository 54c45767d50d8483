#include "event_count.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/system/compiler.h>

namespace NZR::NThreading {

////////////////////////////////////////////////////////////////////////////////

TEventCountBase::TCookie TEventCountBase::PrepareWait() const noexcept
{
    return TCookie(static_cast<uint32_t>(EpochAndWaiters_.load(std::memory_order_acquire) >> EpochShift));
}

void TEventCountBase::CancelWait() noexcept
{ }

bool TEventCountBase::Wait(TCookie cookie, TInstant deadline)
{
    // Registered as a waiter before the lock: from here on every notifier signals.
    EpochAndWaiters_.fetch_add(1, std::memory_order_acq_rel);

    bool result = true;
    TGuard<TMutex> guard(Mutex_);
    auto epoch = static_cast<uint32_t>(EpochAndWaiters_.load(std::memory_order_acquire) >> EpochShift);
    if (epoch == cookie.Epoch_) {
        result = ConditionVariable_.WaitD(Mutex_, deadline);
    }
    auto prev = EpochAndWaiters_.fetch_sub(1, std::memory_order_seq_cst);
    ZR_ASSERT((prev & WaiterMask) != 0);
    return result;
}

bool TEventCountBase::Wait(TCookie cookie, TDuration timeout)
{
    return Wait(cookie, timeout.ToDeadLine());
}

void TEventCountBase::NotifyOne()
{
    NotifyMany(1);
}

void TEventCountBase::NotifyAll()
{
    NotifyMany(2147483647);
}

void TEventCountBase::NotifyMany(int count)
{
    TGuard<TMutex> guard(Mutex_);
    auto prev = EpochAndWaiters_.fetch_add(EpochStep, std::memory_order_acq_rel);
    if ((prev & WaiterMask) != 0) {
        if (count == 1) {
            ConditionVariable_.Signal();
        } else {
            ConditionVariable_.BroadCast();
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

void TEvent::NotifyOne()
{
    Notifying_.fetch_add(1, std::memory_order_seq_cst);
    Signaled_.store(true, std::memory_order_release);
    EventCount_.NotifyOne();
    // The last touch of the event: a waiter may destroy it right after this.
    Notifying_.fetch_sub(1, std::memory_order_release);
}

void TEvent::NotifyAll()
{
    Notifying_.fetch_add(1, std::memory_order_seq_cst);
    Signaled_.store(true, std::memory_order_release);
    EventCount_.NotifyAll();
    Notifying_.fetch_sub(1, std::memory_order_release);
}

bool TEvent::Wait(TInstant deadline)
{
    bool signaled = EventCount_.Await([&] { return Signaled_.load(std::memory_order_acquire); }, deadline);
    if (signaled) {
        // The flag becomes visible while its notifier is still inside the event count
        // (holding its mutex). Callers commonly destroy the event as soon as Wait
        // returns, so wait for such notifiers to leave first. A notifier that comes
        // later still finds the event alive: only Wait's caller destroys it.
        while (Notifying_.load(std::memory_order_acquire) != 0) {
            SpinLockPause();
        }
    }
    return signaled;
}

bool TEvent::Wait(TDuration timeout)
{
    return Wait(timeout.ToDeadLine());
}

bool TEvent::Test() const noexcept
{
    return Signaled_.load(std::memory_order_acquire);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NThreading

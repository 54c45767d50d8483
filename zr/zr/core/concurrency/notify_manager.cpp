/*
 * Turns enqueues and fetches into event count signals, coordinated through atomics. Producers and
 * fetching threads both reach NotifyOne, which takes NotifyLock_ before signalling; a thread
 * passing through Wait releases it, which allows the next signal. MinEnqueuedAt_ carries the age
 * of waiting work between them, and the polling waiter checks it too.
 */
#include "notify_manager.h"
#include "private.h"

#include <library/cpp/zr/logging/logger.h>

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

// A wake-up that nobody consumed for this long is reported.
constexpr TDuration StuckThreshold = TDuration::Seconds(30);

} // namespace

////////////////////////////////////////////////////////////////////////////////

TNotifyManager::TNotifyManager(TIntrusivePtr<NThreading::TEventCount> eventCount)
    : EventCount_(std::move(eventCount))
{ }

TNotifyManager::~TNotifyManager() = default;

NThreading::TEventCount* TNotifyManager::GetEventCount() const
{
    return EventCount_.Get();
}

// Reads and clears in one atomic step, so an instant recorded concurrently is either returned or
// kept. The caller can hand the result back through NotifyAfterFetch.
TCpuInstant TNotifyManager::ResetMinEnqueuedAt()
{
    return MinEnqueuedAt_.exchange(NoInstant);
}

TCpuInstant TNotifyManager::GetMinEnqueuedAt() const
{
    return MinEnqueuedAt_.load();
}

void TNotifyManager::NotifyFromInvoke(TCpuInstant cpuInstant, bool force, int threadCount)
{
    if (force) {
        // The exchange succeeds only while nothing is recorded, so an earlier action's instant
        // survives later enqueues.
        auto expected = NoInstant;
        MinEnqueuedAt_.compare_exchange_strong(expected, cpuInstant);
    }

    auto minEnqueuedAt = MinEnqueuedAt_.load(std::memory_order_acquire);
    auto waitTime = CpuDurationToDuration(cpuInstant - minEnqueuedAt);
    int waiters = WaiterCount_.load();

    // With 1 of 4 threads idle, a wait of 64 us wakes nobody and 65 us does; with 4 of 4 idle the
    // age does not matter.
    bool decision = waiters == threadCount || waitTime > WaitLimit;
    ZR_LOG_TRACE(ConcurrencyLogger, "Notify from invoke (Waiters: %v, WaitTime: %v, MinEnqueuedAt: %v, Decision: %v)",
        waiters,
        waitTime,
        minEnqueuedAt,
        decision);
    if (decision) {
        NotifyOne(cpuInstant);
    }
}

void TNotifyManager::NotifyAfterFetch(TCpuInstant cpuInstant, TCpuInstant newMinEnqueuedAt)
{
    auto minEnqueuedAt = MinEnqueuedAt_.load();
    // A failed exchange reloads minEnqueuedAt, so the comparison is repeated against the current
    // value. With 100 recorded, 90 replaces it, while 120 leaves it and the wait is measured from
    // 100.
    while (newMinEnqueuedAt < minEnqueuedAt) {
        ZR_VERIFY(newMinEnqueuedAt != std::numeric_limits<TCpuInstant>::max());
        if (MinEnqueuedAt_.compare_exchange_weak(minEnqueuedAt, newMinEnqueuedAt)) {
            minEnqueuedAt = newMinEnqueuedAt;
            break;
        }
    }

    auto waitTime = CpuDurationToDuration(cpuInstant - minEnqueuedAt);
    if (waitTime > WaitLimit) {
        ZR_LOG_TRACE(ConcurrencyLogger, "Notify after fetch (Waiters: %v, WaitTime: %v, MinEnqueuedAt: %v)",
            WaiterCount_.load(),
            waitTime,
            minEnqueuedAt);
        NotifyOne(cpuInstant);
    }
}

void TNotifyManager::NotifyOne(TCpuInstant cpuInstant)
{
    // Whoever finds the lock taken sends nothing and relies on the signal already in flight.
    if (NotifyLock_.exchange(true)) {
        auto lockedInstant = LockedInstant_.load();
        auto waitTime = CpuDurationToDuration(cpuInstant - lockedInstant);
        if (waitTime > StuckThreshold) {
            ZR_LOG_WARNING(ConcurrencyLogger, "Action is probably stuck (MinEnqueuedAt: %v, LockedInstant: %v, WaitTime: %v, QueueSize: %v)",
                MinEnqueuedAt_.load(),
                lockedInstant,
                waitTime,
                GetQueueSize());
        }
        return;
    }

    LockedInstant_.store(cpuInstant);
    ZR_LOG_TRACE(ConcurrencyLogger, "Futex Wake (MinEnqueuedAt: %v)", MinEnqueuedAt_.load());
    EventCount_->NotifyOne();
}

bool TNotifyManager::UnlockNotifies()
{
    // Cleared before the release, so that a notifier taking the lock afterwards does not have its
    // own instant overwritten here.
    LockedInstant_.store(NoInstant);
    return NotifyLock_.exchange(false);
}

void TNotifyManager::Wait(NThreading::TEventCount::TCookie cookie, const std::function<bool()>& isStopping)
{
    if (UnlockNotifies()) {
        // A wake-up was issued and not consumed yet: take it instead of sleeping.
        EventCount_->CancelWait();
        return;
    }

    // One waiter gets the polling role; the others sleep without a deadline and depend on a
    // notification.
    if (PollingWaiterLock_.exchange(true)) {
        EventCount_->Wait(cookie, TInstant::Max());
    } else {
        while (true) {
            if (EventCount_->Wait(cookie, TInstant::Now() + PollingPeriod)) {
                break;
            }

            auto minEnqueuedAt = MinEnqueuedAt_.load();
            auto waitTime = CpuDurationToDuration(GetCpuInstant() - minEnqueuedAt);
            if (waitTime > WaitLimit) {
                ZR_LOG_DEBUG(ConcurrencyLogger, "Wake up by timeout (WaitTime: %v, MinEnqueuedAt: %v)",
                    waitTime,
                    minEnqueuedAt);
                break;
            }

            // The new cookie is taken before asking about the stop: a stop notified after the
            // question then ends the next wait at once, not a polling period later.
            cookie = EventCount_->PrepareWait();
            if (isStopping()) {
                EventCount_->CancelWait();
                break;
            }
        }
        PollingWaiterLock_.store(false);
    }

    // The thread is about to look for work, so a signal sent while it slept counts as consumed and
    // the next one may go out.
    UnlockNotifies();
}

// Signals the event count directly, without taking or checking NotifyLock_.
void TNotifyManager::CancelWait()
{
    EventCount_->CancelWait();
    if (!PollingWaiterLock_.load()) {
        // Nobody polls: wake a sleeper so it takes the polling role over.
        EventCount_->NotifyOne();
    }
}

// Wait does not touch this count, so the serving thread must pair each increment with a decrement.
// NotifyFromInvoke tests for equality with the thread count, which a missed call would upset.
void TNotifyManager::IncrementWaiters()
{
    ++WaiterCount_;
}

void TNotifyManager::DecrementWaiters()
{
    --WaiterCount_;
}

int TNotifyManager::GetWaiterCount() const
{
    return WaiterCount_.load();
}

bool TNotifyManager::IsNotifyLocked() const
{
    return NotifyLock_.load();
}

// Holds from the moment a waiter takes the polling role until it leaves its loop; the answer may
// be outdated once returned.
bool TNotifyManager::IsPollingWaiterLocked() const
{
    return PollingWaiterLock_.load();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

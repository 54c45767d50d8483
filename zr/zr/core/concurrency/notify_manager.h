#pragma once

// TNotifyManager: decides when a thread serving a shared multi-consumer queue is woken.
// A wake-up goes out only when every serving thread is idle or the oldest unfetched
// action has waited longer than WaitLimit; at most one wake-up is in flight, and one idle
// thread at a time polls with PollingPeriod so lagging actions are found anyway.
// Abstract: the queue owner supplies GetQueueSize and drives the calling protocol.
// Thread-safe: producers and serving threads call it concurrently; it takes no lock.

#include <zr/zr/core/actions/event_count.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>

#include <library/cpp/zr/cpu_clock/clock.h>

#include <util/datetime/base.h>

#include <atomic>
#include <functional>
#include <limits>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TNotifyManager
{
public:
    static constexpr TDuration WaitLimit = TDuration::MicroSeconds(64);
    static constexpr TDuration PollingPeriod = TDuration::MicroSeconds(10'000);
    // MinEnqueuedAt_ holds this when no enqueue instant is recorded.
    static constexpr TCpuInstant NoInstant = std::numeric_limits<TCpuInstant>::max();

    explicit TNotifyManager(TIntrusivePtr<NThreading::TEventCount> eventCount);
    ~TNotifyManager();

    NThreading::TEventCount* GetEventCount() const;

    TCpuInstant ResetMinEnqueuedAt();
    TCpuInstant GetMinEnqueuedAt() const;

    // Producer, right after enqueuing an action enqueued at `cpuInstant`.
    void NotifyFromInvoke(TCpuInstant cpuInstant, bool force, int threadCount);
    // Serving thread, leaving its fetch loop.
    void NotifyAfterFetch(TCpuInstant cpuInstant, TCpuInstant newMinEnqueuedAt);

    // Serving thread: sleeps with the cookie taken before its last fetch attempt.
    void Wait(NThreading::TEventCount::TCookie cookie, const std::function<bool()>& isStopping);
    void CancelWait();

    void IncrementWaiters();
    void DecrementWaiters();
    int GetWaiterCount() const;

    bool IsNotifyLocked() const;
    bool IsPollingWaiterLocked() const;

protected:
    virtual int GetQueueSize() const = 0;

private:
    std::atomic<int> WaiterCount_ = 0;
    const TIntrusivePtr<NThreading::TEventCount> EventCount_;
    std::atomic<bool> NotifyLock_ = false;
    std::atomic<TCpuInstant> LockedInstant_ = 0;
    std::atomic<bool> PollingWaiterLock_ = false;
    std::atomic<TCpuInstant> MinEnqueuedAt_ = NoInstant;

    void NotifyOne(TCpuInstant cpuInstant);
    bool UnlockNotifies();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

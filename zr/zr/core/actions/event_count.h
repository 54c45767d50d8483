#pragma once

// NThreading::TEventCount: lets a thread sleep until another thread reports a change,
// without lost wake-ups and without a lock around the waiter's own condition: take a
// cookie (PrepareWait), test the condition, then Wait(cookie) returns at once if any
// notification came after the cookie was taken.
// NThreading::TEvent: a one-shot event on top of it; once notified it stays signaled.
// All methods are thread-safe. No thread may be inside Wait when either is destroyed;
// an event may be destroyed as soon as a Wait that saw it signaled has returned, even
// while the notifier has not left NotifyOne/NotifyAll yet.

#include <library/cpp/zr/memory/ref_counted.h>

#include <util/datetime/base.h>
#include <util/system/condvar.h>
#include <util/system/mutex.h>

#include <atomic>
#include <cstdint>

namespace NZR::NThreading {

////////////////////////////////////////////////////////////////////////////////

// The event count itself; TEventCount below adds the reference counter so that owners
// that share one (a queue and its threads) hold it through New<TEventCount>(), while an
// event embeds this part directly.
class TEventCountBase
{
public:
    // The epoch seen by PrepareWait.
    class TCookie
    {
    public:
        explicit TCookie(uint32_t epoch) noexcept
            : Epoch_(epoch)
        { }

    private:
        friend class TEventCountBase;
        uint32_t Epoch_;
    };

    TEventCountBase() = default;
    TEventCountBase(const TEventCountBase&) = delete;
    TEventCountBase& operator=(const TEventCountBase&) = delete;

    TCookie PrepareWait() const noexcept;
    // Ends a prepared wait that will not be performed; PrepareWait keeps no state.
    void CancelWait() noexcept;
    // False only when the deadline passed while sleeping.
    bool Wait(TCookie cookie, TInstant deadline = TInstant::Max());
    bool Wait(TCookie cookie, TDuration timeout);

    void NotifyOne();
    void NotifyAll();
    // Advances the epoch; wakes one sleeper for count 1, every sleeper otherwise.
    void NotifyMany(int count);

    // True as soon as the condition holds, false when the deadline passes first.
    template <class TCondition>
    bool Await(TCondition&& condition, TInstant deadline = TInstant::Max());

private:
    friend class TEvent;

    static constexpr uint64_t WaiterMask = 0xFFFFFFFF;
    static constexpr int EpochShift = 32;
    static constexpr uint64_t EpochStep = uint64_t(1) << EpochShift;

    // High half: the epoch; low half: the threads inside Wait.
    std::atomic<uint64_t> EpochAndWaiters_ = 0;
    TCondVar ConditionVariable_;
    TMutex Mutex_;
};

class TEventCount
    : public TRefCounted
    , public TEventCountBase
{ };

////////////////////////////////////////////////////////////////////////////////

class TEvent
{
public:
    void NotifyOne();
    void NotifyAll();
    // True when the event is (or becomes) signaled by the deadline.
    bool Wait(TInstant deadline = TInstant::Max());
    bool Wait(TDuration timeout);
    bool Test() const noexcept;

private:
    std::atomic<bool> Signaled_ = false;
    // Notifiers still inside NotifyOne/NotifyAll; see Wait.
    std::atomic<int> Notifying_ = 0;
    TEventCountBase EventCount_;
};

////////////////////////////////////////////////////////////////////////////////

template <class TCondition>
bool TEventCountBase::Await(TCondition&& condition, TInstant deadline)
{
    if (condition()) {
        return true;
    }
    bool result = false;
    for (;;) {
        auto cookie = PrepareWait();
        if (condition()) {
            CancelWait();
            result = true;
            break;
        }
        if (!Wait(cookie, deadline)) {
            break;
        }
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NThreading

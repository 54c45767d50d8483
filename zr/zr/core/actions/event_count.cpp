#include "event_count.h"

#include <chrono>

namespace NZR::NThreading {

namespace {

template <class TPredicate>
bool WaitUntil(std::condition_variable& conditionVariable, std::unique_lock<std::mutex>& guard, TInstant deadline, TPredicate predicate)
{
    if (deadline == TInstant::Max()) {
        conditionVariable.wait(guard, predicate);
        return true;
    }
    auto systemDeadline = std::chrono::system_clock::time_point(std::chrono::microseconds(deadline.MicroSeconds()));
    return conditionVariable.wait_until(guard, systemDeadline, predicate);
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

void TEvent::NotifyAll()
{
    // Notify under the lock: a waiter that sees the flag may destroy the event as soon
    // as it can take the lock, so the event must not be touched after unlocking.
    std::lock_guard guard(Mutex_);
    Set_ = true;
    ConditionVariable_.notify_all();
}

bool TEvent::Test() const
{
    std::lock_guard guard(Mutex_);
    return Set_;
}

bool TEvent::Wait(TInstant deadline)
{
    std::unique_lock guard(Mutex_);
    return WaitUntil(ConditionVariable_, guard, deadline, [&] { return Set_; });
}

////////////////////////////////////////////////////////////////////////////////

void TEventCount::NotifyOne()
{
    {
        std::lock_guard guard(Mutex_);
        ++Epoch_;
    }
    ConditionVariable_.notify_one();
}

void TEventCount::NotifyAll()
{
    {
        std::lock_guard guard(Mutex_);
        ++Epoch_;
    }
    ConditionVariable_.notify_all();
}

TEventCount::TCookie TEventCount::PrepareWait()
{
    std::lock_guard guard(Mutex_);
    return Epoch_;
}

void TEventCount::CancelWait()
{ }

bool TEventCount::Wait(TCookie cookie, TInstant deadline)
{
    std::unique_lock guard(Mutex_);
    return WaitUntil(ConditionVariable_, guard, deadline, [&] { return Epoch_ != cookie; });
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NThreading

#pragma once

// NThreading::TEvent: a one-shot event threads wait on until it is set (or a deadline).
// NThreading::TEventCount: the event count on which queue threads sleep: a waiter takes
// a key with PrepareWait, re-checks its condition, then Wait(key) returns at once if any
// notification came after the key was taken. All methods are thread-safe.

#include <library/cpp/zr/memory/ref_counted.h>

#include <util/datetime/base.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace NZR::NThreading {

////////////////////////////////////////////////////////////////////////////////

class TEvent
{
public:
    void NotifyAll();
    bool Test() const;
    // True when the event is set by the deadline.
    bool Wait(TInstant deadline = TInstant::Max());

private:
    mutable std::mutex Mutex_;
    std::condition_variable ConditionVariable_;
    bool Set_ = false;
};

////////////////////////////////////////////////////////////////////////////////

class TEventCount
    : public TRefCounted
{
public:
    using TCookie = uint64_t;

    void NotifyOne();
    void NotifyAll();

    TCookie PrepareWait();
    void CancelWait();
    // False when the deadline passed before a notification newer than the cookie.
    bool Wait(TCookie cookie, TInstant deadline = TInstant::Max());

private:
    std::mutex Mutex_;
    std::condition_variable ConditionVariable_;
    uint64_t Epoch_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NThreading

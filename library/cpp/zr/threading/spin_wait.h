#pragma once

// TSpinWait: the back-off of one contended acquisition of a framework spin lock. The
// first 1000 Wait() calls return at once (pure spinning); then each 1000th call sleeps
// for a randomised delay that grows from 128 us to about 4 ms. When the slow path was
// entered, the destructor reports its duration to the slow-path hooks. One object per
// acquisition, on the waiting thread.

#include "spin_lock_base.h"

#include <library/cpp/zr/cpu_clock/clock.h>

#include <util/datetime/base.h>

#include <cstdint>

namespace NZR::NThreading {

enum class ESpinLockActivityKind
{
    Reader = 0,
    Writer = 1,
    Exclusive = 2,
};

// Receives (slow-path duration in CPU ticks, the lock's location, the activity kind).
using TSpinWaitSlowPathHook = void (*)(TCpuDuration cpuDelay, const ::TSourceLocation& location, ESpinLockActivityKind activityKind);

inline constexpr int MaxSpinWaitSlowPathHooks = 8;

// Installs a hook into the first free slot; false when all eight are taken.
bool RegisterSpinWaitSlowPathHook(TSpinWaitSlowPathHook hook) noexcept;

// Calls every installed hook, in slot order.
void InvokeSpinWaitSlowPathHooks(TCpuDuration cpuDelay, const ::TSourceLocation& location, ESpinLockActivityKind activityKind);

// The randomised sleep before retry number `iteration` of a slow path: in [base, 2 * base)
// microseconds, base = 128 << (min(iteration, 32) / 8).
TDuration SuggestSleepDelay(int iteration) noexcept;

class TSpinWait
{
public:
    TSpinWait(const ::TSourceLocation& location, ESpinLockActivityKind activityKind) noexcept
        : Location_(location)
        , ActivityKind_(activityKind)
    {
    }

    TSpinWait(const TSpinWait&) = delete;
    TSpinWait& operator=(const TSpinWait&) = delete;

    ~TSpinWait();

    void Wait();

private:
    const ::TSourceLocation& Location_;
    const ESpinLockActivityKind ActivityKind_;
    int SpinIteration_ = 0;
    int SleepIteration_ = 0;
    TCpuInstant SlowPathStartInstant_ = -1;
};

} // namespace NZR::NThreading

#pragma once

// NProfiling::TWallTimer: measures elapsed wall time on the processor's tick counter
// (one counter read to start or to read, no system call) and converts to microseconds
// only when asked. A plain value; a timer shared between threads needs outside
// synchronisation.
//
//   NProfiling::TWallTimer timer;            // started
//   ...
//   TDuration elapsed = timer.GetElapsedTime();

#include <library/cpp/zr/cpu_clock/clock.h>

#include <util/datetime/base.h>

namespace NZR::NProfiling {

////////////////////////////////////////////////////////////////////////////////

class TWallTimer
{
public:
    explicit TWallTimer(bool start = true) noexcept
    {
        if (start) {
            Start();
        }
    }

    // Starts, or restarts the current run from now.
    void Start() noexcept
    {
        StartInstant_ = GetCpuInstant();
        Running_ = true;
    }

    // Ticks of the current run; 0 when not running or when the counter reads lower
    // than at the start.
    TCpuDuration GetCurrentDuration() const noexcept
    {
        if (!Running_) {
            return 0;
        }
        auto duration = GetCpuInstant() - StartInstant_;
        return duration < 0 ? 0 : duration;
    }

    TCpuDuration GetElapsedCpuTime() const noexcept
    {
        return Accumulated_ + GetCurrentDuration();
    }

    TDuration GetElapsedTime() const
    {
        return CpuDurationToDuration(GetElapsedCpuTime());
    }

private:
    TCpuInstant StartInstant_ = 0;
    // Ticks of earlier runs.
    TCpuDuration Accumulated_ = 0;
    bool Running_ = false;
};

} // namespace NZR::NProfiling

#pragma once

// The CPU clock: the processor's time-stamp counter (a CPU instant, in ticks) and its
// conversion to wall time. The tick rate is measured once per process against
// clock_gettime; each thread keeps its own calibration point (counter, wall time),
// refreshed at most every 10^9 ticks. Thread-safe; the calibration state is per thread.

#include <util/datetime/base.h>

#include <cstdint>

#include <x86intrin.h>

namespace NZR {

// Ticks of the time-stamp counter.
using TCpuInstant = int64_t;
using TCpuDuration = int64_t;

inline TCpuInstant GetCpuInstant() noexcept
{
    return static_cast<TCpuInstant>(__rdtsc());
}

// Ticks per microsecond and its inverse, measured on first use.
double GetMicrosecondsToTicks();
double GetTicksToMicroseconds();

// A negative tick count gives a zero duration; the product is truncated.
TDuration CpuDurationToDuration(TCpuDuration cpuDuration, double ticksToMicroseconds);
TDuration CpuDurationToDuration(TCpuDuration cpuDuration);

TCpuDuration DurationToCpuDuration(TDuration duration, double microsecondsToTicks);
TCpuDuration DurationToCpuDuration(TDuration duration);

struct TCalibrationState
{
    TCpuInstant CpuInstant = 0;
    TInstant Instant;
};

// Refreshes (when the point is more than 10^9 ticks older than `cpuInstant`) and returns
// the calling thread's calibration point.
TCalibrationState GetCalibrationState(TCpuInstant cpuInstant);
TCalibrationState GetCalibrationState();

// The current wall time, from the counter. A counter behind the thread's calibration point
// (the thread moved to a processor whose counter lags) reads as the calibration point's wall
// time and recalibrates the thread there.
TInstant GetInstant();

// Replaces the calling thread's calibration point (tests).
void SetCalibrationState(const TCalibrationState& state);

// The wall time of an earlier or later counter value.
TInstant CpuInstantToInstant(TCpuInstant cpuInstant);

} // namespace NZR

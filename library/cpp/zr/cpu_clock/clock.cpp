/*
 * Turns time-stamp counter readings into wall time by simple linear arithmetic. The tick rate is
 * measured against the monotonic clock when first asked for and kept in a function-local static,
 * so threads share one pair of factors. Each thread has its own calibration point, and an instant
 * is that point's wall time plus or minus the converted tick distance from it. Refreshing the
 * point bounds how far an error in the measured rate can build up.
 */
#include "clock.h"

#include <util/system/compiler.h>

#include <algorithm>
#include <cmath>

#include <time.h>

namespace NZR {

namespace {

int64_t MonotonicNanoseconds() noexcept
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One reading of (clock, counter) whose clock reads around the counter read lie close
// together, so that a preemption between them does not skew the pair.
void ReadPair(int64_t* nanoseconds, int64_t* ticks) noexcept
{
    // Makes at most 101 attempts; the last pair is taken however wide its window, so the loop ends
    // even on a busy machine. With clock reads of 1000 and 1400 the counter is paired with 1200,
    // the midpoint.
    for (int attempt = 0;; ++attempt) {
        int64_t before = MonotonicNanoseconds();
        int64_t counter = GetCpuInstant();
        int64_t after = MonotonicNanoseconds();
        if (after - before < 2000 || attempt >= 100) {
            *nanoseconds = before + (after - before) / 2;
            *ticks = counter;
            return;
        }
    }
}

// Ticks per microsecond: the median of five 4 ms measurements against clock_gettime.
double MeasureTicksPerMicrosecond() noexcept
{
    constexpr int Rounds = 5;
    double estimates[Rounds];
    for (double& estimate : estimates) {
        for (;;) {
            int64_t startNs, startTicks;
            ReadPair(&startNs, &startTicks);
            struct timespec pause
            {
                0, 4000000
            };
            // A signal interrupts nanosleep, which then writes the remaining time into pause, so
            // the loop sleeps only the rest.
            while (::nanosleep(&pause, &pause) != 0) {
            }
            int64_t endNs, endTicks;
            ReadPair(&endNs, &endTicks);
            // Both differences must be positive, or the rate would be zero, negative or a division
            // by zero; otherwise the round is repeated. For example, 12000000 ticks in 4000000 ns
            // give 3000 ticks per microsecond.
            if (endNs > startNs && endTicks > startTicks) {
                estimate = static_cast<double>(endTicks - startTicks) * 1000.0 / static_cast<double>(endNs - startNs);
                break;
            }
        }
    }
    // After sorting, the middle element ignores up to two outliers on either side.
    std::sort(estimates, estimates + Rounds);
    return estimates[Rounds / 2];
}

struct TConversionFactors
{
    // Must stay declared before TicksToMicroseconds, whose initializer reads it: members are
    // initialized in declaration order.
    double MicrosecondsToTicks;
    double TicksToMicroseconds;

    TConversionFactors() noexcept
        : MicrosecondsToTicks(MeasureTicksPerMicrosecond())
        , TicksToMicroseconds(1.0 / MicrosecondsToTicks)
    {
    }
};

const TConversionFactors& GetConversionFactors()
{
    // Initialized once even under concurrent first calls. The caller that triggers it sleeps for
    // at least 20 ms, and others arriving meanwhile wait.
    static const TConversionFactors Factors;
    return Factors;
}

constexpr TCpuDuration CalibrationInterval = 1000000000;

thread_local TCalibrationState CalibrationState;

} // namespace

double GetMicrosecondsToTicks()
{
    return GetConversionFactors().MicrosecondsToTicks;
}

double GetTicksToMicroseconds()
{
    return GetConversionFactors().TicksToMicroseconds;
}

TDuration CpuDurationToDuration(TCpuDuration cpuDuration, double ticksToMicroseconds)
{
    if (cpuDuration < 0) {
        return TDuration::Zero();
    }
    return TDuration::MicroSeconds(static_cast<uint64_t>(static_cast<double>(cpuDuration) * ticksToMicroseconds));
}

TDuration CpuDurationToDuration(TCpuDuration cpuDuration)
{
    return CpuDurationToDuration(cpuDuration, GetTicksToMicroseconds());
}

TCpuDuration DurationToCpuDuration(TDuration duration, double microsecondsToTicks)
{
    return static_cast<TCpuDuration>(static_cast<double>(duration.MicroSeconds()) * microsecondsToTicks);
}

TCpuDuration DurationToCpuDuration(TDuration duration)
{
    return DurationToCpuDuration(duration, GetMicrosecondsToTicks());
}

TCalibrationState GetCalibrationState(TCpuInstant cpuInstant)
{
    // A reference, so the refresh below updates the thread's own point; the caller gets a copy.
    auto& state = CalibrationState;
    if (state.CpuInstant + CalibrationInterval < cpuInstant) {
        state.CpuInstant = cpuInstant;
        state.Instant = TInstant::Now();
    }
    return state;
}

TCalibrationState GetCalibrationState()
{
    return GetCalibrationState(GetCpuInstant());
}

TInstant GetInstant()
{
    // One reading serves both the refresh check and the subtraction, so right after a refresh the
    // distance is zero.
    auto cpuInstant = GetCpuInstant();
    auto state = GetCalibrationState(cpuInstant);
    if (K_UNLIKELY(cpuInstant < state.CpuInstant)) {
        // The counters of two processors need not agree to the tick: a thread that
        // calibrated on one and now reads another can find the counter a little behind
        // its calibration point. No time has passed then; start again from here.
        CalibrationState = {cpuInstant, TInstant::Now()};
        return state.Instant;
    }
    return state.Instant + CpuDurationToDuration(cpuInstant - state.CpuInstant);
}

void SetCalibrationState(const TCalibrationState& state)
{
    CalibrationState = state;
}

TInstant CpuInstantToInstant(TCpuInstant cpuInstant)
{
    // Calibrates by the current counter, not by the argument: a far future argument would
    // otherwise be paired with the present wall time.
    auto state = GetCalibrationState();
    // The distance is taken as a positive number in either direction, because a negative one would
    // convert to zero.
    if (cpuInstant < state.CpuInstant) {
        return state.Instant - CpuDurationToDuration(state.CpuInstant - cpuInstant);
    }
    return state.Instant + CpuDurationToDuration(cpuInstant - state.CpuInstant);
}

} // namespace NZR

/*
 * Refills lazily, without a timer: each request first reads the tick source, resets the budget to
 * full if the current window has ended, and only then weighs the amount against what is left.
 */
#include "throttling.h"

#include <util/system/datetime.h>

namespace NMeldrin {
namespace {
uint64_t CycleCount()
{
    return GetCycleCount();
}
}

TThrottler::TThrottler(double rate, TDuration window, TTickSource ticks, uint64_t ticksPerMs)
    : Ticks_(ticks ? ticks : &CycleCount)
    , CyclesPerMs(ticks ? ticksPerMs : GetCyclesPerMillisecond())
    , PeriodCycles(window.MilliSeconds() * CyclesPerMs)
    , Capacity(window.SecondsFloat() * rate)
{
}

TThrottler::TThrottler(double rate, double burst, TTickSource ticks, uint64_t ticksPerMs)
    : TThrottler(rate, TDuration::MicroSeconds(static_cast<uint64_t>(burst / rate * 1000 * 1000)), ticks, ticksPerMs)
{
}

uint64_t TThrottler::UpdateTokens()
{
    const uint64_t now = Ticks_();
    if (now < NextRefill) {
        return now;
    }
    if (NextRefill == 0) {
        NextRefill = now + PeriodCycles;
    } else {
        // Adding whole periods keeps windows on their grid after idle time: with a period of 500
        // and NextRefill 600, now 1700 gives 600 + 3 * 500 = 2100.
        NextRefill += ((now - NextRefill) / PeriodCycles + 1) * PeriodCycles;
    }
    Tokens = Capacity;
    return now;
}

bool TThrottler::TryConsume(double amount)
{
    UpdateTokens();
    if (amount > Tokens) {
        return false;
    }
    Tokens -= amount;
    return true;
}
}

#pragma once

// TThrottler: a budget in fixed windows measured in processor cycles. The first request
// opens a window with a full budget; each later window starts full again (nothing left
// over carries on). A request larger than what is left is refused and costs nothing.
//
//   TThrottler t(1000.0, 500.0);    // 1000 units per second, a burst of 500: 500 ms windows
//   if (t.TryConsume(line.size())) { ... }
//
// Not synchronised: one thread at a time (TLogger wraps it in a spin lock).

#include <util/datetime/base.h>

#include <cstdint>

namespace NMeldrin {
class TThrottler
{
public:
    // The tick source and its rate; the processor's cycle counter by default.
    using TTickSource = uint64_t (*)();

    TThrottler(double rate, TDuration window, TTickSource ticks = nullptr, uint64_t ticksPerMs = 0);
    TThrottler(double rate, double burst, TTickSource ticks = nullptr, uint64_t ticksPerMs = 0);

    bool TryConsume(double amount);

private:
    uint64_t UpdateTokens();

    TTickSource Ticks_;
    uint64_t CyclesPerMs;
    uint64_t PeriodCycles;
    double Capacity;
    double Tokens = 0;
    uint64_t NextRefill = 0;
};
}

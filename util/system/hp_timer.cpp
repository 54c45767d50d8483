#include "hp_timer.h"

#include <util/generic/singleton.h>
#include <util/system/datetime.h>

#include <algorithm>

namespace {
// One estimate of the cycle rate over about 5 ms. The two clock readings around each
// counter read must lie within 100 us of each other, else the pair is taken again.
double EstimateCpuClock() noexcept
{
    for (;;) {
        uint64_t startUs;
        uint64_t startCycles;
        do {
            startUs = MicroSeconds();
            startCycles = GetCycleCount();
        } while (MicroSeconds() - startUs >= 100);

        NanoSleep(5000 * 1000);

        uint64_t endUs;
        uint64_t endCycles;
        for (;;) {
            endUs = MicroSeconds();
            while (endUs - startUs < 100) {
                endUs = MicroSeconds();
            }
            endCycles = GetCycleCount();
            if (MicroSeconds() - endUs < 100) {
                break;
            }
        }

        if (startUs < endUs && startCycles < endCycles) {
            return static_cast<double>(endCycles - startCycles) * 1000000.0 / static_cast<double>(endUs - startUs);
        }
    }
}

struct TFreq
{
    TFreq() noexcept
    {
        double estimates[9];
        for (double& e : estimates) {
            e = EstimateCpuClock();
        }
        std::sort(estimates, estimates + 9);
        SecondsPerCycle = 1.0 / estimates[4];
        CyclesPerSecond = 1.0 / SecondsPerCycle;
        CyclesPerSecondInt = static_cast<uint64_t>(CyclesPerSecond);
    }

    double SecondsPerCycle;
    double CyclesPerSecond;
    uint64_t CyclesPerSecondInt;
};
}

uint64_t NHPTimer::GetCyclesPerSecond() noexcept
{
    return SingletonWithPriority<TFreq, 1>()->CyclesPerSecondInt;
}

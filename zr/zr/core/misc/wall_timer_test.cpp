#include <zr/zr/core/misc/wall_timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace NZR::NProfiling {
namespace {

TEST(TWallTimerTest, NotStartedReportsZero)
{
    TWallTimer timer(/*start*/ false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(timer.GetCurrentDuration(), 0);
    EXPECT_EQ(timer.GetElapsedCpuTime(), 0);
    EXPECT_EQ(timer.GetElapsedTime(), TDuration::Zero());

    timer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(timer.GetElapsedCpuTime(), 0);
}

TEST(TWallTimerTest, MeasuresSleepAndRestarts)
{
    // Bounded by a clock read around the construction and the reading: a loaded machine
    // may stall the thread between the two for any time.
    auto outerStart = std::chrono::steady_clock::now();
    TWallTimer timer;
    auto fresh = timer.GetElapsedTime();
    auto outer = std::chrono::steady_clock::now() - outerStart;
    EXPECT_LT(fresh.MicroSeconds(), std::chrono::duration_cast<std::chrono::microseconds>(outer).count() + 1000);

    // A reading taken between two clock reads after a sleep: at least the sleep (give or take
    // the tick rate's measuring error), at most the time since before the timer started.
    auto afterStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto beforeReading = std::chrono::steady_clock::now();
    auto elapsed = timer.GetElapsedTime();
    auto sinceStart = std::chrono::steady_clock::now() - outerStart;
    auto inner = std::chrono::duration_cast<std::chrono::microseconds>(beforeReading - afterStart).count();
    EXPECT_GE(static_cast<double>(elapsed.MicroSeconds()), inner * 0.99);
    EXPECT_LE(static_cast<double>(elapsed.MicroSeconds()),
        std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count() * 1.01 + 1000);

    // Readings never go backwards while running.
    auto earlier = timer.GetElapsedCpuTime();
    EXPECT_GE(timer.GetElapsedCpuTime(), earlier);

    // Start() again begins a new run from now.
    outerStart = std::chrono::steady_clock::now();
    timer.Start();
    fresh = timer.GetElapsedTime();
    outer = std::chrono::steady_clock::now() - outerStart;
    // A timer that kept its old start would read at least `elapsed` here.
    EXPECT_LT(fresh.MicroSeconds(), std::chrono::duration_cast<std::chrono::microseconds>(outer).count() + 1000);
}

} // namespace
} // namespace NZR::NProfiling

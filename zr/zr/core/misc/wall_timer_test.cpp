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

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto elapsed = timer.GetElapsedTime();
    EXPECT_GE(elapsed, TDuration::MilliSeconds(25));
    // Generous upper bound: only catches unit mistakes, not a slow machine.
    EXPECT_LT(elapsed, TDuration::Seconds(10));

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

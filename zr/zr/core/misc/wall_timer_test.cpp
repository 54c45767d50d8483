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
    TWallTimer timer;
    EXPECT_LT(timer.GetElapsedTime(), TDuration::MilliSeconds(5));

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto elapsed = timer.GetElapsedTime();
    EXPECT_GE(elapsed, TDuration::MilliSeconds(25));
    // Generous upper bound: only catches unit mistakes, not a slow machine.
    EXPECT_LT(elapsed, TDuration::Seconds(10));

    // Readings never go backwards while running.
    auto earlier = timer.GetElapsedCpuTime();
    EXPECT_GE(timer.GetElapsedCpuTime(), earlier);

    // Start() again begins a new run from now.
    timer.Start();
    EXPECT_LT(timer.GetElapsedTime(), elapsed);
}

} // namespace
} // namespace NZR::NProfiling

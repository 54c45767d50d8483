#include <library/cpp/zr/cpu_clock/clock.h>

#include <gtest/gtest.h>

#include <thread>

#include <time.h>

namespace NZR {
namespace {

TEST(TCpuClockTest, Conversions)
{
    EXPECT_EQ(CpuDurationToDuration(-1), TDuration::Zero());
    EXPECT_EQ(CpuDurationToDuration(-1000000, 1.0), TDuration::Zero());
    EXPECT_EQ(CpuDurationToDuration(1500, 0.5), TDuration::MicroSeconds(750));
    EXPECT_EQ(CpuDurationToDuration(3, 0.5), TDuration::MicroSeconds(1));
    EXPECT_EQ(DurationToCpuDuration(TDuration::MicroSeconds(10), 2.5), 25);

    EXPECT_GT(GetMicrosecondsToTicks(), 1.0);
    EXPECT_DOUBLE_EQ(GetMicrosecondsToTicks() * GetTicksToMicroseconds(), 1.0);
    auto second = DurationToCpuDuration(TDuration::Seconds(1));
    EXPECT_NEAR(static_cast<double>(CpuDurationToDuration(second).MicroSeconds()), 1e6, 1.0);
}

TEST(TCpuClockTest, TickRateMatchesTheMonotonicClock)
{
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    auto startTicks = GetCpuInstant();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct timespec end;
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    auto endTicks = GetCpuInstant();

    double elapsedUs = (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
    double measuredUs = static_cast<double>(CpuDurationToDuration(endTicks - startTicks).MicroSeconds());
    EXPECT_NEAR(measuredUs, elapsedUs, elapsedUs * 0.05);
}

TEST(TCpuClockTest, InstantsFollowTheWallClock)
{
    auto state = GetCalibrationState();
    auto again = GetCalibrationState();
    // Within 10^9 ticks the calibration point stays.
    EXPECT_EQ(state.CpuInstant, again.CpuInstant);
    EXPECT_EQ(state.Instant, again.Instant);

    auto first = GetInstant();
    auto second = GetInstant();
    EXPECT_LE(first, second);

    auto now = TInstant::Now();
    auto converted = CpuInstantToInstant(GetCpuInstant());
    auto difference = converted > now ? converted - now : now - converted;
    EXPECT_LT(difference, TDuration::MilliSeconds(50));

    // An earlier counter value maps to an earlier instant.
    auto earlier = CpuInstantToInstant(GetCpuInstant() - DurationToCpuDuration(TDuration::Seconds(5)));
    EXPECT_NEAR(static_cast<double>((GetInstant() - earlier).MilliSeconds()), 5000.0, 50.0);
}

} // namespace
} // namespace NZR

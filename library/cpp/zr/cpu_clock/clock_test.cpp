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

int64_t MonotonicMicroseconds()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A counter read bracketed by two clock reads: preemption widens the bracket, never
// moves the counter outside it.
struct TBracketedRead
{
    int64_t Before;
    TCpuInstant Ticks;
    int64_t After;
};

TBracketedRead ReadBracketed()
{
    TBracketedRead read;
    read.Before = MonotonicMicroseconds();
    read.Ticks = GetCpuInstant();
    read.After = MonotonicMicroseconds();
    return read;
}

// Sets the thread's calibration point for one test; the next use after it calibrates afresh.
class TCalibrationOverride
{
public:
    explicit TCalibrationOverride(const TCalibrationState& state)
    {
        SetCalibrationState(state);
    }

    ~TCalibrationOverride()
    {
        SetCalibrationState({});
    }
};

TEST(TCpuClockTest, TickRateMatchesTheMonotonicClock)
{
    auto start = ReadBracketed();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto end = ReadBracketed();

    // The ticks between the two counter reads took at least the inner span and at most the
    // outer one; the measured rate may err by a small fraction on either side.
    double shortest = static_cast<double>(end.Before - start.After);
    double longest = static_cast<double>(end.After - start.Before);
    double measured = static_cast<double>(CpuDurationToDuration(end.Ticks - start.Ticks).MicroSeconds());
    EXPECT_GE(measured, shortest * 0.99);
    EXPECT_LE(measured, longest * 1.01);
}

TEST(TCpuClockTest, InstantsFollowTheWallClock)
{
    auto state = GetCalibrationState();
    auto again = GetCalibrationState();
    // The calibration point moves only after 10^9 ticks.
    if (again.CpuInstant != state.CpuInstant) {
        EXPECT_GT(again.CpuInstant, state.CpuInstant + 1000000000);
    }

    auto first = GetInstant();
    auto second = GetInstant();
    EXPECT_LE(first, second);

    // The counter's time lies between two wall-clock reads around it, give or take what a
    // preemption between a calibration's counter and clock reads can shift it by.
    auto before = TInstant::Now();
    auto converted = CpuInstantToInstant(GetCpuInstant());
    auto after = TInstant::Now();
    EXPECT_GE(converted, before - TDuration::Seconds(5));
    EXPECT_LE(converted, after + TDuration::Seconds(5));

    // Against one calibration point, counter values five seconds apart map to instants five
    // seconds apart (to the microsecond, as each conversion truncates). The point lies ahead
    // of the counter so that no refresh moves it between the two conversions.
    TCalibrationOverride point({GetCpuInstant() + DurationToCpuDuration(TDuration::Seconds(100)), TInstant::Seconds(1000000)});
    auto now = GetCpuInstant();
    auto later = CpuInstantToInstant(now);
    auto earlier = CpuInstantToInstant(now - DurationToCpuDuration(TDuration::Seconds(5)));
    EXPECT_NEAR(static_cast<double>((later - earlier).MicroSeconds()), 5e6, 2.0);
}

TEST(TCpuClockTest, CounterBehindTheCalibrationPointReadsAsNoTimeElapsed)
{
    // As if the thread had calibrated on a processor whose counter runs far ahead.
    TCalibrationState ahead{GetCpuInstant() + DurationToCpuDuration(TDuration::Seconds(100)), TInstant::Seconds(1000)};
    TCalibrationOverride point(ahead);

    EXPECT_EQ(GetInstant(), ahead.Instant);

    // The thread recalibrated where its counter stands now, against the wall clock.
    auto counter = GetCpuInstant();
    auto state = GetCalibrationState(counter);
    EXPECT_LE(state.CpuInstant, counter);
    EXPECT_GT(state.Instant, ahead.Instant);
    EXPECT_GE(GetInstant(), state.Instant);
}

} // namespace
} // namespace NZR

/*
 * Checks printing, saturating sums and differences, unit conversions, calendar functions and
 * local-time formats, mostly against fixed expected values; GmTimeR is also compared with gmtime_r
 * on random times. The local-time cases hold a TTimeZone guard, which changes the environment of
 * the whole process, so they must not run beside threads that read the environment or convert
 * local times. The clock and sleep tests read the real wall clock and depend on it being set and
 * not stepping back.
 */
#include <util/datetime/base.h>

#include <util/stream/str.h>
#include <util/string/cast.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>

namespace {
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

// Runs the test body with TZ set, restoring the previous zone afterwards.
class TTimeZone
{
public:
    explicit TTimeZone(const char* tz)
    {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once setenv runs.
        if (const char* old = getenv("TZ")) {
            Old_ = old;
            HadOld_ = true;
        }
        setenv("TZ", tz, 1);
        // localtime_r is not required to reread TZ by itself, so the new zone is loaded
        // explicitly.
        tzset();
    }

    ~TTimeZone()
    {
        if (HadOld_) {
            setenv("TZ", Old_.c_str(), 1);
        } else {
            // A variable that was unset has to be removed again: an empty TZ is a different
            // setting from no TZ, which is why HadOld_ is kept beside the string.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string Old_;
    bool HadOld_ = false;
};
}

TEST(Instant, PrintsUtc)
{
    // The MAX entry is 18446744073709 whole seconds plus 551615 microseconds. It and the first
    // instant of year 10000 show the year growing past four digits.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1, "1970-01-01T00:00:00.000001Z"},
        {1700000000123456, "2023-11-14T22:13:20.123456Z"},
        {MAX, "586524-01-19T08:01:49.551615Z"},
        {253402300800000000, "10000-01-01T00:00:00.000000Z"},
        {951782400000000, "2000-02-29T00:00:00.000000Z"},
    };
    for (const auto& [us, expected] : cases) {
        const TInstant t = TInstant::MicroSeconds(us);
        EXPECT_EQ(t.ToString(), expected);
        EXPECT_EQ(ToString(t), expected);
        TString s;
        TStringOutput out(s);
        out << t;
        // The stream is still alive here, so the text must have reached s without waiting for its
        // destructor.
        EXPECT_EQ(s, expected);
    }
}

TEST(Instant, FormatDate8601)
{
    char buf[64];
    EXPECT_EQ(FormatDate8601(buf, sizeof(buf), 1700000000), 20u);
    EXPECT_EQ(std::string(buf, 20), "2023-11-14T22:13:20Z");
    // Times before 1970 are negative, and the year is padded to four digits.
    EXPECT_EQ(std::string(buf, FormatDate8601(buf, sizeof(buf), -62135596800)), "0001-01-01T00:00:00Z");
    // The text takes 20 bytes and has no terminating zero, so 19 is the largest length that must
    // fail.
    EXPECT_THROW(FormatDate8601(buf, 19, 1700000000), kexception);
}

TEST(Instant, ArithmeticSaturates)
{
    EXPECT_EQ(TInstant::MicroSeconds(10) - TInstant::MicroSeconds(20), TDuration::Zero());
    EXPECT_EQ(TInstant::MicroSeconds(30) - TInstant::MicroSeconds(20), TDuration::MicroSeconds(10));
    EXPECT_EQ(TInstant::Max() + TDuration::MicroSeconds(1), TInstant::Max());
    EXPECT_EQ(TInstant::MicroSeconds(5) - TDuration::MicroSeconds(6), TInstant::Zero());
    EXPECT_EQ(TDuration::Max() + TDuration::Seconds(1), TDuration::Max());
    EXPECT_EQ(TDuration::Seconds(1) - TDuration::Seconds(2), TDuration::Zero());
    TDuration d = TDuration::Max();
    d += TDuration::MicroSeconds(1);
    EXPECT_EQ(d, TDuration::Max());
    EXPECT_EQ(TDuration::Seconds(1).ToDeadLine(TInstant::Seconds(5)), TInstant::Seconds(6));
    // An infinite duration stays infinite as a deadline: adding 5 s to it would wrap without
    // saturation.
    EXPECT_EQ(TDuration::Max().ToDeadLine(TInstant::Seconds(5)), TInstant::Max());
}

TEST(Instant, Accessors)
{
    const TInstant t = TInstant::MicroSeconds(1700000000123456);
    EXPECT_EQ(t.Seconds(), 1700000000u);
    EXPECT_EQ(t.TimeT(), 1700000000);
    EXPECT_EQ(t.MilliSeconds(), 1700000000123u);
    EXPECT_EQ(t.MicroSecondsOfSecond(), 123456u);
    EXPECT_EQ(t.MilliSecondsOfSecond(), 123u);
    EXPECT_EQ(t.NanoSecondsOfSecond(), 123456000u);
    EXPECT_EQ(TInstant::Seconds(3), TInstant::MilliSeconds(3000));
    EXPECT_LT(TInstant::Seconds(3), TInstant::Seconds(4));
    EXPECT_EQ(TInstant(), TInstant::Zero());
    const TInstant now = TInstant::Now();
    // Needs a machine whose clock is set later than November 2023.
    EXPECT_GT(now, TInstant::Seconds(1700000000));
    // Two reads may fall into the same microsecond, hence "less or equal".
    EXPECT_LE(now, TInstant::Now());
}

TEST(Duration, FactoriesAndAccessors)
{
    EXPECT_EQ(TDuration::MilliSeconds(3).GetValue(), 3000u);
    EXPECT_EQ(TDuration::Seconds(2).GetValue(), 2000000u);
    EXPECT_EQ(TDuration::Minutes(2), TDuration::Seconds(120));
    EXPECT_EQ(TDuration::Hours(1), TDuration::Minutes(60));
    // A floating-point argument picks the double overload: 1.5 s becomes 1500.0 ms and then
    // 1500000 us.
    EXPECT_EQ(TDuration::Seconds(1.5).GetValue(), 1500000u);
    EXPECT_EQ(TDuration::MilliSeconds(0.25).GetValue(), 250u);
    EXPECT_EQ(TDuration::Seconds(-1.0), TDuration::Zero());
    EXPECT_EQ(TDuration::Seconds(1e300), TDuration::Max());
    EXPECT_EQ(TDuration::Seconds(std::numeric_limits<double>::quiet_NaN()), TDuration::Zero());
    EXPECT_EQ(TDuration(timeval{3, 250}).GetValue(), 3000250u);
    EXPECT_EQ(TDuration(5).GetValue(), 5u);
    // The accessors truncate rather than round: 125.999999 s counts as 125 s, and as 2 minutes.
    const TDuration d = TDuration::MicroSeconds(125999999);
    EXPECT_EQ(d.MilliSeconds(), 125999u);
    EXPECT_EQ(d.Seconds(), 125u);
    EXPECT_EQ(d.Minutes(), 2u);
    EXPECT_DOUBLE_EQ(d.SecondsFloat(), 125.999999);
    // The bound in NanoSeconds() is strict: 18446744073709551 equals max / 1000 and gives the
    // maximum, while a value one lower is still multiplied exactly.
    EXPECT_EQ(TDuration::MicroSeconds(18446744073709551).NanoSeconds(), MAX);
    EXPECT_EQ(TDuration::MicroSeconds(18446744073709550).NanoSeconds(), 18446744073709550000u);
}

TEST(Duration, Multiplication)
{
    EXPECT_EQ(TDuration::Seconds(2) * 3, TDuration::Seconds(6));
    EXPECT_EQ(3 * TDuration::Seconds(2), TDuration::Seconds(6));
    EXPECT_EQ(TDuration::Seconds(2) * 0, TDuration::Zero());
    EXPECT_EQ(TDuration::Seconds(2) * 1.5, TDuration::Seconds(3));
    EXPECT_EQ(TDuration::Seconds(3) / 2.0, TDuration::MilliSeconds(1500));
    // 3000000 / 0.0 is infinity and becomes the maximum; 0 / 0.0 below is NaN and becomes zero,
    // like the negative quotient after it.
    EXPECT_EQ(TDuration::Seconds(3) / 0.0, TDuration::Max());
    EXPECT_EQ(TDuration::Zero() / 0.0, TDuration::Zero());
    EXPECT_EQ(TDuration::Seconds(3) / -1.0, TDuration::Zero());
}

TEST(DurationDeathTest, MultiplicationChecks)
{
    // The patterns are regular expressions matched against the text of the failed condition, so
    // parentheses are escaped. The test needs K_ASSERT to be active in the build.
    EXPECT_DEATH(TDuration::Seconds(1) * -1, "t >= T\\(\\)");
    EXPECT_DEATH(TDuration::Max() * 2, "Max<TDuration::TValue>\\(\\) / t >= d.GetValue\\(\\)");
    EXPECT_DEATH(TDuration::Seconds(1) * -0.5, "MaxFloor");
    // As a double, the maximum rounds up to 2^64, which is above MaxFloor (2^64 - 2048), so even a
    // factor of 1.0 fails the check.
    EXPECT_DEATH(TDuration::Max() * 1.0, "MaxFloor");
}

TEST(Calendar, GmTimeRMatchesTheCLibrary)
{
    // The fixed seed makes each run test the same times, so a failure can be reproduced from the
    // printed t.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // From about year -290,000,000 to +290,000,000.
        const time_t t = static_cast<time_t>(rng() % 18000000000000000ull) - 9000000000000000ll;
        struct tm expected = {};
        ASSERT_TRUE(gmtime_r(&t, &expected));
        struct tm got = {};
        ASSERT_EQ(GmTimeR(&t, &got), &got);
        ASSERT_EQ(got.tm_year, expected.tm_year) << t;
        ASSERT_EQ(got.tm_mon, expected.tm_mon) << t;
        ASSERT_EQ(got.tm_mday, expected.tm_mday) << t;
        ASSERT_EQ(got.tm_hour, expected.tm_hour) << t;
        ASSERT_EQ(got.tm_min, expected.tm_min) << t;
        ASSERT_EQ(got.tm_sec, expected.tm_sec) << t;
        ASSERT_EQ(got.tm_wday, expected.tm_wday) << t;
        ASSERT_EQ(got.tm_yday, expected.tm_yday) << t;
        ASSERT_EQ(got.tm_gmtoff, 0);
        ASSERT_STREQ(got.tm_zone, "UTC");
        // TimeGM gives -1 for years before 1970, so the round trip holds only from the epoch on.
        if (t >= 0) {
            ASSERT_EQ(TimeGM(&got), t);
        }
    }
    // The earliest representable time does not overflow.
    const time_t earliest = std::numeric_limits<time_t>::min();
    // The year of this time, some 292 billion years back, does not fit into the int of tm_year, so
    // only the seconds are checked.
    struct tm tm = {};
    GmTimeR(&earliest, &tm);
    EXPECT_GE(tm.tm_sec, 0);
    EXPECT_LT(tm.tm_sec, 60);
}

TEST(Calendar, TimeGMLimits)
{
    struct tm tm = {};
    tm.tm_year = 69;
    tm.tm_mday = 1;
    EXPECT_EQ(TimeGM(&tm), -1);
    tm.tm_year = 70;
    EXPECT_EQ(TimeGM(&tm), 0);
    tm.tm_mon = 12;
    EXPECT_EQ(TimeGM(&tm), -1);
    tm.tm_mon = -1;
    EXPECT_EQ(TimeGM(&tm), -1);
    tm.tm_mon = 0;
    tm.tm_mday = 0; // not range-checked: the day before
    tm.tm_year = 71;
    // Day 0 of January 1971 is 31 December 1970, which is 364 days after the epoch.
    EXPECT_EQ(TimeGM(&tm), 364 * 86400);
}

TEST(LocalTime, Formats)
{
    const TInstant t = TInstant::MicroSeconds(1700000000123456);
    {
        TTimeZone tz("UTC0");
        EXPECT_EQ(t.ToStringLocal(), "2023-11-14T22:13:20.123456Z");
        TString s;
        TStringOutput(s) << FormatIsoLocal(t);
        EXPECT_EQ(s, "2023-11-14T22:13:20.123456Z");
    }
    {
        TTimeZone tz("XYZ-05:30"); // 5 h 30 min east of UTC
        // POSIX zone offsets are added to local time to reach UTC, so a minus sign means east:
        // 22:13:20 plus 5:30 passes midnight and gives 03:43:20 on the 15th.
        EXPECT_EQ(t.ToStringLocal(), "2023-11-15T03:43:20.123456+0530");
        TString s;
        TStringOutput(s) << FormatIsoLocal(t);
        EXPECT_EQ(s, "2023-11-15T03:43:20.123456+05:30");
        struct tm tm = {};
        t.LocalTime(&tm);
        EXPECT_EQ(tm.tm_hour, 3);
    }
    {
        TTimeZone tz("XYZ+03");
        TString s;
        // Five microseconds must print as 000005, with the leading zeros kept.
        TStringOutput(s) << FormatIsoLocal(TInstant::MicroSeconds(1700000000000005));
        EXPECT_EQ(s, "2023-11-14T19:13:20.000005-03:00");
        EXPECT_EQ(ToString(FormatLocal(TInstant::Seconds(1700000000))), "2023-11-14T19:13:20.000000-0300");
    }
}

TEST(Cycles, Rate)
{
    const uint64_t perSecond = GetCyclesPerSecond();
    EXPECT_GT(perSecond, 1000000u);
    // Exact equality needs both functions to work from one and the same rate, not from separate
    // measurements.
    EXPECT_EQ(GetCyclesPerMillisecond(), perSecond / 1000);
}

TEST(Sleep, SleepsAtLeastTheDuration)
{
    const TInstant start = TInstant::Now();
    Sleep(TDuration::MilliSeconds(20));
    // Only a lower bound is checked, since a sleeping thread may wake up later than asked.
    EXPECT_GE(TInstant::Now() - start, TDuration::MilliSeconds(20));
}

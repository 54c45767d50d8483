/*
 * Conversion between time values, calendar fields and ISO 8601 text. UTC output goes through this
 * code's own calendar arithmetic, GmTimeR, while local output takes its fields and zone offset
 * from localtime_r; both then share one writer for the date and time part. The stream operators
 * build on these, adding microseconds and the zone mark, and the string methods are thin wrappers
 * over the operators. TimeGM is the way back from UTC fields to seconds, for 1970 and later.
 */
#include <util/datetime/base.h>

#include <util/datetime/parser.h>
#include <util/stream/mem.h>
#include <util/stream/str.h>
#include <util/string/cast.h>
#include <util/system/datetime.h>
#include <util/system/hp_timer.h>

#include <ctime>

namespace {
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t DAYS_PER_400_YEARS = 146097;
constexpr int64_t SECONDS_PER_400_YEARS = DAYS_PER_400_YEARS * SECONDS_PER_DAY; // 12,622,780,800

// Takes the full year, not the tm_year form counted from 1900: 2000 is a leap year, 1900 is not.
constexpr bool IsLeapYear(int64_t year) noexcept
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The row is chosen by IsLeapYear (false 0, true 1), the column by the month from 0.
constexpr int MONTH_DAYS[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

void WriteNumber(IOutputStream& out, int64_t value)
{
    char buf[32];
    out.Write(buf, ToString(value, buf, sizeof(buf)));
}

// Zero-pads values from 0 to below `limit` up to `width` digits; others as they are.
void WritePadded(IOutputStream& out, int64_t value, int64_t limit, size_t width)
{
    if (value >= 0 && value < limit) {
        char buf[8];
        // Digits are filled from the last place back, so 7 with width 2 gives "07". The width must
        // not exceed the 8 bytes of buf.
        for (size_t i = width; i-- > 0;) {
            buf[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.Write(buf, width);
    } else {
        WriteNumber(out, value);
    }
}

void WritePad4(IOutputStream& out, int64_t value)
{
    // The limit is the first value that already has the full width: 987 becomes "0987", while 1000
    // and above, and negative years, are written unpadded.
    WritePadded(out, value, 1000, 4);
}

void WritePad2(IOutputStream& out, int64_t value)
{
    WritePadded(out, value, 10, 2);
}

void WritePad6(IOutputStream& out, int64_t value)
{
    WritePadded(out, value, 100000, 6);
}

// YYYY-MM-DDThh:mm:ss
void WriteTm(IOutputStream& out, const struct tm& tm)
{
    WritePad4(out, int64_t(tm.tm_year) + 1900);
    out.Write('-');
    WritePad2(out, tm.tm_mon + 1);
    out.Write('-');
    WritePad2(out, tm.tm_mday);
    out.Write('T');
    WritePad2(out, tm.tm_hour);
    out.Write(':');
    WritePad2(out, tm.tm_min);
    out.Write(':');
    WritePad2(out, tm.tm_sec);
}

// The first flag leaves out the microseconds, the second puts a colon into the zone offset. An
// offset of -12600 seconds is -210 minutes and prints as "-0330" or "-03:30"; a zero offset prints
// as "Z".
template <bool PrintUpToSeconds, bool iso>
void WriteLocalTime(IOutputStream& out, TInstant instant)
{
    struct tm tm = {};
    instant.LocalTime(&tm);
    WriteTm(out, tm);
    if (!PrintUpToSeconds) {
        out.Write('.');
        WritePad6(out, static_cast<int64_t>(instant.MicroSecondsOfSecond()));
    }
    int64_t minutes = tm.tm_gmtoff / 60;
    if (minutes == 0) {
        out.Write('Z');
        return;
    }
    if (minutes < 0) {
        out.Write('-');
        // The sign is already written, so the division and remainder below must work on a positive
        // number.
        minutes = -minutes;
    } else {
        out.Write('+');
    }
    WritePad2(out, minutes / 60);
    if (iso) {
        out.Write(':');
    }
    WritePad2(out, minutes % 60);
}
}

TInstant TInstant::Now()
{
    return TInstant::MicroSeconds(::MicroSeconds());
}

void TInstant::LocalTime(struct tm* tm) const noexcept
{
    const time_t t = TimeT();
    localtime_r(&t, tm);
}

TString TInstant::ToString() const
{
    TString result;
    TStringOutput out(result);
    out << *this;
    return result;
}

TString TInstant::ToStringLocal() const
{
    TString result;
    TStringOutput out(result);
    out << FormatLocal(*this);
    return result;
}

TInstant TInstant::ParseIso8601(TStringBuf text)
{
    return ParseUnsafe<TIso8601DateTimeParser, TInstant>(text.data(), text.size());
}

TDuration TDuration::Parse(TStringBuf text)
{
    return ParseUnsafe<TDurationParser, TDuration>(text.data(), text.size());
}

// Returns the number of characters written, 20 for a four-digit year. No terminating zero is
// added.
size_t FormatDate8601(char* buf, size_t len, time_t when)
{
    struct tm tm;
    GmTimeR(&when, &tm);
    TMemoryOutput out(buf, len);
    WriteTm(out, tm);
    out.Write('Z');
    return out.Buf() - buf;
}

struct tm* GmTimeR(const time_t* timer, struct tm* tm) noexcept
{
    int64_t t = *timer;
    int64_t year = 1970;
    if (t < 0) {
        // Shifts a negative time by the fewest whole 400-year cycles that make it non-negative, so
        // that / and % below round down. For t = -1, k is 1: t becomes the last second of a cycle
        // starting in 1570, which is the end of 1969.
        const int64_t k = (-(t + 1)) / SECONDS_PER_400_YEARS + 1;
        // In two steps: k * 400 years alone may exceed the range for the earliest times.
        t += (k - 1) * SECONDS_PER_400_YEARS;
        t += SECONDS_PER_400_YEARS;
        year -= 400 * k;
    }
    const int64_t secondsOfDay = t % SECONDS_PER_DAY;
    int64_t day = t / SECONDS_PER_DAY;
    // The calendar repeats after 400 years, so whole cycles are taken out at once and the year
    // loop below runs at most 399 steps.
    year += 400 * (day / DAYS_PER_400_YEARS);
    day %= DAYS_PER_400_YEARS;

    tm->tm_sec = static_cast<int>(secondsOfDay % 60);
    tm->tm_min = static_cast<int>((secondsOfDay % 3600) / 60);
    tm->tm_hour = static_cast<int>(secondsOfDay / 3600);
    // Day 0, 1 January 1970, was a Thursday (4). A cycle of 146097 days is exactly 20871 weeks, so
    // dropping cycles leaves the weekday right.
    tm->tm_wday = static_cast<int>((day + 4) % 7);

    for (;;) {
        const int64_t yearLength = IsLeapYear(year) ? 366 : 365;
        if (day < yearLength) {
            break;
        }
        day -= yearLength;
        ++year;
    }
    tm->tm_year = static_cast<int>(year - 1900);
    tm->tm_yday = static_cast<int>(day);

    const int* monthDays = MONTH_DAYS[IsLeapYear(year)];
    int month = 0;
    // Ends within the twelve months, because day is already less than the length of this year.
    while (day >= monthDays[month]) {
        day -= monthDays[month];
        ++month;
    }
    tm->tm_mon = month;
    tm->tm_mday = static_cast<int>(day) + 1;
    tm->tm_isdst = 0;
    tm->tm_gmtoff = 0;
    tm->tm_zone = "UTC";
    return tm;
}

// Reads the fields as UTC and ignores tm_wday, tm_yday and tm_gmtoff. Returns -1 for years before
// 1970 or a month outside 0-11. Day, hour, minute and second are not range-checked but simply
// added, so day 0 means the last day of the month before.
time_t TimeGM(const struct tm* tm) noexcept
{
    // 64-bit day counts: 32 bits would overflow for years beyond about 5.8 million.
    const int64_t year = tm->tm_year;
    if (year < 70) {
        return static_cast<time_t>(-1);
    }
    // Counts the leap days of the years before this one; a leap day of the year itself comes from
    // the month table. For 2001 (year 101): 365 * 31 + 8 - 1 + 1 = 11323 days.
    int64_t days = 365 * (year - 70) + (year - 1 - 68) / 4 - (year - 1) / 100 + (year - 1 + 300) / 400;
    // The month bounds the loop over a 12-entry table, so it is checked first.
    if (tm->tm_mon < 0 || tm->tm_mon > 11) {
        return static_cast<time_t>(-1);
    }
    const int* monthDays = MONTH_DAYS[IsLeapYear(year + 1900)];
    for (int m = 0; m < tm->tm_mon; ++m) {
        days += monthDays[m];
    }
    days += tm->tm_mday - 1;
    return static_cast<time_t>(days) * SECONDS_PER_DAY + static_cast<time_t>(tm->tm_hour) * 3600 +
        static_cast<time_t>(tm->tm_min) * 60 + tm->tm_sec;
}

void Sleep(TDuration d)
{
    NanoSleep(d.NanoSeconds());
}

uint64_t GetCyclesPerSecond() noexcept
{
    return NHPTimer::GetCyclesPerSecond();
}

uint64_t GetCyclesPerMillisecond() noexcept
{
    return GetCyclesPerSecond() / 1000;
}

template <>
void Out<TInstant>(IOutputStream& out, TInstant instant)
{
    char buf[64];
    const size_t len = FormatDate8601(buf, sizeof(buf), instant.TimeT());
    // Everything but the final 'Z', then the microseconds.
    out.Write(buf, len - 1);
    out.Write('.');
    WritePad6(out, static_cast<int64_t>(instant.MicroSecondsOfSecond()));
    out.Write('Z');
}

// The four overloads below only hand the type's two flags on to WriteLocalTime, in the same order:
// seconds only, then colon in the offset.
template <>
void Out<NPrivate::TPrintableLocalTime<false, false>>(IOutputStream& out, NPrivate::TPrintableLocalTime<false, false> t)
{
    WriteLocalTime<false, false>(out, t.Instant);
}

template <>
void Out<NPrivate::TPrintableLocalTime<false, true>>(IOutputStream& out, NPrivate::TPrintableLocalTime<false, true> t)
{
    WriteLocalTime<false, true>(out, t.Instant);
}

template <>
void Out<NPrivate::TPrintableLocalTime<true, false>>(IOutputStream& out, NPrivate::TPrintableLocalTime<true, false> t)
{
    WriteLocalTime<true, false>(out, t.Instant);
}

template <>
void Out<NPrivate::TPrintableLocalTime<true, true>>(IOutputStream& out, NPrivate::TPrintableLocalTime<true, true> t)
{
    WriteLocalTime<true, true>(out, t.Instant);
}

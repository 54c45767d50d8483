#pragma once

// Time values: TInstant, a point in time (microseconds since 1970-01-01T00:00:00Z),
// and TDuration, a non-negative span (microseconds); both unsigned 64-bit with
// saturating sums and differences. Max() of either means "never" / "infinite".
//
//   TInstant deadline = TInstant::Now() + TDuration::Seconds(5);
//   TDuration::Parse("1.5h"), TInstant::ParseIso8601("2023-11-14T22:13:20Z")
//   out << instant                 // 2023-11-14T22:13:20.000000Z
//   out << FormatIsoLocal(instant) // local time with a +hh:mm or Z suffix
//
// Also the time-zone independent calendar conversions GmTimeR and TimeGM.
// Values are plain data; everything here is safe to call from any thread.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/stream/output.h>
#include <util/system/kassert.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <sys/time.h>
#include <type_traits>

namespace NDateTimeHelpers {
template <class T>
constexpr T SumWithSaturation(T a, T b) noexcept
{
    static_assert(std::is_unsigned_v<T>);
    return std::numeric_limits<T>::max() - a < b ? std::numeric_limits<T>::max() : a + b;
}

template <class T>
constexpr T DiffWithSaturation(T a, T b) noexcept
{
    return a < b ? 0 : a - b;
}

template <class T>
constexpr T Max() noexcept
{
    return std::numeric_limits<T>::max();
}

// The largest double not above the maximum of T (18446744073709549568 for 64 bits).
template <class T>
constexpr double MaxFloor() noexcept
{
    static_assert(std::is_unsigned_v<T> && sizeof(T) == 8);
    return 18446744073709549568.0;
}

// A double count of microseconds as a value: negative and NaN give 0,
// anything from 2^64 on gives the maximum.
constexpr uint64_t ToValueSaturated(double x) noexcept
{
    if (!(x > 0)) {
        return 0;
    }
    if (x >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(x);
}
}

// The common part of TInstant and TDuration: one count of microseconds.
template <class S>
class TTimeBase
{
public:
    using TValue = uint64_t;

    constexpr TTimeBase() noexcept = default;

    constexpr explicit TTimeBase(TValue value) noexcept
        : Value_(value)
    {
    }

    constexpr TValue GetValue() const noexcept
    {
        return Value_;
    }

    constexpr TValue MicroSeconds() const noexcept
    {
        return Value_;
    }

    constexpr TValue MilliSeconds() const noexcept
    {
        return MicroSeconds() / 1000;
    }

    constexpr TValue Seconds() const noexcept
    {
        return MilliSeconds() / 1000;
    }

    friend constexpr bool operator==(const S& a, const S& b) noexcept
    {
        return a.GetValue() == b.GetValue();
    }

    friend constexpr auto operator<=>(const S& a, const S& b) noexcept
    {
        return a.GetValue() <=> b.GetValue();
    }

protected:
    TValue Value_ = 0;
};

class TInstant;

class TDuration : public TTimeBase<TDuration>
{
    using TBase = TTimeBase<TDuration>;

public:
    constexpr TDuration() noexcept = default;

    constexpr explicit TDuration(TValue value) noexcept
        : TBase(value)
    {
    }

    constexpr explicit TDuration(const struct timeval& tv) noexcept
        : TBase(static_cast<TValue>(tv.tv_sec) * 1000000 + static_cast<TValue>(tv.tv_usec))
    {
    }

    // Factories (no overflow checks).
    static constexpr TDuration MicroSeconds(uint64_t us) noexcept
    {
        return TDuration(us);
    }

    static constexpr TDuration FromValue(TValue value) noexcept
    {
        return TDuration(value);
    }

    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    static constexpr TDuration MilliSeconds(T ms) noexcept
    {
        return MicroSeconds(static_cast<TValue>(ms) * 1000);
    }

    static constexpr TDuration MilliSeconds(double ms) noexcept
    {
        return MicroSeconds(::NDateTimeHelpers::ToValueSaturated(ms * 1000));
    }

    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    static constexpr TDuration Seconds(T s) noexcept
    {
        return MilliSeconds(static_cast<TValue>(s) * 1000);
    }

    static constexpr TDuration Seconds(double s) noexcept
    {
        return MilliSeconds(1000.0 * s);
    }

    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    static constexpr TDuration Minutes(T m) noexcept
    {
        return Seconds(static_cast<TValue>(m) * 60);
    }

    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    static constexpr TDuration Hours(T h) noexcept
    {
        return Minutes(static_cast<TValue>(h) * 60);
    }

    static constexpr TDuration Zero() noexcept
    {
        return TDuration();
    }

    static constexpr TDuration Max() noexcept
    {
        return TDuration(std::numeric_limits<TValue>::max());
    }

    using TBase::MicroSeconds;
    using TBase::MilliSeconds;
    using TBase::Seconds;

    constexpr TValue Minutes() const noexcept
    {
        return Seconds() / 60;
    }

    constexpr double SecondsFloat() const noexcept
    {
        return static_cast<double>(GetValue()) * 1e-6;
    }

    // Saturates at the maximum instead of wrapping.
    constexpr TValue NanoSeconds() const noexcept
    {
        return GetValue() < std::numeric_limits<TValue>::max() / 1000 ? GetValue() * 1000
                                                                      : std::numeric_limits<TValue>::max();
    }

    TInstant ToDeadLine() const;
    constexpr TInstant ToDeadLine(TInstant now) const noexcept;

    constexpr TDuration& operator+=(TDuration d) noexcept
    {
        Value_ = ::NDateTimeHelpers::SumWithSaturation(Value_, d.GetValue());
        return *this;
    }

    // Parses "10", "1.5", "100ms", "5m", "3.25d", "1w", "20us", "1500ns"...;
    // throws TDateTimeParseException for anything else and for values that do
    // not fit into 64 bits of microseconds.
    static TDuration Parse(TStringBuf text);
};

class TInstant : public TTimeBase<TInstant>
{
    using TBase = TTimeBase<TInstant>;

public:
    constexpr TInstant() noexcept = default;

    // The wall clock.
    static TInstant Now();

    static constexpr TInstant MicroSeconds(uint64_t us) noexcept
    {
        return TInstant(us);
    }

    static constexpr TInstant FromValue(TValue value) noexcept
    {
        return TInstant(value);
    }

    static constexpr TInstant MilliSeconds(uint64_t ms) noexcept
    {
        return MicroSeconds(ms * 1000);
    }

    static constexpr TInstant Seconds(uint64_t s) noexcept
    {
        return MilliSeconds(s * 1000);
    }

    static constexpr TInstant Zero() noexcept
    {
        return TInstant();
    }

    static constexpr TInstant Max() noexcept
    {
        return TInstant(std::numeric_limits<TValue>::max());
    }

    using TBase::MicroSeconds;
    using TBase::MilliSeconds;
    using TBase::Seconds;

    constexpr time_t TimeT() const noexcept
    {
        return static_cast<time_t>(Seconds());
    }

    constexpr TValue MicroSecondsOfSecond() const noexcept
    {
        return MicroSeconds() % 1000000;
    }

    constexpr TValue MilliSecondsOfSecond() const noexcept
    {
        return MicroSecondsOfSecond() / 1000;
    }

    constexpr TValue NanoSecondsOfSecond() const noexcept
    {
        return MicroSecondsOfSecond() * 1000;
    }

    // localtime_r of TimeT().
    void LocalTime(struct tm* tm) const noexcept;

    // UTC: YYYY-MM-DDThh:mm:ss.uuuuuuZ.
    TString ToString() const;
    // Local time: YYYY-MM-DDThh:mm:ss.uuuuuu and "Z" or +hhmm / -hhmm.
    TString ToStringLocal() const;

    // Parses an ISO-8601 date-time (see util/datetime/parser.h); throws
    // TDateTimeParseException for a text that does not name a valid instant.
    static TInstant ParseIso8601(TStringBuf text);

private:
    constexpr explicit TInstant(TValue value) noexcept
        : TBase(value)
    {
    }
};

// Saturating arithmetic.
constexpr TInstant operator+(TInstant i, TDuration d) noexcept
{
    return TInstant::FromValue(::NDateTimeHelpers::SumWithSaturation(i.GetValue(), d.GetValue()));
}

constexpr TDuration operator+(TDuration a, TDuration b) noexcept
{
    return TDuration::FromValue(::NDateTimeHelpers::SumWithSaturation(a.GetValue(), b.GetValue()));
}

constexpr TDuration operator-(TInstant a, TInstant b) noexcept
{
    return TDuration::FromValue(::NDateTimeHelpers::DiffWithSaturation(a.GetValue(), b.GetValue()));
}

constexpr TInstant operator-(TInstant i, TDuration d) noexcept
{
    return TInstant::FromValue(::NDateTimeHelpers::DiffWithSaturation(i.GetValue(), d.GetValue()));
}

constexpr TDuration operator-(TDuration a, TDuration b) noexcept
{
    return TDuration::FromValue(::NDateTimeHelpers::DiffWithSaturation(a.GetValue(), b.GetValue()));
}

// The factor must be non-negative and the product must fit (debug checks).
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
inline TDuration operator*(TDuration d, T t) noexcept
{
    using ::NDateTimeHelpers::Max;
    if constexpr (std::is_signed_v<T>) {
        K_ASSERT(t >= T());
    }
    K_ASSERT(t == T() || Max<TDuration::TValue>() / t >= d.GetValue());
    return TDuration::FromValue(d.GetValue() * static_cast<TDuration::TValue>(t));
}

template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
inline TDuration operator*(T t, TDuration d) noexcept
{
    return d * t;
}

inline TDuration operator*(TDuration d, double t) noexcept
{
    using ::NDateTimeHelpers::MaxFloor;
    K_ASSERT(t >= 0 && MaxFloor<TDuration::TValue>() >= d.GetValue() * t);
    return TDuration::FromValue(static_cast<TDuration::TValue>(d.GetValue() * t));
}

inline TDuration operator*(double t, TDuration d) noexcept
{
    return d * t;
}

// Saturates: a quotient beyond the range gives Max(), a negative or undefined one 0.
inline TDuration operator/(TDuration d, double t) noexcept
{
    return TDuration::FromValue(::NDateTimeHelpers::ToValueSaturated(static_cast<double>(d.GetValue()) / t));
}

constexpr TInstant TDuration::ToDeadLine(TInstant now) const noexcept
{
    return now + *this;
}

inline TInstant TDuration::ToDeadLine() const
{
    return ToDeadLine(TInstant::Now());
}

namespace NPrivate {
// The printable local time of FormatLocal (iso = false: "+hhmm") and
// FormatIsoLocal (iso = true: "+hh:mm"); PrintUpToSeconds drops the microseconds.
template <bool PrintUpToSeconds, bool iso>
struct TPrintableLocalTime
{
    constexpr explicit TPrintableLocalTime(TInstant instant) noexcept
        : Instant(instant)
    {
    }

    TInstant Instant;
};
}

inline NPrivate::TPrintableLocalTime<false, false> FormatLocal(TInstant instant) noexcept
{
    return NPrivate::TPrintableLocalTime<false, false>(instant);
}

inline NPrivate::TPrintableLocalTime<false, true> FormatIsoLocal(TInstant instant) noexcept
{
    return NPrivate::TPrintableLocalTime<false, true>(instant);
}

// YYYY-MM-DDThh:mm:ssZ (UTC) into buf without a terminating zero; returns the
// bytes written. Throws kexception when the text does not fit into len bytes.
size_t FormatDate8601(char* buf, size_t len, time_t when);

// The UTC broken-down time of *t, proleptic Gregorian, for any time_t;
// independent of the process's time zone. Returns tm.
struct tm* GmTimeR(const time_t* t, struct tm* tm) noexcept;

// The inverse of GmTimeR for years from 1970; -1 for earlier years and months
// outside 0-11. Day, hour, minute and second are not range-checked.
time_t TimeGM(const struct tm* tm) noexcept;

// Suspends the calling thread for d.
void Sleep(TDuration d);

// The calibrated rate of the processor's cycle counter, per second and per millisecond.
uint64_t GetCyclesPerSecond() noexcept;
uint64_t GetCyclesPerMillisecond() noexcept;

template <>
void Out<TInstant>(IOutputStream& out, TInstant instant);
template <>
void Out<NPrivate::TPrintableLocalTime<false, false>>(IOutputStream& out, NPrivate::TPrintableLocalTime<false, false> t);
template <>
void Out<NPrivate::TPrintableLocalTime<false, true>>(IOutputStream& out, NPrivate::TPrintableLocalTime<false, true> t);
template <>
void Out<NPrivate::TPrintableLocalTime<true, false>>(IOutputStream& out, NPrivate::TPrintableLocalTime<true, false> t);
template <>
void Out<NPrivate::TPrintableLocalTime<true, true>>(IOutputStream& out, NPrivate::TPrintableLocalTime<true, true> t);

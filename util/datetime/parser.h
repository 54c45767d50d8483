#pragma once

// Parsers of time texts: ISO-8601 date-times and durations with unit suffixes.
//
//   TInstant::ParseIso8601("2023-11-14T22:13:20+03:00")   (throws TDateTimeParseException)
//   TDuration::Parse("1.5h")
//   Parse<TDurationParser, TDuration>(p, n, fallback)     (fallback instead of an error)
//
// Each parser is a finite state machine fed character by character: ParsePart
// may be called on consecutive pieces of one text, GetResult reads the value
// once the text is complete. A parser object is used by one thread at a time.
//
// Date-time grammar: YYYY-MM-DD or YYYYMMDD; then optionally "T", "t" or a blank
// and hh:mm[:ss[.fraction]] or hhmm[ss]; after a time optionally "Z"/"z" or a
// zone +hh, +hhmm, +hh:mm or +hh: (also "-"), which may follow one white-space
// character. Texts without a zone are UTC. Duration grammar: digits, optionally
// "." and digits, optionally one unit of w, d, h, m, s, ms, us, ns (seconds when
// none is given).

#include <util/datetime/base.h>
#include <util/generic/kexception.h>
#include <util/generic/strbuf.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

class TDateTimeParseException : public kexception
{
};

// The broken-down result of the date-time parser.
struct TDateTimeFields
{
    uint32_t Year = 0; // the full year
    uint32_t Month = 0; // 1-12
    uint32_t Day = 0;
    uint32_t Hour = 0;
    uint32_t Minute = 0;
    uint32_t Second = 0;
    uint32_t MicroSecond = 0;
    int32_t ZoneOffsetMinutes = 0; // minutes east of UTC

    // Two- and three-digit years: below 60 means 2000-2059, below 160 means 1960-2059.
    void SetLooseYear(uint32_t year) noexcept;

    // Whether the fields form an instant: year from 1970, month 1-12, day
    // 1 to the month's length, hour 0-23, minute 0-59, second 0-60 and the
    // result not before the epoch.
    bool IsOk() const noexcept;

    // Seconds since the epoch, or `defaultTimeT` when the fields are not valid.
    time_t ToTimeT(time_t defaultTimeT) const noexcept;
    TInstant ToInstant(TInstant defaultValue) const noexcept;
};

class TDateTimeParserBase
{
public:
    const TDateTimeFields& GetDateTimeFields() const noexcept
    {
        return DateTimeFields;
    }

protected:
    explicit TDateTimeParserBase(int startState) noexcept
        : cs(startState)
    {
    }

    TInstant GetResult(int firstFinalState, TInstant defaultValue) const noexcept;

protected:
    TDateTimeFields DateTimeFields;
    int cs; // current state; 0 is the error state
    int Sign = 1; // sign of the zone offset
    uint32_t I = 0; // the number being read
    int Dc = 0; // its digit count
};

class TIso8601DateTimeParser : public TDateTimeParserBase
{
public:
    TIso8601DateTimeParser() noexcept;

    // Feeds the next piece of the text; false once the text cannot match.
    bool ParsePart(const char* input, size_t len) noexcept;

    // The instant, or defaultValue when the text stopped short, did not match
    // or does not name a valid instant.
    TInstant GetResult(TInstant defaultValue) const noexcept;
};

class TDurationParser
{
public:
    TDurationParser() noexcept;

    // Feeds the next piece of the text; false once the text cannot match
    // (including an integer part beyond 64 bits).
    bool ParsePart(const char* input, size_t len) noexcept;

    // The duration, or defaultValue when the text stopped short, did not match
    // or its value does not fit into 64 bits of microseconds.
    TDuration GetResult(TDuration defaultValue) const noexcept;

private:
    int cs;
    uint64_t I = 0; // the integer part being read
    int Dc = 0; // its digits
    int MultiplierPower = 6; // power of ten of the unit in microseconds
    int Multiplier = 1; // the unit in seconds (or 1 below seconds)
    uint64_t IntegerPart = 0;
    uint32_t FractionPart = 0; // the first six fraction digits
    int FractionDigits = 0;
};

// Runs a fresh parser over the whole text; defaultValue on any failure.
template <class TParser, class TResult>
inline TResult Parse(const char* input, size_t len, TResult defaultValue)
{
    TParser parser;
    if (!parser.ParsePart(input, len)) {
        return defaultValue;
    }
    return parser.GetResult(defaultValue);
}

// As Parse with TResult::Max() for a failure, which throws when asked to.
template <class TParser, class TResult, bool ThrowExceptionOnFailure = true>
inline TResult ParseUnsafe(const char* input, size_t len)
{
    const TResult result = Parse<TParser, TResult>(input, len, TResult::Max());
    if (ThrowExceptionOnFailure && result == TResult::Max()) {
        kthrow TDateTimeParseException() << "error in datetime parsing. Input data: " << TStringBuf(input, len);
    }
    return result;
}

/*
 * Reads ISO-8601 date-times and durations with two hand-written state machines that take one
 * character at a time. ParsePart advances the state and stores the numbers it reads in members, so
 * a text may arrive in several pieces; GetResult is called after the last one. The date-time
 * machine checks only the shape of the text, and calendar ranges are checked when its fields
 * become an instant. Duration parts stay integers until GetResult scales them with overflow
 * checks. In both, malformed, incomplete or out-of-range text yields the caller's default value.
 */
#include <util/datetime/parser.h>

namespace {
// States of the date-time machine. 0 is the error state; states from
// ISO_FIRST_FINAL on accept the text read so far.
enum EIsoState : int
{
    // The lowest value, so the single test "state < first final state" catches both an error and a
    // text that stopped too early.
    ISO_ERROR = 0,
    ISO_START, // first year digit
    ISO_YEAR2,
    ISO_YEAR3,
    ISO_YEAR4,
    ISO_AFTER_YEAR, // "-" (extended date) or the first month digit (basic date)
    ISO_EXT_MONTH1,
    ISO_EXT_MONTH2,
    ISO_EXT_DASH, // "-" before the day
    ISO_BASIC_MONTH2,
    ISO_DAY1,
    ISO_DAY2,
    ISO_HOUR1,
    ISO_HOUR2,
    // Not an accepting state: an hour without minutes, as in 2023-11-14T22, is incomplete.
    ISO_AFTER_HOUR, // ":" (extended time) or the first minute digit (basic time)
    ISO_EXT_MINUTE1,
    ISO_EXT_MINUTE2,
    ISO_EXT_SECOND1,
    ISO_EXT_SECOND2,
    ISO_FRACTION1, // first fraction digit after "."
    ISO_BASIC_MINUTE2,
    ISO_BASIC_SECOND2,
    ISO_ZONE_BLANK, // after the one white-space character before a zone sign
    ISO_ZONE_HOUR1,
    ISO_ZONE_HOUR2,
    ISO_ZONE_MINUTE2, // second minute digit of +hhmm
    ISO_ZONE_COLON_MINUTE1, // first minute digit of +hh:mm
    ISO_ZONE_COLON_MINUTE2,

    ISO_FIRST_FINAL,
    // The order of the enumerators matters: a new state that may end a text belongs below this
    // line, others above ISO_FIRST_FINAL.
    ISO_DATE = ISO_FIRST_FINAL, // YYYY-MM-DD or YYYYMMDD
    ISO_EXT_HM, // hh:mm
    ISO_EXT_HMS, // hh:mm:ss
    ISO_FRACTION, // hh:mm:ss.f...
    ISO_BASIC_HM, // hhmm
    ISO_BASIC_HMS, // hhmmss
    ISO_ZONE_HOUR, // +hh
    // Accepting too: a text that ends in "+05:" keeps the offset set by its hours.
    ISO_ZONE_COLON, // +hh:
    ISO_ZONE_END, // Z, +hhmm, +hh:mm
};

// States of the duration machine; from DUR_FIRST_FINAL on the text is complete.
enum EDurationState : int
{
    DUR_ERROR = 0,
    DUR_START,
    DUR_FRACTION1, // first fraction digit after "."
    DUR_U, // "u" of "us"
    DUR_N, // "n" of "ns"

    DUR_FIRST_FINAL,
    DUR_INTEGER = DUR_FIRST_FINAL,
    DUR_FRACTION,
    // Accepting because "5m" may end here; a following "s" turns the unit into milliseconds.
    DUR_M, // minutes, or the "m" of "ms"
    DUR_UNIT_END, // after a complete unit
};

inline bool IsDigit(char c) noexcept
{
    // A plain range check that does not depend on the locale and is well defined for negative char
    // values.
    return c >= '0' && c <= '9';
}

inline bool IsZoneBlank(char c) noexcept
{
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Indexed by the number of fraction digits read: ".25" has I = 25 and two digits, so 25 * 10000 =
// 250000 us.
constexpr uint32_t MICRO_SCALE[7] = {1000000, 100000, 10000, 1000, 100, 10, 1};

// The month must be 1 to 12, since it indexes the table; IsOk tests that before calling.
constexpr uint32_t DaysInMonth(uint32_t year, uint32_t month) noexcept
{
    constexpr uint32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// x * 10^p, or x / 10^-p for a negative p; false on overflow.
bool DecPower(uint64_t x, int p, uint64_t& result) noexcept
{
    if (p >= 0) {
        for (; p > 0; --p) {
            // Works on the by-value copy of x, so a wrapped product never reaches the caller;
            // result is written only on success.
            if (__builtin_mul_overflow(x, uint64_t(10), &x)) {
                return false;
            }
        }
    } else {
        // Truncates: 1500 with p = -3 gives 1. The loop also ends as soon as x is 0, because
        // further divisions change nothing.
        for (; p < 0 && x; ++p) {
            x /= 10;
        }
    }
    result = x;
    return true;
}
}

// Expands short years in two chained steps: 23 becomes 123 and then 2023, while 75 goes straight
// to 1975. Values from 160 on stay as they are, so 2023 is unchanged.
void TDateTimeFields::SetLooseYear(uint32_t year) noexcept
{
    if (year < 60) {
        year += 100;
    }
    if (year < 160) {
        year += 1900;
    }
    Year = year;
}

bool TDateTimeFields::IsOk() const noexcept
{
    // The month has to be checked before the day, because DaysInMonth uses it as a table index.
    if (Year < 1970 || Month < 1 || Month > 12) {
        return false;
    }
    // Day 0 would silently name the last day of the month before.
    if (Day < 1 || Day > DaysInMonth(Year, Month)) {
        return false;
    }
    // Second 60 is let through for leap seconds.
    if (Hour > 23 || Minute > 59 || Second > 60 || MicroSecond > 999999) {
        return false;
    }
    if (Year == 1970 && Month == 1 && Day == 1) {
        // The zone must not move the instant before the epoch.
        const int64_t secondsOfDay = int64_t(Hour) * 3600 + int64_t(Minute) * 60 + Second;
        // 1970-01-01T03:00+05:00 is rejected, as 10800 < 18000, while 05:00+05:00 gives exactly
        // the epoch. Signed 64-bit values keep an offset west of UTC negative in this comparison.
        if (secondsOfDay < int64_t(ZoneOffsetMinutes) * 60) {
            return false;
        }
    }
    return true;
}

// Converts the fields as if they were UTC and applies the zone offset last. TimeGM does not check
// the day or the time of day, so IsOk has to run first.
time_t TDateTimeFields::ToTimeT(time_t defaultTimeT) const noexcept
{
    if (!IsOk()) {
        return defaultTimeT;
    }
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = static_cast<int>(Year) - 1900;
    tm.tm_mon = static_cast<int>(Month) - 1;
    tm.tm_mday = static_cast<int>(Day);
    tm.tm_hour = static_cast<int>(Hour);
    tm.tm_min = static_cast<int>(Minute);
    tm.tm_sec = static_cast<int>(Second);
    const time_t t = TimeGM(&tm);
    if (t == static_cast<time_t>(-1)) {
        return defaultTimeT;
    }
    // The fields hold local time, so an offset east of UTC is subtracted: 03:43:20+05:30 loses 330
    // * 60 = 19800 s and becomes 22:13:20 of the day before.
    return t - static_cast<time_t>(ZoneOffsetMinutes) * 60;
}

TInstant TDateTimeFields::ToInstant(TInstant defaultValue) const noexcept
{
    // Here -1 stands for failure and is translated into the caller's default.
    const time_t t = ToTimeT(-1);
    if (t == static_cast<time_t>(-1)) {
        return defaultValue;
    }
    // The fraction is added after scaling, since zone offsets are whole minutes and cannot change
    // it: 1700000000 s and 123456 us give 1700000000123456.
    return TInstant::MicroSeconds(static_cast<uint64_t>(t) * 1000000 + MicroSecond);
}

TInstant TDateTimeParserBase::GetResult(int firstFinalState, TInstant defaultValue) const noexcept
{
    // The fields are used only after an accepting state; before that some of them have not been
    // read yet.
    if (cs < firstFinalState) {
        return defaultValue;
    }
    return DateTimeFields.ToInstant(defaultValue);
}

TIso8601DateTimeParser::TIso8601DateTimeParser() noexcept
    : TDateTimeParserBase(ISO_START)
{
}

// Returns false once the text cannot be valid any more. True means only that the text is a good
// beginning: "2023-1" also gives true, and GetResult decides whether it is complete. An empty
// piece changes nothing, and an error persists through later calls.
bool TIso8601DateTimeParser::ParsePart(const char* input, size_t len) noexcept
{
    const char* const end = input + len;
    for (const char* p = input; p != end && cs != ISO_ERROR; ++p) {
        const char c = *p;
        const bool digit = IsDigit(c);
        // Meaningless for a character that is not a digit, so the states use it only after testing
        // digit.
        const uint32_t d = static_cast<uint32_t>(c - '0');
        // Digit actions: the first digit of a number restarts it, later ones extend it.
        auto first = [&](int next) {
            I = d;
            Dc = 1;
            cs = next;
        };
        auto more = [&](int next) {
            // Cannot overflow: the longest number collected this way is a fraction of six digits.
            I = I * 10 + d;
            ++Dc;
            cs = next;
        };
        // Zone forms allowed after a complete time.
        auto zone = [&]() {
            if (c == 'Z' || c == 'z') {
                DateTimeFields.ZoneOffsetMinutes = 0;
                cs = ISO_ZONE_END;
            } else if (c == '+' || c == '-') {
                // The sign is stored because the offset digits come later, possibly in another
                // piece.
                Sign = c == '+' ? 1 : -1;
                cs = ISO_ZONE_HOUR1;
            } else if (IsZoneBlank(c)) {
                // After a blank only "+" or "-" may follow, so a trailing space, a second blank or
                // " Z" makes the text invalid.
                cs = ISO_ZONE_BLANK;
            } else {
                cs = ISO_ERROR;
            }
        };

        switch (cs) {
            case ISO_START:
                // The casts to void give both arms of the conditional the same type, as first()
                // and more() return nothing.
                digit ? first(ISO_YEAR2) : void(cs = ISO_ERROR);
                break;
            case ISO_YEAR2:
                digit ? more(ISO_YEAR3) : void(cs = ISO_ERROR);
                break;
            case ISO_YEAR3:
                digit ? more(ISO_YEAR4) : void(cs = ISO_ERROR);
                break;
            case ISO_YEAR4:
                if (digit) {
                    more(ISO_AFTER_YEAR);
                    // Four digits are required here, but they still pass through the short-year
                    // rule: "0023" means 2023.
                    DateTimeFields.SetLooseYear(I);
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_AFTER_YEAR:
                // This character chooses between the extended and the basic date; each branch then
                // insists on its own form, so 2023-1114 fails.
                if (c == '-') {
                    cs = ISO_EXT_MONTH1;
                } else {
                    digit ? first(ISO_BASIC_MONTH2) : void(cs = ISO_ERROR);
                }
                break;
            case ISO_EXT_MONTH1:
                digit ? first(ISO_EXT_MONTH2) : void(cs = ISO_ERROR);
                break;
            case ISO_EXT_MONTH2:
                if (digit) {
                    more(ISO_EXT_DASH);
                    DateTimeFields.Month = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_EXT_DASH:
                cs = c == '-' ? ISO_DAY1 : ISO_ERROR;
                break;
            case ISO_BASIC_MONTH2:
                if (digit) {
                    more(ISO_DAY1);
                    DateTimeFields.Month = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_DAY1:
                digit ? first(ISO_DAY2) : void(cs = ISO_ERROR);
                break;
            case ISO_DAY2:
                if (digit) {
                    // Both date forms meet in this state, so the style of the time is independent
                    // of the date's: 20231114T22:13:20 is accepted.
                    more(ISO_DATE);
                    DateTimeFields.Day = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_DATE:
                // A date alone is complete, but a separator commits the text to a time with at
                // least hours and minutes.
                cs = (c == 'T' || c == 't' || c == ' ') ? ISO_HOUR1 : ISO_ERROR;
                break;
            case ISO_HOUR1:
                digit ? first(ISO_HOUR2) : void(cs = ISO_ERROR);
                break;
            case ISO_HOUR2:
                if (digit) {
                    more(ISO_AFTER_HOUR);
                    DateTimeFields.Hour = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_AFTER_HOUR:
                if (c == ':') {
                    cs = ISO_EXT_MINUTE1;
                } else {
                    digit ? first(ISO_BASIC_MINUTE2) : void(cs = ISO_ERROR);
                }
                break;
            case ISO_EXT_MINUTE1:
                digit ? first(ISO_EXT_MINUTE2) : void(cs = ISO_ERROR);
                break;
            case ISO_EXT_MINUTE2:
                if (digit) {
                    more(ISO_EXT_HM);
                    DateTimeFields.Minute = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_EXT_HM:
                c == ':' ? void(cs = ISO_EXT_SECOND1) : zone();
                break;
            case ISO_EXT_SECOND1:
                digit ? first(ISO_EXT_SECOND2) : void(cs = ISO_ERROR);
                break;
            case ISO_EXT_SECOND2:
                if (digit) {
                    more(ISO_EXT_HMS);
                    DateTimeFields.Second = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_EXT_HMS:
                // Fractions exist only in the extended form; after hhmmss a "." goes to zone() and
                // is an error.
                c == '.' ? void(cs = ISO_FRACTION1) : zone();
                break;
            case ISO_FRACTION1:
                if (digit) {
                    first(ISO_FRACTION);
                    // MicroSecond is brought up to date after each digit, because the text may end
                    // after any of them: ".5" gives 5 * 100000 = 500000.
                    DateTimeFields.MicroSecond = I * MICRO_SCALE[Dc];
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_FRACTION:
                if (!digit) {
                    zone();
                } else if (Dc < 6) {
                    // Dc is below 6 before this call and at most 6 after it, which keeps the table
                    // index in range. Longer fractions are cut, not rounded: .1234567 gives
                    // 123456.
                    more(ISO_FRACTION);
                    DateTimeFields.MicroSecond = I * MICRO_SCALE[Dc];
                }
                // digits beyond the sixth are accepted and ignored
                break;
            case ISO_BASIC_MINUTE2:
                if (digit) {
                    more(ISO_BASIC_HM);
                    DateTimeFields.Minute = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_BASIC_HM:
                // Without a colon, a digit after hhmm can only start the seconds.
                digit ? first(ISO_BASIC_SECOND2) : zone();
                break;
            case ISO_BASIC_SECOND2:
                if (digit) {
                    more(ISO_BASIC_HMS);
                    DateTimeFields.Second = I;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_BASIC_HMS:
                zone();
                break;
            case ISO_ZONE_BLANK:
                if (c == '+' || c == '-') {
                    Sign = c == '+' ? 1 : -1;
                    cs = ISO_ZONE_HOUR1;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_ZONE_HOUR1:
                digit ? first(ISO_ZONE_HOUR2) : void(cs = ISO_ERROR);
                break;
            case ISO_ZONE_HOUR2:
                if (digit) {
                    more(ISO_ZONE_HOUR);
                    // Assigned from the hours alone because "+05" is already a complete zone: 5 *
                    // 60 = 300 minutes.
                    DateTimeFields.ZoneOffsetMinutes = Sign * static_cast<int32_t>(I) * 60;
                } else {
                    cs = ISO_ERROR;
                }
                break;
            case ISO_ZONE_HOUR:
                if (c == ':') {
                    cs = ISO_ZONE_COLON;
                } else {
                    digit ? first(ISO_ZONE_MINUTE2) : void(cs = ISO_ERROR);
                }
                break;
            case ISO_ZONE_COLON:
                digit ? first(ISO_ZONE_COLON_MINUTE2) : void(cs = ISO_ERROR);
                break;
            case ISO_ZONE_MINUTE2:
            case ISO_ZONE_COLON_MINUTE2:
                if (digit) {
                    more(ISO_ZONE_END);
                    // The minutes take the sign of the hours: -03:30 gives -180 - 30 = -210.
                    DateTimeFields.ZoneOffsetMinutes += Sign * static_cast<int32_t>(I);
                } else {
                    cs = ISO_ERROR;
                }
                break;
            default: // ISO_ZONE_END: nothing may follow
                cs = ISO_ERROR;
                break;
        }
    }
    return cs != ISO_ERROR;
}

TInstant TIso8601DateTimeParser::GetResult(TInstant defaultValue) const noexcept
{
    // A text that stops early, such as "2023-11", is in a state below ISO_FIRST_FINAL and gives
    // defaultValue.
    return TDateTimeParserBase::GetResult(ISO_FIRST_FINAL, defaultValue);
}

TDurationParser::TDurationParser() noexcept
    : cs(DUR_START)
{
}

// Accepts digits, an optional fraction and an optional lower-case unit, with no blanks and no
// second unit, so "1h30m" fails at the "3". The number is stored as separate integer parts, which
// avoids floating-point rounding.
bool TDurationParser::ParsePart(const char* input, size_t len) noexcept
{
    const char* const end = input + len;
    for (const char* p = input; p != end && cs != DUR_ERROR; ++p) {
        const char c = *p;
        const bool digit = IsDigit(c);
        // A unit letter after the number.
        auto unit = [&]() {
            switch (c) {
                case 'w':
                    // A unit is Multiplier * 10^MultiplierPower microseconds; a week is 604800 s,
                    // scaled by 10^6. A number without a unit keeps the initial values of both
                    // members.
                    Multiplier = 604800;
                    MultiplierPower = 6;
                    cs = DUR_UNIT_END;
                    break;
                case 'd':
                    Multiplier = 86400;
                    MultiplierPower = 6;
                    cs = DUR_UNIT_END;
                    break;
                case 'h':
                    Multiplier = 3600;
                    MultiplierPower = 6;
                    cs = DUR_UNIT_END;
                    break;
                case 'm':
                    // Taken as minutes for now; DUR_M overwrites both values if an "s" follows.
                    Multiplier = 60;
                    MultiplierPower = 6;
                    cs = DUR_M;
                    break;
                case 's':
                    Multiplier = 1;
                    MultiplierPower = 6;
                    cs = DUR_UNIT_END;
                    break;
                case 'u':
                    // "u" and "n" mean nothing without the "s", so no multiplier is set until it
                    // arrives.
                    cs = DUR_U;
                    break;
                case 'n':
                    cs = DUR_N;
                    break;
                default:
                    cs = DUR_ERROR;
                    break;
            }
        };

        switch (cs) {
            case DUR_START:
            case DUR_INTEGER:
                if (digit) {
                    const uint64_t d = static_cast<uint64_t>(c - '0');
                    if (cs == DUR_START) {
                        I = 0;
                        Dc = 0;
                    }
                    // An integer part beyond 64 bits cannot be represented: an error, not a wrap.
                    if (__builtin_mul_overflow(I, uint64_t(10), &I) || __builtin_add_overflow(I, d, &I)) {
                        cs = DUR_ERROR;
                        break;
                    }
                    ++Dc;
                    // Copied only after both overflow checks have passed, so IntegerPart never
                    // holds a wrapped value.
                    IntegerPart = I;
                    cs = DUR_INTEGER;
                } else if (cs == DUR_INTEGER) {
                    // At least one digit must come before the point, so ".5" fails in DUR_START;
                    // "5." is left incomplete in DUR_FRACTION1.
                    c == '.' ? void(cs = DUR_FRACTION1) : unit();
                } else {
                    cs = DUR_ERROR;
                }
                break;
            case DUR_FRACTION1:
            case DUR_FRACTION:
                if (digit) {
                    if (FractionDigits < 6) {
                        // FractionDigits records leading zeros that the number itself loses:
                        // "1.05" stores 5 with two digits. With six digits at most, the value fits
                        // easily into 32 bits.
                        FractionPart = FractionPart * 10 + static_cast<uint32_t>(c - '0');
                        ++FractionDigits;
                    }
                    // digits beyond the sixth are accepted and ignored
                    cs = DUR_FRACTION;
                } else if (cs == DUR_FRACTION) {
                    unit();
                } else {
                    cs = DUR_ERROR;
                }
                break;
            case DUR_M:
                if (c == 's') {
                    Multiplier = 1;
                    MultiplierPower = 3;
                    cs = DUR_UNIT_END;
                } else {
                    cs = DUR_ERROR;
                }
                break;
            case DUR_U:
            case DUR_N:
                if (c == 's') {
                    Multiplier = 1;
                    // Reads cs to tell "us" from "ns", so it has to come before the state changes
                    // on the next line.
                    MultiplierPower = cs == DUR_U ? 0 : -3;
                    cs = DUR_UNIT_END;
                } else {
                    cs = DUR_ERROR;
                }
                break;
            default: // DUR_UNIT_END: nothing may follow
                cs = DUR_ERROR;
                break;
        }
    }
    return cs != DUR_ERROR;
}

TDuration TDurationParser::GetResult(TDuration defaultValue) const noexcept
{
    if (cs < DUR_FIRST_FINAL) {
        return defaultValue;
    }
    // Multiplier * 10^power * IntegerPart + Multiplier * FractionPart * 10^(power - digits),
    // every step checked: a value beyond 64 bits is a parse error.
    const uint64_t multiplier = static_cast<uint64_t>(Multiplier);
    // For "1.5h" the integer part is 1 * 10^6 * 3600 = 3600000000 and the fraction 5 * 10^5 * 3600
    // = 1800000000, together 5400000000 us.
    uint64_t integer = 0;
    uint64_t fraction = 0;
    uint64_t result = 0;
    // DecPower must run before the multiplication that uses its output. A negative power, which
    // drops digits, occurs only with units whose Multiplier is 1: the others have power 6 and a
    // fraction has at most six digits. "1500ns" gives 1 us.
    if (!DecPower(IntegerPart, MultiplierPower, integer) || !DecPower(FractionPart, MultiplierPower - FractionDigits, fraction) ||
        __builtin_mul_overflow(integer, multiplier, &integer) || __builtin_mul_overflow(fraction, multiplier, &fraction) ||
        __builtin_add_overflow(integer, fraction, &result)) {
        // Overflow gives the same default as malformed text, so a caller cannot tell the two
        // apart.
        return defaultValue;
    }
    return TDuration::MicroSeconds(result);
}

#include <util/string/cast.h>

#include <util/generic/singleton.h>
#include <util/string/decimal.h>
#include <util/string/escape.h>
#include <util/string/type.h>
#include <util/system/kassert.h>

#include <double-conversion/double-conversion.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {
using double_conversion::DoubleToStringConverter;
using double_conversion::StringBuilder;
using double_conversion::StringToDoubleConverter;

// ---- integer formatting ----

// Octal and hexadecimal digits; decimal text comes from FormatDecimal.
constexpr char DIGITS[] = "0123456789ABCDEF";

[[noreturn]] void ThrowZeroLength()
{
    kthrow kexception() << "zero length";
}

[[noreturn]] void ThrowNoRoom()
{
    kthrow kexception() << "not enough room in buffer";
}

template <unsigned base, class TUnsigned>
inline size_t DigitCount(TUnsigned v) noexcept
{
    size_t n = 1;
    while (v >= base) {
        v /= base;
        ++n;
    }
    return n;
}

// Writes the octal or hexadecimal digits of v into buf (len >= 1); throws when they
// do not fit.
template <unsigned base, class TUnsigned>
inline size_t FormatUnsigned(TUnsigned v, char* buf, size_t len)
{
    const size_t n = DigitCount<base>(v);
    if (n > len) {
        ThrowNoRoom();
    }
    char* p = buf + n;
    do {
        *--p = DIGITS[v % base];
        v /= base;
    } while (v);
    return n;
}

// Writes the decimal text of value into buf (len >= 1); throws when it does not fit.
template <class T>
inline size_t FormatDecimalChecked(T value, char* buf, size_t len)
{
    if (len >= MaxDecimalLength) {
        return FormatDecimal(value, buf);
    }
    char text[MaxDecimalLength];
    const size_t n = FormatDecimal(value, text);
    if (n > len) {
        ThrowNoRoom();
    }
    memcpy(buf, text, n);
    return n;
}

// ---- integer parsing ----

enum class EParseStatus
{
    Ok,
    Empty,
    PlusOnly,
    MinusOnly,
    UnexpectedSymbol,
    Overflow,
};

struct TParseResult
{
    EParseStatus Status;
    size_t Pos; // offset of the unexpected byte from the start of the input
};

// Digit values of '0'-'9', 'A'-'F' and 'a'-'f'; 20 for every other byte below 'g'.
// Bytes from 'g' (103) on are never digits.
constexpr unsigned char DIGIT_VALUES[103] = {
    20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
    20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
    20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 20, 20, 20, 20, 20,
    20, 10, 11, 12, 13, 14, 15, 20, 20, 20, 20, 20, 20, 20, 20, 20,
    20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
    20, 10, 11, 12, 13, 14, 15};

inline unsigned DigitValue(char c) noexcept
{
    const unsigned char b = static_cast<unsigned char>(c);
    return b < sizeof(DIGIT_VALUES) ? DIGIT_VALUES[b] : 20;
}

// The longest digit run whose value fits into 64 bits whatever the digits.
template <unsigned base>
constexpr size_t FAST_PATH_DIGITS = base == 10 ? 19 : base == 8 ? 21
                                                                : 15;

// Parses the digits [p, end) into a magnitude not above bound.
template <unsigned base>
inline TParseResult ParseMagnitude(const char* begin, const char* p, const char* end, uint64_t bound, uint64_t& result) noexcept
{
    if (static_cast<size_t>(end - p) <= FAST_PATH_DIGITS<base>) {
        uint64_t v = 0;
        const char* q = p;
        bool ok = true;
        for (; end - q >= 2; q += 2) {
            const unsigned d1 = DigitValue(q[0]);
            const unsigned d2 = DigitValue(q[1]);
            if (d1 >= base || d2 >= base) {
                ok = false;
                break;
            }
            v = v * (base * base) + d1 * base + d2;
        }
        if (ok && q != end) {
            const unsigned d = DigitValue(*q);
            if (d >= base) {
                ok = false;
            } else {
                v = v * base + d;
            }
        }
        if (ok && v <= bound) {
            result = v;
            return {EParseStatus::Ok, 0};
        }
    }
    // Slow path: the first problem from the left decides.
    uint64_t v = 0;
    for (; p != end; ++p) {
        const unsigned d = DigitValue(*p);
        if (d >= base) {
            return {EParseStatus::UnexpectedSymbol, static_cast<size_t>(p - begin)};
        }
        if (v > bound / base || bound - d < v * base) {
            return {EParseStatus::Overflow, 0};
        }
        v = v * base + d;
    }
    result = v;
    return {EParseStatus::Ok, 0};
}

template <class T, unsigned base>
inline TParseResult ParseInt(const char* data, size_t len, T& result) noexcept
{
    using TUnsigned = std::make_unsigned_t<T>;
    if (len == 0) {
        return {EParseStatus::Empty, 0};
    }
    const char* p = data;
    const char* const end = data + len;
    bool negative = false;
    uint64_t bound = std::numeric_limits<TUnsigned>::max();
    if constexpr (std::is_signed_v<T>) {
        bound = static_cast<uint64_t>(std::numeric_limits<T>::max());
        if (*p == '-') {
            negative = true;
            bound += 1;
            if (++p == end) {
                return {EParseStatus::MinusOnly, 0};
            }
        } else if (*p == '+') {
            if (++p == end) {
                return {EParseStatus::PlusOnly, 0};
            }
        }
    } else {
        if (*p == '+') {
            if (++p == end) {
                return {EParseStatus::PlusOnly, 0};
            }
        }
    }
    uint64_t magnitude = 0;
    const TParseResult r = ParseMagnitude<base>(data, p, end, bound, magnitude);
    if (r.Status != EParseStatus::Ok) {
        return r;
    }
    if (negative) {
        // Modular conversion: the magnitude of the minimum value works too.
        result = static_cast<T>(static_cast<TUnsigned>(0) - static_cast<TUnsigned>(magnitude));
    } else {
        result = static_cast<T>(magnitude);
    }
    return r;
}

[[noreturn]] void ThrowIntParseError(const TParseResult& r, const char* data, size_t len)
{
    switch (r.Status) {
        case EParseStatus::Empty:
            kthrow TFromStringException() << "Cannot parse empty string as number. ";
        case EParseStatus::PlusOnly:
            kthrow TFromStringException() << "Cannot parse string \"+\" as number. ";
        case EParseStatus::MinusOnly:
            kthrow TFromStringException() << "Cannot parse string \"-\" as number. ";
        case EParseStatus::UnexpectedSymbol:
            kthrow TFromStringException() << "Unexpected symbol \"" << EscapeC(TString(1, data[r.Pos])) << "\" at pos "
                                          << r.Pos << " in string " << TString(data, len).Quote() << ". ";
        case EParseStatus::Overflow:
        case EParseStatus::Ok:
            break;
    }
    kthrow TFromStringException() << "Integer overflow in string " << TString(data, len).Quote() << ". ";
}

template <class T, unsigned base>
inline T IntFromStringImpl(const char* data, size_t len)
{
    T result;
    const TParseResult r = ParseInt<T, base>(data, len, result);
    if (r.Status != EParseStatus::Ok) {
        ThrowIntParseError(r, data, len);
    }
    return result;
}

// ---- floating point ----

// The two process-wide converters: created on first use, destroyed at exit
// with priority 0; they hold no mutable state and serve every thread.
struct TParserConverter : StringToDoubleConverter
{
    TParserConverter() noexcept
        : StringToDoubleConverter(
              StringToDoubleConverter::ALLOW_HEX | StringToDoubleConverter::ALLOW_TRAILING_JUNK |
                  StringToDoubleConverter::ALLOW_LEADING_SPACES,
              0.0, std::numeric_limits<double>::quiet_NaN(), nullptr, nullptr)
    {
    }
};

struct TToStringConverterNoPad : DoubleToStringConverter
{
    TToStringConverterNoPad() noexcept
        : DoubleToStringConverter(DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN, "inf", "nan", 'e', -10, 21, 4, 0, 0)
    {
    }
};

inline const StringToDoubleConverter& Parser()
{
    return *SingletonWithPriority<TParserConverter, 0>();
}

inline const DoubleToStringConverter& ToStringConverterNoPad()
{
    return *SingletonWithPriority<TToStringConverterNoPad, 0>();
}

// Longest converter output of any mode (fixed: sign, 60 digits, point, 100
// digits; precision: 120 digits, sign, point, padding and exponent), plus the
// byte the exponent fix-up adds and the terminating zero, rounded up.
constexpr size_t MAX_FLOAT_TEXT = 256;

// Drops trailing zeros of the fraction (and a bare point); the exponent moves left.
size_t FixZeros(char* buf, size_t len) noexcept
{
    char* const end = buf + len;
    char* const point = static_cast<char*>(memchr(buf, '.', len));
    if (!point) {
        return len;
    }
    char* const exp = static_cast<char*>(memchr(point, 'e', end - point));
    char* const fractionEnd = exp ? exp : end;
    char* keep = fractionEnd;
    while (keep > point + 1 && keep[-1] == '0') {
        --keep;
    }
    if (keep == point + 1) {
        keep = point;
    }
    if (keep == fractionEnd) {
        return len;
    }
    const size_t tail = end - fractionEnd;
    memmove(keep, fractionEnd, tail);
    return (keep - buf) + tail;
}

// A one-digit exponent gains a leading zero (1e+5 -> 1e+05); then the
// terminating zero. buf must have room for two more bytes.
size_t FixEnd(char* buf, size_t len) noexcept
{
    if (len > 2) {
        const char c = buf[len - 2];
        if (c == '-' || c == '+') {
            buf[len] = buf[len - 1];
            buf[len - 1] = '0';
            ++len;
        }
    }
    buf[len] = 0;
    return len;
}

// Longest text of the shortest mode: a sign, "0.", nine zeros and 17 digits, or 21
// digits and a sign; the exponent fix-up's byte and the terminating zero included.
constexpr size_t MAX_SHORTEST_TEXT = 32;

// The shortest mode of the printer (ToStringConverterNoPad's ToShortest) followed by
// the exponent fix-up and the terminating zero, into buf of MAX_SHORTEST_TEXT bytes.
// The digits are the standard library's shortest round-trip digits, which are the
// printer's: the fewest that read back exactly, the closest of those, ties to even.
// They are laid out as the printer lays them out: positional notation for a decimal
// exponent k with -10 <= k < 21, otherwise d[.ddd]e(+|-)k.
size_t FormatShortest(double value, char* buf) noexcept
{
    char* out = buf;
    if (!std::isfinite(value)) {
        if (std::isnan(value)) {
            std::memcpy(out, "nan", 4);
            return 3;
        }
        if (value < 0) {
            *out++ = '-';
        }
        std::memcpy(out, "inf", 4);
        return out + 3 - buf;
    }
    char scientific[32];
    const char* const end = std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific).ptr;
    const char* p = scientific;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    // d[.ddd]e(+|-)xx
    char digits[17];
    int count = 0;
    digits[count++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') {
            digits[count++] = *p++;
        }
    }
    ++p;
    const bool negativeExponent = *p++ == '-';
    int exponent = 0;
    for (; p != end; ++p) {
        exponent = exponent * 10 + (*p - '0');
    }
    if (negativeExponent) {
        exponent = -exponent;
    }

    if (-10 <= exponent && exponent < 21) {
        const int point = exponent + 1; // digits before the decimal point
        if (point <= 0) {
            *out++ = '0';
            *out++ = '.';
            std::memset(out, '0', -point);
            out += -point;
            std::memcpy(out, digits, count);
            out += count;
        } else if (point >= count) {
            std::memcpy(out, digits, count);
            out += count;
            std::memset(out, '0', point - count);
            out += point - count;
        } else {
            std::memcpy(out, digits, point);
            out += point;
            *out++ = '.';
            std::memcpy(out, digits + point, count - point);
            out += count - point;
        }
        *out = 0;
        return out - buf;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, count - 1);
        out += count - 1;
    }
    *out++ = 'e';
    unsigned magnitude = exponent;
    if (exponent < 0) {
        *out++ = '-';
        magnitude = -exponent;
    } else {
        *out++ = '+';
    }
    // The exponent fix-up: at least two digits.
    if (magnitude >= 100) {
        *out++ = static_cast<char>('0' + magnitude / 100);
        magnitude %= 100;
    }
    *out++ = static_cast<char>('0' + magnitude / 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    *out = 0;
    return out - buf;
}

// Converts into buf, which holds at least MAX_FLOAT_TEXT bytes; returns the
// length of the text and whether a terminating zero belongs to it.
size_t FloatToStringUnchecked(double value, char* buf, EFloatToStringMode mode, int ndigits, bool& zeroTerminated)
{
    const DoubleToStringConverter& printer = ToStringConverterNoPad();
    // The builder is finalized before the fix-ups, which rewrite the text in place.
    StringBuilder builder(buf, static_cast<int>(MAX_FLOAT_TEXT));
    if (mode == PREC_NDIGITS) {
        const int digits = ndigits < 1 ? 1 : ndigits > 120 ? 120
                                                           : ndigits;
        const bool ok = printer.ToPrecision(value, digits, &builder);
        K_VERIFY(ok, " conversion failed");
        const size_t len = builder.position();
        builder.Finalize();
        zeroTerminated = true;
        return FixEnd(buf, FixZeros(buf, len));
    }
    if (mode != PREC_AUTO) {
        // A negative digit count is refused here like too many digits.
        if (ndigits >= 0 && printer.ToFixed(value, ndigits, &builder)) {
            size_t len = builder.position();
            builder.Finalize();
            if (mode == PREC_POINT_DIGITS_STRIP_ZEROES) {
                len = FixZeros(buf, len);
            }
            zeroTerminated = false;
            return len;
        }
        // Done with the builder before the text is written past it.
        builder.Reset();
        builder.Finalize();
    }
    zeroTerminated = true;
    return FormatShortest(value, buf);
}
}

template <int base, class T>
size_t IntToString(T value, char* buf, size_t len)
{
    static_assert(::NPrivate::IsCastInteger<T>);
    static_assert(base == 8 || base == 10 || base == 16);
    if (len == 0) {
        ThrowZeroLength();
    }
    if constexpr (base == 10) {
        return FormatDecimalChecked(value, buf, len);
    } else {
        using TUnsigned = std::conditional_t<sizeof(T) <= sizeof(uint32_t), uint32_t, uint64_t>;
        if constexpr (std::is_signed_v<T>) {
            if (value < 0) {
                if (len < 2) {
                    ThrowNoRoom();
                }
                *buf = '-';
                // Negating in unsigned arithmetic keeps the minimum value intact.
                const TUnsigned magnitude = static_cast<TUnsigned>(0) - static_cast<TUnsigned>(value);
                return 1 + FormatUnsigned<base>(magnitude, buf + 1, len - 1);
            }
        }
        return FormatUnsigned<base>(static_cast<TUnsigned>(value), buf, len);
    }
}

size_t ToString(double value, char* buf, size_t len)
{
    return FloatToString(value, buf, len, PREC_NDIGITS, 10);
}

size_t FloatToString(double value, char* buf, size_t len, EFloatToStringMode mode, int ndigits)
{
    if (mode == PREC_AUTO) {
        if (len >= MAX_SHORTEST_TEXT) {
            return FormatShortest(value, buf);
        }
        char tmp[MAX_SHORTEST_TEXT];
        const size_t n = FormatShortest(value, tmp);
        if (n + 1 > len) {
            ThrowNoRoom();
        }
        memcpy(buf, tmp, n + 1);
        return n;
    }
    bool zeroTerminated = false;
    if (len >= MAX_FLOAT_TEXT) {
        return FloatToStringUnchecked(value, buf, mode, ndigits, zeroTerminated);
    }
    // A short buffer: convert aside, then copy what fits or refuse.
    char tmp[MAX_FLOAT_TEXT];
    const size_t n = FloatToStringUnchecked(value, tmp, mode, ndigits, zeroTerminated);
    if (n + (zeroTerminated ? 1 : 0) > len) {
        ThrowNoRoom();
    }
    memcpy(buf, tmp, n + (zeroTerminated ? 1 : 0));
    return n;
}

namespace {
inline bool IsDecimalDigit(char c) noexcept
{
    return static_cast<unsigned char>(c - '0') < 10;
}

// The plain decimal forms, [-](digits[.[digits]]|.digits)[(e|E)[+|-]digits], read with
// std::from_chars. Both readers round correctly, so they agree wherever both take the
// text; everything else (leading blanks, '+', 0x integers, inf and nan, a number that
// runs on into letters, signs or a second point, values beyond the range of doubles)
// is left to the parser converter. True and the value and its end when the quick path
// took the text.
inline bool TryQuickStrToD(const char* b, const char* e, double& value, const char*& end) noexcept
{
    const char* p = b;
    if (p != e && *p == '-') {
        ++p;
    }
    if (p == e || !(IsDecimalDigit(*p) || *p == '.')) {
        return false;
    }
    const auto r = std::from_chars(b, e, value);
    if (r.ec != std::errc()) {
        return false;
    }
    if (r.ptr != e) {
        const char next = *r.ptr;
        const char lower = static_cast<char>(next | 0x20);
        if (IsDecimalDigit(next) || (lower >= 'a' && lower <= 'z') || next == '.' || next == '+' || next == '-') {
            return false;
        }
    }
    end = r.ptr;
    return true;
}
}

double StrToD(const char* b, const char* e, char** end)
{
    double quick;
    const char* quickEnd;
    if (TryQuickStrToD(b, e, quick, quickEnd)) {
        if (end) {
            *end = const_cast<char*>(quickEnd);
        }
        return quick;
    }
    // The converter counts in int; longer texts are read up to that limit.
    const size_t len = static_cast<size_t>(e - b);
    const int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    int processed = 0;
    const double value = Parser().StringToDouble(b, n, &processed);
    if (end) {
        *end = const_cast<char*>(b + processed);
    }
    return value;
}

template <class T>
bool TryFromString(const char* data, size_t len, T& result)
{
    if constexpr (::NPrivate::IsCastInteger<T>) {
        T value;
        if (ParseInt<T, 10>(data, len, value).Status != EParseStatus::Ok) {
            return false;
        }
        result = value;
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (len == 1 && (*data == '0' || *data == '1')) {
            result = *data == '1';
            return true;
        }
        const TStringBuf text(data, len);
        if (IsTrue(text)) {
            result = true;
            return true;
        }
        if (IsFalse(text)) {
            result = false;
            return true;
        }
        return false;
    } else if constexpr (std::is_same_v<T, double>) {
        if (len == 0) {
            return false;
        }
        char* end = nullptr;
        const double value = StrToD(data, data + len, &end);
        if (end != data + len) {
            return false;
        }
        result = value;
        return true;
    } else {
        static_assert(std::is_same_v<T, TString>);
        result = TString(data, len);
        return true;
    }
}

template <class T>
T FromString(const char* data, size_t len)
{
    if constexpr (::NPrivate::IsCastInteger<T>) {
        return IntFromStringImpl<T, 10>(data, len);
    } else if constexpr (std::is_same_v<T, bool>) {
        bool result;
        if (!TryFromString<bool>(data, len, result)) {
            kthrow TFromStringException() << "Cannot parse bool(" << TStringBuf(data, len) << "). ";
        }
        return result;
    } else if constexpr (std::is_same_v<T, double>) {
        double result;
        if (!TryFromString<double>(data, len, result)) {
            kthrow TFromStringException() << "cannot parse float(" << TStringBuf(data, len) << ")";
        }
        return result;
    } else {
        static_assert(std::is_same_v<T, TString>);
        return TString(data, len);
    }
}

template <class T, int base>
T IntFromString(const char* data, size_t len)
{
    return IntFromStringImpl<T, base>(data, len);
}

template <int base, class T>
bool TryIntFromString(const char* data, size_t len, T& result)
{
    T value;
    if (ParseInt<T, base>(data, len, value).Status != EParseStatus::Ok) {
        return false;
    }
    result = value;
    return true;
}

#define K_INSTANTIATE_INT_CONVERSIONS(T) \
    template size_t IntToString<8, T>(T, char*, size_t); \
    template size_t IntToString<10, T>(T, char*, size_t); \
    template size_t IntToString<16, T>(T, char*, size_t); \
    template bool TryFromString<T>(const char*, size_t, T&); \
    template T FromString<T>(const char*, size_t); \
    template T IntFromString<T, 8>(const char*, size_t); \
    template T IntFromString<T, 10>(const char*, size_t); \
    template T IntFromString<T, 16>(const char*, size_t); \
    template bool TryIntFromString<8, T>(const char*, size_t, T&); \
    template bool TryIntFromString<10, T>(const char*, size_t, T&); \
    template bool TryIntFromString<16, T>(const char*, size_t, T&);

// Every integer type, for every base.
K_INSTANTIATE_INT_CONVERSIONS(signed char)
K_INSTANTIATE_INT_CONVERSIONS(unsigned char)
K_INSTANTIATE_INT_CONVERSIONS(short)
K_INSTANTIATE_INT_CONVERSIONS(unsigned short)
K_INSTANTIATE_INT_CONVERSIONS(int)
K_INSTANTIATE_INT_CONVERSIONS(unsigned int)
K_INSTANTIATE_INT_CONVERSIONS(long)
K_INSTANTIATE_INT_CONVERSIONS(unsigned long)
K_INSTANTIATE_INT_CONVERSIONS(long long)
K_INSTANTIATE_INT_CONVERSIONS(unsigned long long)

#undef K_INSTANTIATE_INT_CONVERSIONS

template bool TryFromString<bool>(const char*, size_t, bool&);
template bool TryFromString<double>(const char*, size_t, double&);
template bool TryFromString<TString>(const char*, size_t, TString&);
template bool FromString<bool>(const char*, size_t);
template double FromString<double>(const char*, size_t);
template TString FromString<TString>(const char*, size_t);

#pragma once

// Conversions between text and numbers.
//
//   ToString(42)                        -> "42"       (any printable value: through its Out<T>)
//   ToString(value, buf, len)           -> bytes written, no terminating zero (integers)
//   IntToString<16>(255u, buf, len)     -> "FF"
//   FromString<int>("-12")              -> -12, or throws TFromStringException naming the text
//   TryFromString<int>(text, out)       -> false and `out` untouched on any rejection
//   IntFromString<unsigned int, 8>(p, n), TryIntFromString<16>(p, n, out)
//   StrToD(b, e, &end), FloatToString(v, buf, len, mode, ndigits)
//
// Integer syntax is strict: an optional single sign ('-' only for signed types),
// then one or more digits of the base and nothing else. Booleans accept "1", "0"
// and the words of IsTrue/IsFalse; doubles accept leading blanks and 0x integers.
// Every function is free of shared mutable state and may be called from any thread.

#include <util/generic/kexception.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/generic/string_builder.h>

#include <cstddef>
#include <type_traits>

namespace NPrivate {
// The integer types the conversions handle (characters and bool are not numbers here).
template <class T>
inline constexpr bool IsCastInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
}

// Formatting modes of FloatToString.
enum EFloatToStringMode
{
    PREC_AUTO = 0, // shortest text that reads back exactly
    PREC_NDIGITS = 2, // ndigits significant digits (1-120), trailing zeros dropped
    PREC_POINT_DIGITS = 3, // fixed notation, ndigits after the point
    PREC_POINT_DIGITS_STRIP_ZEROES = 4, // fixed notation, ndigits after the point, trailing zeros dropped
};

// Integers to text. Writes the digits (and a leading '-') into buf without a
// terminating zero and returns their count. Throws kexception "zero length" for
// len 0 and "not enough room in buffer" when the text does not fit. Digits above
// 9 are upper-case letters. Instantiated for bases 8, 10 and 16.
template <int base, class T>
size_t IntToString(T value, char* buf, size_t len);

template <class T, std::enable_if_t<::NPrivate::IsCastInteger<T>, int> = 0>
inline size_t ToString(T value, char* buf, size_t len)
{
    return IntToString<10>(value, buf, len);
}

// Up to ten significant digits (as FloatToString in PREC_NDIGITS mode with 10),
// followed by a terminating zero; returns the length without the zero.
size_t ToString(double value, char* buf, size_t len);

// Writes the text of `value` in `mode` into buf and returns its length. The
// automatic and the significant-digits modes also write a terminating zero
// after the text; the fixed modes do not. A fixed mode that the converter
// refuses (magnitude of 1e60 or more, more than 100 or fewer than 0 digits)
// falls back to the automatic mode. Throws kexception "not enough room in
// buffer" when the text (and its zero, where one is written) does not fit.
size_t FloatToString(double value, char* buf, size_t len, EFloatToStringMode mode = PREC_AUTO, int ndigits = 0);

// Parses a double from [b, e): leading blanks and 0x integers are accepted,
// parsing stops before the first byte that cannot continue the number. When
// end is not null, *end receives the position after the consumed bytes.
double StrToD(const char* b, const char* e, char** end);

// Any value to text: numbers through the formatters above, anything else
// through its output operator.
template <class T>
inline TString ToString(const T& t)
{
    using TValue = std::remove_cv_t<T>;
    if constexpr (::NPrivate::IsCastInteger<TValue> || std::is_same_v<TValue, double>) {
        char buf[512];
        return TString(buf, ToString(t, buf, sizeof(buf)));
    } else if constexpr (std::is_same_v<TValue, TString>) {
        return t;
    } else {
        NPrivateStringBuilder::TStringBuilder builder;
        builder << t;
        return builder;
    }
}

// Text to values. Defined for the integer types, bool, double and TString.
template <class T>
bool TryFromString(const char* data, size_t len, T& result);

template <class T>
T FromString(const char* data, size_t len);

template <class T, class TStringType>
inline bool TryFromString(const TStringType& text, T& result)
{
    const TStringBuf s(text);
    return TryFromString<T>(s.data(), s.size(), result);
}

template <class T, class TStringType>
inline T FromString(const TStringType& text)
{
    const TStringBuf s(text);
    return FromString<T>(s.data(), s.size());
}

// Integers of a given base (8, 10 or 16), with the same syntax and messages as
// FromString. Hexadecimal digits may be of either case; no "0x" prefix.
template <class T, int base>
T IntFromString(const char* data, size_t len);

template <class T, int base, class TStringType>
inline T IntFromString(const TStringType& text)
{
    const TStringBuf s(text);
    return IntFromString<T, base>(s.data(), s.size());
}

template <int base, class T>
bool TryIntFromString(const char* data, size_t len, T& result);

template <int base, class T, class TStringType>
inline bool TryIntFromString(const TStringType& text, T& result)
{
    const TStringBuf s(text);
    return TryIntFromString<base>(s.data(), s.size(), result);
}

#pragma once

// Locale-independent classification and case mapping of ASCII bytes.
// Bytes 128-255 (and, for wider character types, values outside 0-127) are
// never ASCII: every class test is false for them and case mapping keeps them.
// Pure functions over constant tables: safe from any thread.

#include <cstddef>
#include <type_traits>

namespace NPrivate {
// One set of class bits per byte value (see ascii.cpp for the bits).
extern const unsigned char ASCII_CLASS[256];
// 'A'-'Z' map to 'a'-'z', every other byte to itself.
extern const unsigned char ASCII_LOWER[256];

enum EAsciiClass : unsigned char
{
    AC_SPACE = 1,
    AC_UPPER = 2,
    AC_LOWER = 4,
    AC_DIGIT = 8,
    AC_ALPHA = 16,
    AC_ALNUM = 32,
    AC_HEX = 64,
    AC_PUNCT = 128,
};

template <class T>
constexpr bool IsAsciiIndex(T c) noexcept
{
    static_assert(std::is_integral_v<T>, "character helpers take integral character types");
    if constexpr (sizeof(T) == 1) {
        return static_cast<unsigned char>(c) < 128;
    } else {
        return static_cast<std::make_unsigned_t<T>>(c) < 128;
    }
}

template <class T>
inline unsigned char AsciiClass(T c) noexcept
{
    if constexpr (sizeof(T) == 1) {
        return ASCII_CLASS[static_cast<unsigned char>(c)];
    } else {
        return IsAsciiIndex(c) ? ASCII_CLASS[static_cast<size_t>(c)] : 0;
    }
}
}

template <class T>
constexpr bool IsAscii(T c) noexcept
{
    return ::NPrivate::IsAsciiIndex(c);
}

template <class T>
inline bool IsAsciiSpace(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_SPACE;
}

template <class T>
inline bool IsAsciiUpper(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_UPPER;
}

template <class T>
inline bool IsAsciiLower(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_LOWER;
}

template <class T>
inline bool IsAsciiDigit(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_DIGIT;
}

template <class T>
inline bool IsAsciiAlpha(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_ALPHA;
}

template <class T>
inline bool IsAsciiAlnum(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_ALNUM;
}

template <class T>
inline bool IsAsciiHex(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_HEX;
}

template <class T>
inline bool IsAsciiPunct(T c) noexcept
{
    return ::NPrivate::AsciiClass(c) & ::NPrivate::AC_PUNCT;
}

// Lower case of an ASCII letter; any other value unchanged.
template <class T>
inline T AsciiToLower(T c) noexcept
{
    if constexpr (sizeof(T) == 1) {
        return static_cast<T>(::NPrivate::ASCII_LOWER[static_cast<unsigned char>(c)]);
    } else {
        return ::NPrivate::IsAsciiIndex(c) ? static_cast<T>(::NPrivate::ASCII_LOWER[static_cast<size_t>(c)]) : c;
    }
}

// Upper case of an ASCII letter; any other value unchanged.
template <class T>
inline T AsciiToUpper(T c) noexcept
{
    return IsAsciiLower(c) ? static_cast<T>(c - ('a' - 'A')) : c;
}

#pragma once

// Decimal text of integers, written forwards into a caller's buffer: the one digit
// writer under the tree's integer formatting (ToString, IntToString<10>, Format's
// "v"), so that every writer spells a number the same way and keeps one digit table.
//
//   char buf[MaxDecimalLength];
//   size_t n = FormatDecimal(int64_t{-42}, buf); // "-42", n == 3
//
// Contract: the buffer has room for the whole text; MaxDecimalLength bytes hold any
// value of up to 64 bits, sign included. No terminating zero is written, nor any
// byte past the text. A minus sign leads a negative value; there is never a plus
// sign nor a leading zero ("0" is the only text that starts with '0'). Plain
// functions without state: any thread.
//
// The digits go out two at a time from one table, and a 64-bit value is cut into
// parts of eight digits, each written with 32-bit arithmetic whose halves are
// independent, so that their divisions overlap.

#include <util/system/compiler.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// "-9223372036854775808" and "18446744073709551615" both take twenty bytes.
inline constexpr size_t MaxDecimalLength = 20;

namespace NPrivate::NDecimal {
inline constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr uint32_t TenToEight = 100000000;

// The two digits of `value` (below 100).
K_FORCE_INLINE void WritePair(uint32_t value, char* buffer) noexcept
{
    std::memcpy(buffer, DigitPairs + 2 * value, 2);
}

// Exactly eight digits of `value` (below 10^8), leading zeros included.
K_FORCE_INLINE void WriteEightDigits(uint32_t value, char* buffer) noexcept
{
    const uint32_t high = value / 10000;
    const uint32_t low = value % 10000;
    WritePair(high / 100, buffer);
    WritePair(high % 100, buffer + 2);
    WritePair(low / 100, buffer + 4);
    WritePair(low % 100, buffer + 6);
}

// The digits of `value` (below 10^4) without leading zeros; returns their count.
K_FORCE_INLINE size_t WriteUpToFourDigits(uint32_t value, char* buffer) noexcept
{
    if (value < 100) {
        if (value < 10) {
            *buffer = static_cast<char>('0' + value);
            return 1;
        }
        WritePair(value, buffer);
        return 2;
    }
    const uint32_t high = value / 100;
    if (value < 1000) {
        *buffer = static_cast<char>('0' + high);
        WritePair(value % 100, buffer + 1);
        return 3;
    }
    WritePair(high, buffer);
    WritePair(value % 100, buffer + 2);
    return 4;
}

// The digits of `value` (below 10^8) without leading zeros; returns their count.
K_FORCE_INLINE size_t WriteUpToEightDigits(uint32_t value, char* buffer) noexcept
{
    if (value < 10000) {
        return WriteUpToFourDigits(value, buffer);
    }
    const uint32_t low = value % 10000;
    const size_t length = WriteUpToFourDigits(value / 10000, buffer);
    WritePair(low / 100, buffer + length);
    WritePair(low % 100, buffer + length + 2);
    return length + 4;
}

K_FORCE_INLINE size_t WriteUnsigned(uint32_t value, char* buffer) noexcept
{
    if (value < TenToEight) {
        return WriteUpToEightDigits(value, buffer);
    }
    // At most ten digits: two above the lower eight.
    const uint32_t high = value / TenToEight;
    const size_t length = WriteUpToFourDigits(high, buffer);
    WriteEightDigits(value - high * TenToEight, buffer + length);
    return length + 8;
}

K_FORCE_INLINE size_t WriteUnsigned(uint64_t value, char* buffer) noexcept
{
    constexpr uint64_t tenToSixteen = uint64_t{TenToEight} * TenToEight;
    if (value < TenToEight) {
        return WriteUpToEightDigits(static_cast<uint32_t>(value), buffer);
    }
    if (value < tenToSixteen) {
        const uint64_t high = value / TenToEight;
        const size_t length = WriteUpToEightDigits(static_cast<uint32_t>(high), buffer);
        WriteEightDigits(static_cast<uint32_t>(value - high * TenToEight), buffer + length);
        return length + 8;
    }
    // At most twenty digits: four above two parts of eight.
    const uint64_t top = value / tenToSixteen;
    const uint64_t rest = value - top * tenToSixteen;
    const uint64_t middle = rest / TenToEight;
    const size_t length = WriteUpToFourDigits(static_cast<uint32_t>(top), buffer);
    WriteEightDigits(static_cast<uint32_t>(middle), buffer + length);
    WriteEightDigits(static_cast<uint32_t>(rest - middle * TenToEight), buffer + length + 8);
    return length + 16;
}
}

// The two digits of `value` (below 100) as the table holds them, for writers that place
// digit pairs themselves (they read the same table, so they spell numbers the same way).
K_FORCE_INLINE const char* DecimalDigitPair(uint32_t value) noexcept
{
    return NPrivate::NDecimal::DigitPairs + 2 * value;
}

// Writes the decimal text of `value` at `buffer` (room for MaxDecimalLength bytes, or
// for the text when its length is known); returns the number of bytes written.
template <class T>
    requires (std::is_integral_v<T> && !std::is_same_v<T, bool>)
K_FORCE_INLINE size_t FormatDecimal(T value, char* buffer) noexcept
{
    static_assert(sizeof(T) <= sizeof(uint64_t));
    using TUnsigned = std::conditional_t<sizeof(T) <= sizeof(uint32_t), uint32_t, uint64_t>;
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            *buffer = '-';
            // Negating in unsigned arithmetic keeps the minimum value exact.
            const TUnsigned magnitude = TUnsigned{0} - static_cast<TUnsigned>(value);
            return 1 + NPrivate::NDecimal::WriteUnsigned(magnitude, buffer + 1);
        }
    }
    return NPrivate::NDecimal::WriteUnsigned(static_cast<TUnsigned>(value), buffer);
}

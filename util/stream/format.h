#pragma once

// Number formatting manipulators for output streams.
//
//   out << Hex(0xABu);                    // AB
//   out << Hex(0xABu, HF_FULL | HF_ADDX); // 0x000000AB
//
// HF_ADDX writes "0x" first; HF_FULL pads with '0' to two digits per byte of the
// value's type. Digits are upper case. Plain values; streams are the caller's.

#include <util/generic/flags.h>
#include <util/stream/output.h>
#include <util/string/cast.h>

#include <cstddef>
#include <type_traits>

enum ENumberFormatFlag
{
    HF_FULL = 0x01, // leading zeros up to the width of the type
    HF_ADDX = 0x02, // "0x" before the digits
};
K_DECLARE_FLAGS(ENumberFormat, ENumberFormatFlag)
K_DECLARE_OPERATORS_FOR_FLAGS(ENumberFormat)

namespace NFormatPrivate {
// n copies of c in one write (nothing for 0).
void WriteChars(IOutputStream& out, char c, size_t n);

template <class T, size_t Base>
struct TBaseNumber
{
    static_assert(std::is_unsigned_v<T> && Base == 16, "hexadecimal output of unsigned integers");

    T Value;
    ENumberFormat Flags;
};

template <class T, size_t Base>
IOutputStream& operator<<(IOutputStream& out, const TBaseNumber<T, Base>& number)
{
    char buf[2 * sizeof(T)];
    const size_t len = IntToString<static_cast<int>(Base)>(number.Value, buf, sizeof(buf));
    if (number.Flags.HasFlags(HF_ADDX)) {
        out.Write("0x", 2);
    }
    if (number.Flags.HasFlags(HF_FULL)) {
        WriteChars(out, '0', sizeof(buf) - len);
    }
    out.Write(buf, len);
    return out;
}

template <class T, size_t Base>
IOutputStream& operator<<(IOutputStream&& out, const TBaseNumber<T, Base>& number)
{
    return out << number;
}
}

template <class T>
inline NFormatPrivate::TBaseNumber<T, 16> Hex(T value, ENumberFormat flags = ENumberFormat()) noexcept
{
    return {value, flags};
}

#pragma once

// Checked integer narrowing: SafeIntegerCast<To>(value) converts an integer to another
// integer type and throws TBadCastException when the value does not survive the trip.
//
//   int n = SafeIntegerCast<int>(in.size());        // throws for sizes of 2^31 and up
//   unsigned len = SafeIntegerCast<unsigned>(size); // throws for sizes of 2^32 and up
//
// Used wherever a library takes sizes in a narrower type than size_t: truncating such
// a size silently would make the library see a different (smaller) block than the
// caller holds, and lose data. Pure functions: safe from any thread.

#include <util/generic/kexception.h>
#include <util/system/type_name.h>

#include <type_traits>

// The message names both types and the value:
//
//   "Conversion 'unsigned long{4294967296}' to 'int', loss of data"
//   "Conversion 'unsigned long{2147483648}' to 'int', positive value converted to negative"
//   "Conversion 'int{-1}' to 'unsigned int', negative value converted to unsigned"
//
// preceded, as for every kthrow, by the repository-relative position of the throw site.
// The type names are the demangled ones of TypeName ("unsigned long", "int",
// "unsigned int").
//
// The checks, in this order, on the value converted by plain truncation:
//
//   1. a negative source never becomes an unsigned value (only reachable when the
//      source type is signed and the target unsigned);
//   2. a non-negative source never becomes a negative value (a target type too narrow
//      to hold the value's magnitude in its value bits);
//   3. converting the result back must give the source value exactly (every other loss
//      of high bits).
//
// Conversions that cannot lose anything (a wider or equal target of the same
// signedness) compile to the plain conversion: the checks fold away.
//
// Examples, for a source of type unsigned long:
//
//   value          To              result
//   0              int             0
//   2^31 - 1       int             2147483647
//   2^31           int             TBadCastException, positive value converted to negative
//   2^32           int             TBadCastException, loss of data
//   2^32 + 5       int             TBadCastException, loss of data (the truncation is 5)
//   2^32 - 1       unsigned int    4294967295
//   2^32           unsigned int    TBadCastException, loss of data
//
// and for a signed source:
//
//   -1             unsigned int    TBadCastException, negative value converted to unsigned
//   -1             long            -1
//   70000          short           TBadCastException, loss of data
//   40000          short           TBadCastException, positive value converted to negative
//
// and for a source of type unsigned int:
//
//   2147483647     int             2147483647
//   4294967295     int             TBadCastException, positive value converted to negative
//   65535          unsigned short  65535
//   65536          unsigned short  TBadCastException, loss of data
//   4294967295     unsigned long   4294967295 (cannot fail: no check is compiled)
//
// Why a separate function and not std::in_range: callers want the failure reported as
// the core library's conversion error, with the value and the two types in the text,
// so that a refused block size says which size and which limit.

namespace NPrivate {
template <class T>
constexpr bool IsNegative(T value) noexcept
{
    if constexpr (std::is_signed_v<T>) {
        return value < 0;
    } else {
        return false;
    }
}

// True when every value of From is a value of To.
template <class To, class From>
constexpr bool IsLosslessIntegerCast() noexcept
{
    if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
        return sizeof(To) >= sizeof(From);
    } else if constexpr (std::is_signed_v<To>) {
        // unsigned -> signed: fits when the target has more value bits.
        return sizeof(To) > sizeof(From);
    } else {
        // signed -> unsigned: a negative value never fits.
        return false;
    }
}
}

// SafeIntegerCast<To>(value): value as a To, or TBadCastException when it is not a
// value of To. See the top of the file for the checks and the messages.
//
// Implementation notes.
//
// The conversion itself is the language's: static_cast truncates to the target's width
// (modulo 2^N for an unsigned target; for a signed target the same bits read as two's
// complement, which C++20 guarantees). Everything after it only decides whether the
// truncation lost information, using nothing but the result and the source value:
//
//   - a negative source is never a value of an unsigned target, whatever the result;
//   - a non-negative source whose result reads negative lost its magnitude to the
//     target's sign bit; reported on its own, since it is the usual way sizes of 2 GiB
//     and more fail to fit a library's "int" length;
//   - otherwise converting back must reproduce the source exactly; a difference means
//     high bits were cut off.
//
// The order matters for the texts only: a value like 2^32 + 2^31 read as int is both
// negative and cut; it is reported as "positive value converted to negative", the
// first check that fails.
//
// For conversions that cannot fail (same signedness and a target at least as wide, or
// an unsigned source and a wider signed target) the checks are not compiled at all, so
// the function costs nothing where it is not needed and callers need not special-case
// their platforms' type widths.
template <class To, class From>
inline To SafeIntegerCast(From value)
{
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>, "SafeIntegerCast converts integers only");
    const To result = static_cast<To>(value);
    if constexpr (!NPrivate::IsLosslessIntegerCast<To, From>()) {
        if (NPrivate::IsNegative(value) && !std::is_signed_v<To>) {
            kthrow TBadCastException() << "Conversion '" << TypeName<From>() << "{" << value << "}' to '" << TypeName<To>()
                                       << "', negative value converted to unsigned";
        }
        // The magnitude reached the target's sign bit.
        if (!NPrivate::IsNegative(value) && NPrivate::IsNegative(result)) {
            kthrow TBadCastException() << "Conversion '" << TypeName<From>() << "{" << value << "}' to '" << TypeName<To>()
                                       << "', positive value converted to negative";
        }
        // High bits were cut off: the round trip differs.
        // (Reached with both signs: 70000 as a short is 4464, -70000 is -4464; both
        // come back different.)
        if (static_cast<From>(result) != value) {
            kthrow TBadCastException() << "Conversion '" << TypeName<From>() << "{" << value << "}' to '" << TypeName<To>()
                                       << "', loss of data";
        }
    }
    return result;
}

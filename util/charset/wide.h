#pragma once

// UTF-16 helpers: surrogate tests, combining a surrogate pair and reading one
// code point from a UTF-16 text. Pure functions: safe from any thread.

#include <util/system/kassert.h>

constexpr bool IsW16SurrogateLead(char16_t c) noexcept
{
    return c >= 0xD800 && c <= 0xDBFF;
}

constexpr bool IsW16SurrogateTail(char16_t c) noexcept
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

namespace NDetail {
// p[0] must be a leading and p[1] a trailing surrogate.
inline char32_t ReadSurrogatePair(const char16_t* p) noexcept
{
    K_ASSERT(IsW16SurrogateLead(p[0]));
    K_ASSERT(IsW16SurrogateTail(p[1]));
    return 0x10000 + ((static_cast<char32_t>(p[0]) - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
}
}

// The code point starting at begin (begin < end): a surrogate pair gives the
// combined value, a lone surrogate U+FFFD, any other unit itself.
inline char32_t ReadSymbol(const char16_t* begin, const char16_t* end) noexcept
{
    K_ASSERT(begin < end);
    if (IsW16SurrogateLead(*begin)) {
        if (begin + 1 != end && IsW16SurrogateTail(begin[1])) {
            return ::NDetail::ReadSurrogatePair(begin);
        }
        return 0xFFFD;
    }
    if (IsW16SurrogateTail(*begin)) {
        return 0xFFFD;
    }
    return *begin;
}

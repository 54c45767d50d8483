#pragma once

// Bit helpers.

#include <util/system/kassert.h>

#include <cstdint>

// The smallest power of two not below t (t > 0); above 2^63 the result wraps to 0.
constexpr uint64_t FastClp2(uint64_t t) noexcept
{
    K_ASSERT(t > 0);
    --t;
    t |= t >> 1;
    t |= t >> 2;
    t |= t >> 4;
    t |= t >> 8;
    t |= t >> 16;
    t |= t >> 32;
    return t + 1;
}

template <class T>
constexpr bool IsPowerOf2(T v) noexcept
{
    return v > 0 && (v & (v - 1)) == 0;
}

// The number of significant bits of v (0 for 0).
constexpr unsigned GetValueBitCount(uint64_t v) noexcept
{
    return v ? 64 - __builtin_clzll(v) : 0;
}

// value rounded up to a multiple of align (a power of two).
template <class T>
constexpr T AlignUp(T value, T align) noexcept
{
    return (value + align - 1) & ~(align - 1);
}

template <class T>
constexpr T AlignDown(T value, T align) noexcept
{
    return value & ~(align - 1);
}

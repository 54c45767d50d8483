#pragma once

// TCommonRNG<T, TDerived>: the operations every generator shares, built on the derived
// generator's GenRand(): RandMax() and uniform draws below a bound. A generator object is
// used by one thread at a time.

#include <util/system/kassert.h>

#include <limits>

namespace NPrivate {
// A uniform value in [0, max) from rng: draws below the last complete block of
// size `max` under RandMax() are kept, the others rejected. max == 0 is fatal.
template <class T, class TRng>
inline T GenUniform(T max, TRng&& rng)
{
    K_VERIFY(max > 0, " Invalid random number range [0, 0)");

    const T randmax = rng.RandMax() - rng.RandMax() % max;
    T rand;
    while ((rand = rng.GenRand()) >= randmax) {
    }
    return rand % max;
}
}

template <class T, class TDerived>
class TCommonRNG
{
public:
    using TResult = T;

    // The largest value GenRand() gives: 2^32 - 1 or 2^64 - 1.
    static constexpr T RandMax() noexcept
    {
        return std::numeric_limits<T>::max();
    }

    // A uniform value in [0, max); max must be positive.
    T Uniform(T max)
    {
        return ::NPrivate::GenUniform(max, Engine());
    }

    TDerived& Engine() noexcept
    {
        return static_cast<TDerived&>(*this);
    }
};

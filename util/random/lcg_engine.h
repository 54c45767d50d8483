#pragma once

// Linear congruential generators with an output mixer: the state is advanced by
// TIterator and each output is TMixer's function of the new state. A generator object
// is used by one thread at a time.

#include <cstdint>

template <class T, T A, T C>
struct TFastLcgIterator
{
    static constexpr T Iterate(T x) noexcept
    {
        return x * A + C;
    }
};

// The PCG XSH-RR output function: 32 bits from a 64-bit state.
struct TPCGMixer
{
    static constexpr uint32_t Mix(uint64_t x) noexcept
    {
        const uint32_t xorshifted = static_cast<uint32_t>(((x >> 18u) ^ x) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(x >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((-rot) & 31));
    }
};

template <class TIterator, class TMixer>
class TLcgRngBase
{
public:
    using TStateType = decltype(TIterator::Iterate(0));
    using TResultType = decltype(TMixer::Mix(TStateType()));

    explicit TLcgRngBase(TStateType seed) noexcept
        : X(seed)
    {
    }

    TResultType GenRand() noexcept
    {
        X = TIterator::Iterate(X);
        return TMixer::Mix(X);
    }

    TStateType X;
};

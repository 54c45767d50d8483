#pragma once

// The 32-bit Mersenne twister MT19937, the published reference algorithm. One thread at
// a time per engine.

#include <cstddef>
#include <cstdint>

class IInputStream;

namespace NPrivate {
class TMersenne32
{
public:
    explicit TMersenne32(uint32_t seed = 19650218UL) noexcept
        : Index_(N + 1)
    {
        InitGenRand(seed);
    }

    TMersenne32(const uint32_t* keys, size_t count) noexcept
        : Index_(N + 1)
    {
        InitByArray(keys, count);
    }

    // Seeds with 512 bytes of `input` (128 little-endian keys); throws when fewer come.
    explicit TMersenne32(IInputStream& input);

    uint32_t GenRand() noexcept
    {
        if (Index_ >= N) {
            InitNext();
        }
        uint32_t y = State_[Index_++];
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680UL;
        y ^= (y << 15) & 0xefc60000UL;
        y ^= (y >> 18);
        return y;
    }

private:
    void InitGenRand(uint32_t seed) noexcept;
    void InitByArray(const uint32_t* keys, size_t count) noexcept;
    void InitNext() noexcept;

    static constexpr int N = 624;
    static constexpr int M = 397;

    uint32_t State_[N];
    int Index_; // N + 1: not initialised
};
}

#pragma once

// The 64-bit Mersenne twister MT19937-64, the published reference algorithm. One thread
// at a time per engine.

#include <cstddef>
#include <cstdint>

class IInputStream;

namespace NPrivate {
class TMersenne64
{
public:
    explicit TMersenne64(uint64_t seed = 19650218ULL) noexcept
        : Index_(NN + 1)
    {
        InitGenRand(seed);
    }

    TMersenne64(const uint64_t* keys, size_t count) noexcept
        : Index_(NN + 1)
    {
        InitByArray(keys, count);
    }

    // Seeds with 1,024 bytes of `input` (128 little-endian keys); throws when fewer come.
    explicit TMersenne64(IInputStream& input);

    uint64_t GenRand() noexcept
    {
        if (Index_ >= NN) {
            InitNext();
        }
        uint64_t x = State_[Index_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71d67fffeda60000ULL;
        x ^= (x << 37) & 0xfff7eee000000000ULL;
        x ^= (x >> 43);
        return x;
    }

private:
    void InitGenRand(uint64_t seed) noexcept;
    void InitByArray(const uint64_t* keys, size_t count) noexcept;
    void InitNext() noexcept;

    static constexpr int NN = 312;
    static constexpr int MM = 156;

    uint64_t State_[NN];
    int Index_; // NN + 1: not initialised
};
}

#pragma once

// CityHash64 in its 1.0 form, with its 128-to-64 bit helpers. Results are bit-exact:
// hash containers place elements by them and other code keeps the values.
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <utility>

using uint128 = std::pair<uint64_t, uint64_t>; // (low, high)

constexpr uint64_t Uint128Low64(const uint128& x) noexcept
{
    return x.first;
}

constexpr uint64_t Uint128High64(const uint128& x) noexcept
{
    return x.second;
}

// Hashes 128 input bits down to 64 bits of output.
constexpr uint64_t Hash128to64(const uint128& x) noexcept
{
    const uint64_t kMul = 0x9ddfea08eb382d69ULL;
    uint64_t a = (Uint128Low64(x) ^ Uint128High64(x)) * kMul;
    a ^= (a >> 47);
    uint64_t b = (Uint128High64(x) ^ a) * kMul;
    b ^= (b >> 47);
    b *= kMul;
    return b;
}

constexpr uint64_t HashLen16(uint64_t u, uint64_t v) noexcept
{
    return Hash128to64(uint128(u, v));
}

uint64_t CityHash64(const char* buf, size_t len) noexcept;

// The 64-bit hash mixed with one or two seeds.
uint64_t CityHash64WithSeed(const char* buf, size_t len, uint64_t seed) noexcept;
uint64_t CityHash64WithSeeds(const char* buf, size_t len, uint64_t seed0, uint64_t seed1) noexcept;

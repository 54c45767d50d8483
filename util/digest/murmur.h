#pragma once

// MurmurHash2: the 32-bit variant and MurmurHash64A, over little-endian words with
// unaligned loads. Bit-exact; pure functions, safe from any thread.
//
//   MurmurHash<uint32_t>(data, len, seed), MurmurHash<uint64_t>(data, len)

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace NMurmurPrivate {
uint32_t MurmurHash32(const void* key, size_t len, uint32_t seed) noexcept;
uint64_t MurmurHash64(const void* key, size_t len, uint64_t seed) noexcept;

template <unsigned N>
struct TMurHelper;

template <>
struct TMurHelper<32>
{
    static uint32_t MurmurHash(const void* buf, size_t len, uint32_t init) noexcept
    {
        return MurmurHash32(buf, len, init);
    }
};

template <>
struct TMurHelper<64>
{
    static uint64_t MurmurHash(const void* buf, size_t len, uint64_t init) noexcept
    {
        return MurmurHash64(buf, len, init);
    }
};
}

template <class T>
inline T MurmurHash(const void* buf, size_t len, T init) noexcept
{
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));
    return static_cast<T>(NMurmurPrivate::TMurHelper<8 * sizeof(T)>::MurmurHash(buf, len, init));
}

template <class T>
inline T MurmurHash(const void* buf, size_t len) noexcept
{
    return MurmurHash<T>(buf, len, (T)0);
}

/*
 * Hashes a byte range to 32 or 64 bits: whole words are mixed in one by one, then the remaining
 * bytes, then a final round spreads the bits. Words are loaded in the machine's byte order, so
 * results hold for one endianness.
 */
#include "murmur.h"

#include <cstring>

namespace NMurmurPrivate {
uint32_t MurmurHash32(const void* key, size_t len, uint32_t seed) noexcept
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    // The length is part of the starting state; here just its low 32 bits count.
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    const unsigned char* data = static_cast<const unsigned char*>(key);
    while (len >= 4) {
        uint32_t k;
        memcpy(&k, data, sizeof(k));
        k *= m;
        k ^= k >> r;
        k *= m;
        // The state is multiplied before the word goes in, the reverse of the 64-bit form; the
        // orders are not interchangeable.
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // 0 to 3 bytes remain and are placed little-endian by falling through: 1, 2, 3 enter as
    // 0x030201. With none left, the extra multiplication is skipped too.
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint64_t MurmurHash64(const void* key, size_t len, uint64_t seed) noexcept
{
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (len * m);
    const unsigned char* data = static_cast<const unsigned char*>(key);
    while (len >= 8) {
        uint64_t k;
        memcpy(&k, data, sizeof(k));
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
        data += 8;
        len -= 8;
    }
    switch (len) {
        case 7:
            // The cast is needed before shifting, as a byte promotes to int, too narrow for shifts
            // of 32 and more.
            h ^= static_cast<uint64_t>(data[6]) << 48;
            [[fallthrough]];
        case 6:
            h ^= static_cast<uint64_t>(data[5]) << 40;
            [[fallthrough]];
        case 5:
            h ^= static_cast<uint64_t>(data[4]) << 32;
            [[fallthrough]];
        case 4:
            h ^= static_cast<uint64_t>(data[3]) << 24;
            [[fallthrough]];
        case 3:
            h ^= static_cast<uint64_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint64_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= static_cast<uint64_t>(data[0]);
            h *= m;
    }
    // Multiplication moves bits upwards only, so the shifts bring high bits back down.
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}
}

#pragma once

// The hash of a key in the resource store's index (registry.cpp). It depends on nothing
// but the key's bytes and uses no library of the project, so that the resource packer
// (tools/py_embed/packer.cpp) computes it at build time and stores it beside each key of
// a generated registration table: registration before main then hashes nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NResource {

// Eight bytes at a time, each word mixed in with a multiplication; the length is part of
// the seed, and the tail is read as a zero-padded word.
inline uint32_t KeyHash(const char* data, size_t size) noexcept
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(size) * 0xC2B2AE3D27D4EB4Full);
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, data, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        data += 8;
        size -= 8;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, data, size);
    h = (h ^ tail) * 0x94D049BB133111EBull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

} // namespace NResource

/*
 * Computes a 64-bit hash by choosing a routine by input length: up to 16, 17 to 32, 33 to 64, and
 * longer. The short routines read words from both ends of the input, overlapping where needed, so
 * no byte-wise tail loop exists. Longer input seeds its state from the last 64 bytes and then runs
 * over 64-byte blocks from the start. The seeded forms hash the data first and mix the seeds into
 * the result. Changing any constant, rotation or order of steps changes the results.
 */
#include "city.h"

#include <cstring>
#include <utility>

namespace {
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
// Besides being a multiplier, this is the hash of empty input and the fixed first seed of
// CityHash64WithSeed.
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Little-endian unaligned loads (this platform is little-endian).
inline uint64_t Fetch64(const char* p) noexcept
{
    uint64_t result;
    // memcpy allows any address; dereferencing a cast pointer would need alignment.
    memcpy(&result, p, sizeof(result));
    return result;
}

inline uint32_t Fetch32(const char* p) noexcept
{
    uint32_t result;
    memcpy(&result, p, sizeof(result));
    return result;
}

// Right rotation; a shift of 0 leaves the value.
inline uint64_t Rotate(uint64_t val, int shift) noexcept
{
    // Without the test a shift of 0 would shift left by 64, which is undefined for a 64-bit value.
    return shift == 0 ? val : ((val >> shift) | (val << (64 - shift)));
}

// Right rotation for shift >= 1 (taken mod 64).
inline uint64_t RotateByAtLeast1(uint64_t val, int shift) noexcept
{
    // No test for 0 is needed as the one caller passes a length of 9 to 16.
    return (val >> shift) | (val << (64 - shift));
}

inline uint64_t ShiftMix(uint64_t val) noexcept
{
    // Folds the top 17 bits into the lowest 17, which multiplication alone would not do, as it
    // carries upwards only.
    return val ^ (val >> 47);
}

uint64_t HashLen0to16(const char* s, size_t len) noexcept
{
    // For 9 to 16 bytes the two loads overlap but cover everything: length 9 reads bytes 0-7 and
    // 1-8. The length enters both the sum and the rotation.
    if (len > 8) {
        const uint64_t a = Fetch64(s);
        const uint64_t b = Fetch64(s + len - 8);
        return HashLen16(a, RotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
    }
    // For 4 to 8 bytes the same scheme uses 32-bit loads; at length 4 both read the same word. The
    // value is widened first, so the shift by 3 loses no bits.
    if (len >= 4) {
        const uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4));
    }
    // The first, middle and last byte cover all of 1 to 3 bytes; at length 1 they are the same
    // byte. A single byte 3 gives y = 3 + 768 = 771 and z = 1 + 12 = 13.
    if (len > 0) {
        const uint8_t a = static_cast<uint8_t>(s[0]);
        const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        const uint8_t c = static_cast<uint8_t>(s[len - 1]);
        const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return ShiftMix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

// Needs at least 16 bytes for its loads to stay inside the input. The first and last 16 bytes
// overlap at length 17 and just meet at 32.
uint64_t HashLen17to32(const char* s, size_t len) noexcept
{
    const uint64_t a = Fetch64(s) * k1;
    const uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 8) * k2;
    const uint64_t d = Fetch64(s + len - 16) * k0;
    return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

// A 16-byte hash of 32 bytes of s and two seeds (the one form the 64-bit hash uses).
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
    uint64_t b) noexcept
{
    a += w;
    b = Rotate(b + a + z, 21);
    // Keeps the sum of a and w before x and y are added, since the second result needs that
    // earlier value.
    const uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return std::make_pair(a + z, b + c);
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) noexcept
{
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// Takes the first 32 and the last 32 bytes, which overlap below length 64, and builds one pair
// from each. z and a are reused for the second pair, so vf and vs must be computed before they are
// overwritten.
uint64_t HashLen33to64(const char* s, size_t len) noexcept
{
    uint64_t z = Fetch64(s + 24);
    uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
    uint64_t b = Rotate(a + z, 52);
    uint64_t c = Rotate(a, 37);
    a += Fetch64(s + 8);
    c += Rotate(a, 7);
    a += Fetch64(s + 16);
    const uint64_t vf = a + z;
    const uint64_t vs = b + Rotate(a, 31) + c;
    a = Fetch64(s + 16) + Fetch64(s + len - 32);
    z = Fetch64(s + len - 8);
    b = Rotate(a + z, 52);
    c = Rotate(a, 37);
    a += Fetch64(s + len - 24);
    c += Rotate(a, 7);
    a += Fetch64(s + len - 16);
    const uint64_t wf = a + z;
    const uint64_t ws = b + Rotate(a, 31) + c;
    const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
    return ShiftMix(r * k0 + vs) * k2;
}
}

uint64_t CityHash64(const char* s, size_t len) noexcept
{
    if (len <= 32) {
        if (len <= 16) {
            return HashLen0to16(s, len);
        }
        return HashLen17to32(s, len);
    }
    if (len <= 64) {
        return HashLen33to64(s, len);
    }

    // For strings over 64 bytes the end is hashed first, then 64-byte blocks from the
    // start, keeping 56 bytes of state: v, w, x, y (here q) and z.
    uint64_t x = Fetch64(s);
    // These tail loads use the original s and len and must come before the loop, which changes
    // both.
    uint64_t y = Fetch64(s + len - 16) ^ k1;
    uint64_t z = Fetch64(s + len - 56) ^ k0;
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, y);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, len * k1, k0);
    z += ShiftMix(v.second) * k1;
    x = Rotate(z + x, 39) * k1;
    y = Rotate(y, 33) * k1;

    // Rounds down to a multiple of 64 after subtracting 1: 65 and 128 give one block, 129 gives
    // two. Bytes past the last block are already covered by the tail loads. The result is at least
    // 64, so the loop runs and len reaches exactly 0.
    len = (len - 1) & ~static_cast<size_t>(63);
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y ^= v.first;
        z = Rotate(z ^ w.first, 33);
        // Uses w from the previous block, so it must stay ahead of the next line, which replaces
        // w.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) noexcept
{
    // The subtraction is unsigned and wraps modulo 2^64 when seed0 is the larger.
    return HashLen16(CityHash64(s, len) - seed0, seed1);
}

uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed) noexcept
{
    return CityHash64WithSeeds(s, len, k2, seed);
}

#pragma once

// Bucket counts of the hash containers: a fixed table of 31 primes, each with the
// 64-bit reciprocal that turns "hash mod count" into a multiply and two shifts.
// The table is constant data; every function here is pure and safe from any thread.
//
//   NPrivate::TReciprocalDivisor d = HashBucketCountExt(100); // d() == 193
//   uint32_t bucket = d.Remainder(hash);                      // == hash % 193

#include <cstddef>
#include <cstdint>

namespace NPrivate {
// Divisor d with its precomputed reciprocal m and shift s: for any 64-bit h,
// t = hi64(h * m), q = (t + ((h - t) >> 1)) >> s is h / d, so h - q * d is h mod d.
// Hint is this entry's index in the prime table minus 1 (-1 for the sentinel and
// for the one-bucket empty table).
struct TReciprocalDivisor
{
    uint64_t Reciprocal = 0;
    uint32_t Divisor = 0;
    uint8_t Shift = 0;
    int8_t Hint = 0;

    constexpr uint32_t operator()() const noexcept
    {
        return Divisor;
    }

    // h mod Divisor, without a division. A divisor of 1 always gives 0.
    constexpr uint32_t Remainder(uint64_t h) const noexcept
    {
        if (Divisor == 1) {
            return 0;
        }
        const uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(h) * Reciprocal) >> 64);
        const uint64_t q = (t + ((h - t) >> 1)) >> Shift;
        return static_cast<uint32_t>(h - q * Divisor);
    }
};

inline constexpr size_t PRIME_DIVISORS_SIZE = 32;

// Entry 0 is a sentinel {0, 4294967295, 0, -1}; entries 1 to 31 hold the primes
// 7, 17, 29, ..., 3221225473, 4294967291 in ascending order.
extern const TReciprocalDivisor PRIME_DIVISORS_HOLDER[PRIME_DIVISORS_SIZE];

// The divisor of the one-bucket static table that empty containers share.
inline constexpr TReciprocalDivisor EMPTY_TABLE_DIVISOR{1, 1, 0, -1};
}

// The smallest bucket count of the table that is at least n (at least 7); beyond
// 3221225473 always the largest, 4294967291.
NPrivate::TReciprocalDivisor HashBucketCountExt(size_t n) noexcept;

// The same, answered without a search when n lies just above the divisor of entry
// `hint` (D(hint) + 1 <= n <= D(hint + 1), sum in 32 bits): then entry hint + 1.
NPrivate::TReciprocalDivisor HashBucketCountExt(size_t n, int hint) noexcept;

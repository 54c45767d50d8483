/*
 * Builds the table of prime bucket counts and their reciprocals at compile time, and picks an
 * entry for a requested size. Each prime passes through MakeDivisor into TABLE, whose entries are
 * copied into the externally visible array. The plain lookup is a binary search. The hinted
 * overload first tries the entry after the hint, then falls back to that search.
 */
#include "hash_primes.h"

#include <algorithm>
#include <array>

namespace {
// Bit length of x (0 for 0).
constexpr uint32_t BitLength(uint64_t x) noexcept
{
    uint32_t l = 0;
    while (x) {
        ++l;
        x >>= 1;
    }
    return l;
}

// Divisor d of entry i: l = bitlen(d - 1), m = floor(2^64 * (2^l - d) / d) + 1, s = l - 1.
constexpr NPrivate::TReciprocalDivisor MakeDivisor(uint32_t d, int index) noexcept
{
    const uint32_t l = BitLength(d - 1);
    // The 64-bit one matters because l reaches 32 for the two largest primes. With d = 7, l = 3
    // and 2^3 - 7 = 1, so m = floor(2^64 / 7) + 1 and the shift is 2.
    const unsigned __int128 num = (static_cast<unsigned __int128>((uint64_t(1) << l) - d)) << 64;
    const uint64_t m = static_cast<uint64_t>(num / d) + 1;
    return {m, d, static_cast<uint8_t>(l - 1), static_cast<int8_t>(index - 1)};
}

constexpr uint32_t PRIMES[31] = {
    7ul,
    17ul,
    29ul,
    53ul,
    97ul,
    193ul,
    389ul,
    769ul,
    1543ul,
    3079ul,
    6151ul,
    12289ul,
    24593ul,
    49157ul,
    98317ul,
    196613ul,
    393241ul,
    786433ul,
    1572869ul,
    3145739ul,
    6291469ul,
    12582917ul,
    25165843ul,
    50331653ul,
    100663319ul,
    201326611ul,
    402653189ul,
    805306457ul,
    1610612741ul,
    3221225473ul,
    4294967291ul,
};

constexpr std::array<NPrivate::TReciprocalDivisor, NPrivate::PRIME_DIVISORS_SIZE> MakeTable() noexcept
{
    std::array<NPrivate::TReciprocalDivisor, NPrivate::PRIME_DIVISORS_SIZE> t{};
    // Adding 1 to this divisor in 32 bits gives 0, so hint 0 covers sizes 0 to 7 without a special
    // case.
    t[0] = {0, 4294967295u, 0, -1};
    for (int i = 1; i < 32; ++i) {
        t[i] = MakeDivisor(PRIMES[i - 1], i);
    }
    return t;
}

constexpr auto TABLE = MakeTable();

static_assert(TABLE[1].Reciprocal == 0x2492492492492493ull && TABLE[1].Shift == 2);
static_assert(TABLE[31].Reciprocal == 0x50000001Aull && TABLE[31].Shift == 31);
static_assert(TABLE[31].Hint == 30);
}

namespace NPrivate {
const TReciprocalDivisor PRIME_DIVISORS_HOLDER[PRIME_DIVISORS_SIZE] = {
    TABLE[0],
    TABLE[1],
    TABLE[2],
    TABLE[3],
    TABLE[4],
    TABLE[5],
    TABLE[6],
    TABLE[7],
    TABLE[8],
    TABLE[9],
    TABLE[10],
    TABLE[11],
    TABLE[12],
    TABLE[13],
    TABLE[14],
    TABLE[15],
    TABLE[16],
    TABLE[17],
    TABLE[18],
    TABLE[19],
    TABLE[20],
    TABLE[21],
    TABLE[22],
    TABLE[23],
    TABLE[24],
    TABLE[25],
    TABLE[26],
    TABLE[27],
    TABLE[28],
    TABLE[29],
    TABLE[30],
    TABLE[31],
};
}

NPrivate::TReciprocalDivisor HashBucketCountExt(size_t n) noexcept
{
    using NPrivate::PRIME_DIVISORS_HOLDER;
    if (n <= PRIME_DIVISORS_HOLDER[1].Divisor) {
        return PRIME_DIVISORS_HOLDER[1];
    }
    // Lower bound over entries 1..30; none large enough means the largest count.
    const NPrivate::TReciprocalDivisor* first = PRIME_DIVISORS_HOLDER + 1;
    // Entry 31 is the exclusive end, so it is never compared, only returned when the search runs
    // out.
    const NPrivate::TReciprocalDivisor* last = PRIME_DIVISORS_HOLDER + 31;
    const auto* it = std::lower_bound(first, last, n, [](const NPrivate::TReciprocalDivisor& d, size_t v) {
        return d.Divisor < v;
    });
    return it == last ? PRIME_DIVISORS_HOLDER[31] : *it;
}

NPrivate::TReciprocalDivisor HashBucketCountExt(size_t n, int hint) noexcept
{
    using NPrivate::PRIME_DIVISORS_HOLDER;
    // A negative hint turns into a huge unsigned value, so one comparison rejects both ends and
    // keeps h + 1 inside the table.
    const unsigned h = static_cast<unsigned>(hint);
    if (h < 31) {
        // Hint 1 gives low = 8, so sizes 8 to 17 return 17 at once, while 100 goes to the search.
        const uint32_t low = PRIME_DIVISORS_HOLDER[h].Divisor + 1u; // the sentinel wraps to 0
        if (low <= n && n <= PRIME_DIVISORS_HOLDER[h + 1].Divisor) {
            return PRIME_DIVISORS_HOLDER[h + 1];
        }
    }
    return HashBucketCountExt(n);
}

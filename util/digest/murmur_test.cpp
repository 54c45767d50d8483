/*
 * Pins the hash functions to fixed results, so that a change in their output fails here. One byte
 * generator feeds both Murmur widths, first against stored values and then against data with its
 * last byte altered. The integer mixers are checked at run time and, for one value, at compile
 * time.
 */
#include <util/digest/murmur.h>
#include <util/digest/numeric.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
// b(i) = (7 * i + 3) mod 256
std::vector<char> Pattern(size_t len)
{
    std::vector<char> v(len);
    for (size_t i = 0; i < len; ++i) {
        v[i] = static_cast<char>((7 * i + 3) % 256);
    }
    return v;
}

struct TCase
{
    size_t Len;
    uint64_t Expected;
};
}

TEST(MurmurHash, KnownValues)
{
    EXPECT_EQ(MurmurHash<uint32_t>("", 0), 0u);
    EXPECT_EQ(MurmurHash<uint64_t>("", 0), 0u);

    // With 4-byte words, 1 and 3 are a tail alone and 9 is two words plus one byte; the 64-bit
    // table does the same with 7 and 17 for 8-byte words.
    const TCase cases32[] = {{1, 0x237ccf2a}, {3, 0x6fbc64db}, {9, 0xb0c8b99c}};
    for (const auto& c : cases32) {
        const auto data = Pattern(c.Len);
        EXPECT_EQ(MurmurHash<uint32_t>(data.data(), c.Len, 0x9747b28cu), c.Expected) << "len " << c.Len;
    }
    const TCase cases64[] = {{1, 0x2723f79b051a34c9ULL}, {7, 0x36d3cd553919434dULL}, {17, 0x893fd58946152440ULL}};
    for (const auto& c : cases64) {
        const auto data = Pattern(c.Len);
        EXPECT_EQ(MurmurHash<uint64_t>(data.data(), c.Len, uint64_t(0x1234)), c.Expected) << "len " << c.Len;
    }
}

TEST(MurmurHash, EveryTailByteCounts)
{
    // Changing the last byte of any tail length must change the hash.
    for (size_t len = 1; len <= 16; ++len) {
        auto data = Pattern(len);
        const uint32_t h32 = MurmurHash<uint32_t>(data.data(), len);
        const uint64_t h64 = MurmurHash<uint64_t>(data.data(), len);
        data[len - 1] ^= 0x5a;
        EXPECT_NE(MurmurHash<uint32_t>(data.data(), len), h32) << len;
        EXPECT_NE(MurmurHash<uint64_t>(data.data(), len), h64) << len;
    }
}

TEST(IntHash, KnownValues)
{
    EXPECT_EQ(IntHash(0u), 0x4636b9c9u);
    EXPECT_EQ(IntHash(1u), 0x62baf5a0u);
    static_assert(IntHash(0u) == 0x4636b9c9u);
    // The cast selects the 64-bit mixer; a plain int 5 would be ambiguous between the two
    // overloads.
    EXPECT_EQ(CombineHashes(5, 7), 7 ^ IntHashImpl(uint64_t(5)));
}

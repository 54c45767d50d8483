/*
 * Pins the hash to fixed values on a reproducible byte pattern, one length for each branch of the
 * length dispatch, and checks that address does not matter. The seeded forms are compared with
 * their definition in terms of the plain hash.
 */
#include <util/digest/city.h>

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
        // As 7 is odd, the bytes repeat only after 256 positions, so swapped or misplaced loads
        // meet different data.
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

TEST(CityHash64, KnownValuesOnEveryPath)
{
    // Lengths 0, 1, 4 and 9 take the four branches for short input, 17 and 33 the two middle
    // routines, and 65 and 129 run one and two blocks.
    const TCase cases[] = {
        {0, 0x9ae16a3b2f90404fULL},
        {1, 0x5068a5b3d87a0284ULL},
        {4, 0x9dd33b80b9fa6393ULL},
        {9, 0x29b1ff616f22d6f6ULL},
        {17, 0xa75fe55f0d775edaULL},
        {33, 0xef04fa08e8e5b8fbULL},
        {65, 0xf16772a32b6c31d8ULL},
        {129, 0x94c7aa9883f91f7fULL},
    };
    for (const auto& c : cases) {
        const auto data = Pattern(c.Len);
        EXPECT_EQ(CityHash64(data.data(), c.Len), c.Expected) << "len " << c.Len;
    }
}

TEST(CityHash64, BoundariesDifferAndIgnoreAlignment)
{
    // Each length takes its path or block boundary; neighbouring lengths must differ and
    // the result must not depend on the address of the data.
    const size_t lens[] = {1, 3, 4, 8, 9, 16, 17, 32, 33, 64, 65, 128, 129, 200};
    // Large enough for the longest input at the largest shift, 200 + 7 bytes.
    std::vector<char> buf(300);
    for (size_t len : lens) {
        const auto data = Pattern(len);
        const uint64_t h = CityHash64(data.data(), len);
        for (size_t shift = 1; shift < 8; ++shift) {
            memcpy(buf.data() + shift, data.data(), len);
            EXPECT_EQ(CityHash64(buf.data() + shift, len), h) << "len " << len << " shift " << shift;
        }
        if (len > 1) {
            // Hashes a prefix of the same data, so just the length and the missing last byte
            // differ.
            EXPECT_NE(CityHash64(data.data(), len - 1), h) << "len " << len;
        }
    }
}

TEST(CityHash64, SeededForms)
{
    const char* s = "hello";
    EXPECT_EQ(CityHash64WithSeeds(s, 5, 1, 2), HashLen16(CityHash64(s, 5) - 1, 2));
    // The literal repeats k2, which is local to city.cpp and can't be named here.
    EXPECT_EQ(CityHash64WithSeed(s, 5, 3), CityHash64WithSeeds(s, 5, 0x9ae16a3b2f90404fULL, 3));
}

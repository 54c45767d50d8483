/*
 * Checks the two engine widths against fixed outputs, against the standard library's engines and
 * against each other's seeding paths. Equal sequences stand for equal states, as the state itself
 * is private. The stream test also pins how many bytes seeding consumes, since engines may share
 * one input.
 */
#include "mersenne.h"

#include <util/generic/kexception.h>
#include <util/stream/mem.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(MersenneTest, ReferenceOutputsAfterInitByArray)
{
    const unsigned int keys32[] = {0x123, 0x234, 0x345, 0x456};
    TMersenne<unsigned int> r32(keys32, 4);
    EXPECT_EQ(r32.GenRand(), 1067595299u);
    EXPECT_EQ(r32.GenRand(), 955945823u);
    EXPECT_EQ(r32.GenRand(), 477289528u);

    const unsigned long keys64[] = {0x12345, 0x23456, 0x34567, 0x45678};
    TMersenne<unsigned long> r64(keys64, 4);
    EXPECT_EQ(r64.GenRand(), 7266447313870364031ul);
    EXPECT_EQ(r64.GenRand(), 4946485549665804864ul);
    EXPECT_EQ(r64.GenRand(), 16945909448695747420ul);
}

// Covers the single-seed constructor, including the largest 32-bit seed, which the 64-bit engines
// receive widened.
TEST(MersenneTest, SeededLikeTheStandardEngines)
{
    // Past several regenerations of the state.
    for (unsigned int seed : {5489u, 1u, 4294967295u}) {
        TMersenne<unsigned int> r32(seed);
        std::mt19937 std32(seed);
        TMersenne<unsigned long> r64(seed);
        std::mt19937_64 std64(seed);
        // With states of 624 and 312 words, 2000 draws regenerate them 4 and 7 times.
        for (int i = 0; i < 2000; ++i) {
            // ASSERT stops at the first mismatch, since every later draw would probably differ
            // too; the message gives seed and draw.
            ASSERT_EQ(r32.GenRand(), std32()) << seed << " " << i;
            ASSERT_EQ(r64.GenRand(), std64()) << seed << " " << i;
        }
    }
}

TEST(MersenneTest, SeededFromAStream)
{
    // 128 keys of the engine's width, little-endian, read with LoadOrFail.
    std::vector<unsigned int> keys32(128);
    std::vector<unsigned long> keys64(128);
    for (size_t i = 0; i < 128; ++i) {
        // The product is cut to its low 32 bits, giving keys that use the full width.
        keys32[i] = static_cast<unsigned int>(i * 2654435761u);
        keys64[i] = i * 0x9e3779b97f4a7c15ul;
    }

    TMemoryInput in32(keys32.data(), keys32.size() * 4 + 100);
    TMersenne<unsigned int> fromStream32(in32);
    TMersenne<unsigned int> fromKeys32(keys32.data(), keys32.size());
    TMemoryInput in64(keys64.data(), keys64.size() * 8);
    TMersenne<unsigned long> fromStream64(in64);
    TMersenne<unsigned long> fromKeys64(keys64.data(), keys64.size());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(fromStream32.GenRand(), fromKeys32.GenRand());
        ASSERT_EQ(fromStream64.GenRand(), fromKeys64.GenRand());
    }

    // Exactly 512 and 1,024 bytes are read.
    std::vector<char> bytes(2000);
    // Both engines read from this one stream in turn, leaving 1488 and then 464 bytes.
    TMemoryInput counted(bytes.data(), bytes.size());
    TMersenne<unsigned int> a(counted);
    EXPECT_EQ(counted.Avail(), 2000u - 512);
    TMersenne<unsigned long> b(counted);
    EXPECT_EQ(counted.Avail(), 2000u - 512 - 1024);

    // A short stream throws.
    TMemoryInput shortInput(bytes.data(), 1000);
    // 1000 bytes are 24 short of the 1,024 needed. The braces matter: with parentheses the
    // statement would declare a variable named shortInput.
    EXPECT_THROW(TMersenne<unsigned long>{shortInput}, kexception);
}

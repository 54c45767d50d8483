/*
 * Tests the power-of-two rounding and the buffer that grows by it, following capacity, size and
 * contents through reserving, appending, chopping, copying and moving.
 */
#include <util/generic/bitops.h>
#include <util/generic/buffer.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(FastClp2, Values)
{
    // For 5 the decrement gives 4, the bit filling 7 and the increment 8; the decrement is also
    // what keeps 8 at 8. The last input has no larger power in 64 bits and wraps to 0.
    const struct
    {
        uint64_t In;
        uint64_t Out;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 16}, {4097, 8192}, {(1ULL << 63) + 1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(FastClp2(c.In), c.Out) << c.In;
    }
}

TEST(TBuffer, ReserveGrowsToPowersOfTwo)
{
    TBuffer b(0);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
    b.Reserve(5);
    EXPECT_EQ(b.Capacity(), 8u);
    b.Reserve(8);
    EXPECT_EQ(b.Capacity(), 8u);
    b.Reserve(9);
    EXPECT_EQ(b.Capacity(), 16u);
}

TEST(TBuffer, AppendAndResize)
{
    TBuffer b(8);
    b.Append("123456", 6);
    // 6 + 3 = 9 bytes do not fit in 8, so the capacity goes to 16.
    b.Append("789", 3);
    EXPECT_EQ(b.Capacity(), 16u);
    EXPECT_EQ(b.Size(), 9u);
    EXPECT_EQ(TStringBuf(b), "123456789");

    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Capacity(), 16u);

    b.Append("abcd", 4);
    b.Resize(20);
    EXPECT_EQ(b.Capacity(), 32u);
    EXPECT_EQ(memcmp(b.Data(), "abcd", 4), 0);

    TBuffer bytes;
    size_t caps[4];
    for (int i = 0; i < 4; ++i) {
        bytes.Append('x');
        caps[i] = bytes.Capacity();
    }
    // A full buffer asks for one byte more: 1, 2, then 3 rounded up to 4, which leaves room for
    // the fourth byte.
    EXPECT_EQ(caps[0], 1u);
    EXPECT_EQ(caps[1], 2u);
    EXPECT_EQ(caps[2], 4u);
    EXPECT_EQ(caps[3], 4u);
}

TEST(TBuffer, Chop)
{
    TBuffer b("\1\2\3\4\5\6", 6);
    b.ChopHead(2);
    EXPECT_EQ(TStringBuf(b), "\3\4\5\6");
    b.Chop(1, 2);
    EXPECT_EQ(TStringBuf(b), "\3\6");
    b.Chop(0, 0);
    EXPECT_EQ(b.Size(), 2u);
    b.Chop(0, b.Size());
    EXPECT_TRUE(b.Empty());
}

TEST(TBuffer, CopyAndMove)
{
    TBuffer a("data", 4);
    TBuffer b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.Data(), b.Data());
    b = b;
    EXPECT_EQ(TStringBuf(b), "data");

    TBuffer c = std::move(a);
    EXPECT_EQ(TStringBuf(c), "data");
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(a.Capacity(), 0u);

    TBuffer d("x", 1);
    d = std::move(c);
    EXPECT_EQ(TStringBuf(d), "data");
    EXPECT_EQ(c.Capacity(), 0u);
}

TEST(TBufferDeathTest, ChopBeyondEndAsserts)
{
    TBuffer b("abc", 3);
    // The removed range would end at 2 + 2 = 4, past the size of 3.
    EXPECT_DEATH(b.Chop(2, 2), "end <= Pos_");
}

/*
 * Tests of the UTF-16 helpers: the bounds of both surrogate ranges, the combining of a pair, and
 * how a reader treats lone surrogates and empty input.
 */
#include <util/charset/wide.h>

#include <gtest/gtest.h>

TEST(Wide, Surrogates)
{
    EXPECT_TRUE(IsW16SurrogateLead(0xD800));
    EXPECT_TRUE(IsW16SurrogateLead(0xDBFF));
    EXPECT_FALSE(IsW16SurrogateLead(0xDC00));
    EXPECT_TRUE(IsW16SurrogateTail(0xDC00));
    EXPECT_TRUE(IsW16SurrogateTail(0xDFFF));
    EXPECT_FALSE(IsW16SurrogateTail(0xE000));
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const char16_t pair[] = {0xD83D, 0xDE00};
    EXPECT_EQ(uint32_t(NDetail::ReadSurrogatePair(pair)), uint32_t(0x1F600));
}

TEST(Wide, ReadSymbol)
{
    const char16_t pair[] = {0xD83D, 0xDE00};
    EXPECT_EQ(uint32_t(ReadSymbol(pair, pair + 2)), uint32_t(0x1F600));
    EXPECT_EQ(uint32_t(ReadSymbol(pair, pair + 1)), uint32_t(0xFFFD)); // the tail lies beyond the end
    EXPECT_EQ(uint32_t(ReadSymbol(pair + 1, pair + 2)), uint32_t(0xFFFD));
    // Only the lone lead is replaced; the unit after it is still readable by itself.
    const char16_t bad[] = {0xD83D, u'A'};
    EXPECT_EQ(uint32_t(ReadSymbol(bad, bad + 2)), uint32_t(0xFFFD));
    EXPECT_EQ(uint32_t(ReadSymbol(bad + 1, bad + 2)), uint32_t('A'));
}

// GoogleTest runs suites named *DeathTest before the others.
TEST(WideDeathTest, ReadSymbolNeedsInput)
{
    const char16_t one[] = {u'A'};
    EXPECT_DEATH(ReadSymbol(one, one), "begin < end");
}

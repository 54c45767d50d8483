/*
 * Checks number formatting in several radixes and widths, and that appends to a short buffer are
 * cut at its end.
 */
#include <library/cpp/zr/misc/raw_formatter.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

TEST(TRawFormatterTest, Numbers)
{
    struct TCase
    {
        uint64_t Number;
        int Radix;
        int Width;
        TStringBuf Expected;
    };
    // The width pads but does not cut: 123 in width 2 keeps three digits, while 5 in radix 2 and
    // width 4 gets one space.
    const TCase cases[] = {
        {0, 10, 0, "0"},
        {7, 10, 2, " 7"},
        {123, 10, 2, "123"},
        {255, 16, 0, "ff"},
        {0, 16, 0, "0"},
        {UINT64_MAX, 10, 0, "18446744073709551615"},
        {UINT64_MAX, 16, 0, "ffffffffffffffff"},
        {35, 36, 0, "z"},
        {5, 2, 4, " 101"},
    };
    for (const auto& testCase : cases) {
        TRawFormatter<64> formatter;
        formatter.AppendNumber(testCase.Number, testCase.Radix, testCase.Width);
        EXPECT_EQ(formatter.GetBuffer(), testCase.Expected) << testCase.Number;
    }

    TRawFormatter<64> formatter;
    formatter.AppendNumberAsHexWithPadding(255, 14);
    EXPECT_EQ(formatter.GetBuffer(), "          0xff");
    // Reset moves the cursor back, so the next text replaces the previous one.
    formatter.Reset();
    formatter.AppendNumberAsHexWithPadding(0x123456789, 14);
    EXPECT_EQ(formatter.GetBuffer(), "   0x123456789");
    formatter.Reset();
    formatter.AppendNumberAsHexWithPadding(0, 14);
    EXPECT_EQ(formatter.GetBuffer(), "           0x0");
}

TEST(TRawFormatterTest, NeverWritesPastTheEnd)
{
    // Only the first four bytes are handed to the formatters; the last two are guards that must
    // keep '#'.
    char buffer[6] = {'#', '#', '#', '#', '#', '#'};
    TBaseFormatter formatter(buffer, 4);
    formatter.AppendString("abcdef");
    EXPECT_EQ(formatter.GetBuffer(), "abcd");
    EXPECT_EQ(formatter.GetBytesRemaining(), 0);
    // The buffer is full from here on, so each append must leave it as it is.
    formatter.AppendChar('x');
    formatter.AppendString(TStringBuf("more"));
    formatter.AppendNumber(12345);
    formatter.AppendNumberAsHexWithPadding(1, 10);
    formatter.AppendGuid(TGuid(1, 2, 3, 4));
    EXPECT_EQ(formatter.GetBuffer(), "abcd");
    EXPECT_EQ(buffer[4], '#');
    EXPECT_EQ(buffer[5], '#');

    // A number cut by the end keeps its low digits.
    TBaseFormatter numbers(buffer, 4);
    numbers.AppendString("ab");
    // Two bytes remain after "ab", room for the digits 4 and 5.
    numbers.AppendNumber(12345);
    EXPECT_EQ(numbers.GetBuffer(), "ab45");

    TBaseFormatter padded(buffer, 4);
    // The 7 belongs at offset 9, past the end, so only four spaces of the padding remain.
    padded.AppendNumber(7, 10, 10);
    EXPECT_EQ(padded.GetBuffer(), "    ");
    EXPECT_EQ(buffer[4], '#');

    TBaseFormatter advanced(buffer, 4);
    advanced.Advance(100);
    EXPECT_EQ(advanced.GetBytesWritten(), 4);
    EXPECT_EQ(advanced.GetCursor(), buffer + 4);
}

TEST(TRawFormatterTest, Guids)
{
    TRawFormatter<64> formatter;
    formatter.AppendGuid(TGuid(4, 3, 2, 1));
    EXPECT_EQ(formatter.GetBuffer(), "1-2-3-4");

    TRawFormatter<10> small;
    // The full text "ffffffff-0-0-ffffffff" has 21 characters, of which ten fit.
    small.AppendGuid(TGuid(0xFFFFFFFF, 0, 0, 0xFFFFFFFF));
    EXPECT_EQ(small.GetBuffer(), "ffffffff-0");
}

} // namespace
} // namespace NZR

/*
 * Compares the ASCII helpers with the C library for all 256 byte values, then checks that wider
 * and negative values are not mistaken for the ASCII character sharing their low byte.
 */
#include <util/string/ascii.h>

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

// The tables agree with the C library's classification in the "C" locale.
TEST(Ascii, MatchesCLocaleClassification)
{
    // A null locale only queries. The isalpha family follows the current locale, so the comparison
    // holds only under "C".
    ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    for (int b = 0; b < 256; ++b) {
        // Where char is signed, values from 128 on become negative here, which exercises the
        // helpers' conversion to unsigned char.
        const char c = static_cast<char>(b);
        const bool ascii = b < 128;
        SCOPED_TRACE(b);
        EXPECT_EQ(IsAscii(c), ascii);
        EXPECT_EQ(IsAsciiSpace(c), ascii && isspace(b) != 0);
        EXPECT_EQ(IsAsciiUpper(c), ascii && isupper(b) != 0);
        EXPECT_EQ(IsAsciiLower(c), ascii && islower(b) != 0);
        EXPECT_EQ(IsAsciiDigit(c), ascii && isdigit(b) != 0);
        EXPECT_EQ(IsAsciiAlpha(c), ascii && isalpha(b) != 0);
        EXPECT_EQ(IsAsciiAlnum(c), ascii && isalnum(b) != 0);
        EXPECT_EQ(IsAsciiHex(c), ascii && isxdigit(b) != 0);
        EXPECT_EQ(IsAsciiPunct(c), ascii && ispunct(b) != 0);
        EXPECT_EQ(static_cast<unsigned char>(AsciiToLower(c)), ascii ? tolower(b) : b);
        EXPECT_EQ(static_cast<unsigned char>(AsciiToUpper(c)), ascii ? toupper(b) : b);
        // The same through unsigned bytes and wider types.
        EXPECT_EQ(IsAsciiAlpha(static_cast<unsigned char>(b)), IsAsciiAlpha(c));
        // b is an int, so this takes the range-checked branch instead of the direct table lookup.
        EXPECT_EQ(IsAsciiAlpha(b), IsAsciiAlpha(c));
        EXPECT_EQ(AsciiToLower(b), ascii ? tolower(b) : b);
    }
}

TEST(Ascii, WideValuesAreNeverAscii)
{
    EXPECT_FALSE(IsAsciiAlpha(0x141)); // 'A' + 256 must not alias 'A'
    EXPECT_FALSE(IsAsciiSpace(char32_t(0x120)));
    // As unsigned, -1 becomes the largest value, far above 127.
    EXPECT_FALSE(IsAscii(-1));
    EXPECT_EQ(AsciiToLower(0x141), 0x141);
    // 0x17A is 'z' + 256.
    EXPECT_EQ(AsciiToUpper(char16_t(0x17A)), char16_t(0x17A));
    EXPECT_EQ(AsciiToUpper(char16_t('z')), char16_t('Z'));
    EXPECT_EQ(AsciiToUpper('z'), 'Z');
    EXPECT_EQ(AsciiToUpper(0xE9), 0xE9);
    EXPECT_EQ(AsciiToLower(static_cast<char>(0xC9)), static_cast<char>(0xC9));
}

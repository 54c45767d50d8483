/*
 * Tests of the UTF-8 helpers: tables of byte strings with the expected status, value and length, a
 * write-then-read round trip over the whole code point range, and the classification of short
 * texts. Two small wrappers pass std::string contents by pointer and size, so bytes of value zero
 * count as text.
 */
#include <util/charset/utf8.h>

#include <gtest/gtest.h>

#include <string>

namespace {
ETextEncodingGuess Detect(const std::string& s)
{
    return UTF8Detect(s.data(), s.size());
}

struct TRead
{
    EUtf8DecodeStatus Status;
    char32_t Rune;
    size_t Len;
};

// The outputs start as 1 and 99, values no case expects, so a reader that left them unset on
// failure would be caught.
TRead Read(const std::string& s)
{
    TRead r{DecodeOk, 1, 99};
    r.Status = SafeReadUTF8Char(r.Rune, r.Len, s.data(), s.data() + s.size());
    return r;
}
}

TEST(Utf8, RuneLen)
{
    EXPECT_EQ(UTF8RuneLen(0x00), 1u);
    EXPECT_EQ(UTF8RuneLen(0x7F), 1u);
    EXPECT_EQ(UTF8RuneLen(0x80), 0u);
    EXPECT_EQ(UTF8RuneLen(0xBF), 0u);
    EXPECT_EQ(UTF8RuneLen(0xC0), 2u);
    EXPECT_EQ(UTF8RuneLen(0xDF), 2u);
    EXPECT_EQ(UTF8RuneLen(0xE0), 3u);
    EXPECT_EQ(UTF8RuneLen(0xF7), 4u);
    EXPECT_EQ(UTF8RuneLen(0xF8), 0u);
    EXPECT_EQ(UTF8RuneLen(0xFF), 0u);
    // Length 1 has mask 0, which is why a reader must not apply the mask to a single-byte
    // character.
    EXPECT_EQ(UTF8LeadByteMask(1), 0);
    EXPECT_EQ(UTF8LeadByteMask(3), 0x0F);
}

TEST(Utf8, SafeRead)
{
    struct TCase
    {
        std::string Bytes;
        EUtf8DecodeStatus Status;
        char32_t Rune;
        size_t Len;
    };
    // The cases cover the largest value, 0x10FFFF, and the over-long forms just under the
    // three-byte and four-byte minimums: E0 9F BF is 0x7FF and F0 8F BF BF is 0xFFFF. Cases with
    // DecodeInputEnded are shorter than their lead byte announces.
    const TCase cases[] = {
        {"A", DecodeOk, 'A', 1},
        {"\xC3\xA9", DecodeOk, 0xE9, 2},
        {"\xE2\x82\xAC", DecodeOk, 0x20AC, 3},
        {"\xF4\x8F\xBF\xBF", DecodeOk, 0x10FFFF, 4},
        {"\xED\xA0\x80", DecodeOk, 0xD800, 3}, // encoded surrogates pass
        {"\xE2\x82", DecodeInputEnded, 0xFFFD, 0},
        {"\xF0\x41", DecodeInputEnded, 0xFFFD, 0}, // the end test comes first
        {"\xE2\x41\x41", DecodeBroken, 0xFFFD, 0},
        {"\xF4\x90\x80\x80", DecodeBroken, 0xFFFD, 0}, // above 0x10FFFF
        {"\xC0\x80", DecodeBroken, 0xFFFD, 0}, // over-long
        {"\xE0\x9F\xBF", DecodeBroken, 0xFFFD, 0},
        {"\xF0\x8F\xBF\xBF", DecodeBroken, 0xFFFD, 0},
        {"\x80", DecodeBroken, 0xFFFD, 0},
        {"\xF8\x80\x80\x80\x80", DecodeBroken, 0xFFFD, 0},
    };
    for (const TCase& c : cases) {
        const TRead r = Read(c.Bytes);
        EXPECT_EQ(r.Status, c.Status) << c.Bytes;
        EXPECT_EQ(uint32_t(r.Rune), uint32_t(c.Rune)) << c.Bytes;
        EXPECT_EQ(r.Len, c.Len) << c.Bytes;
    }
    EXPECT_EQ(Read("").Status, DecodeInputEnded);
}

// The loop also passes through 0xD800-0xDFFF, so it relies on the reader accepting encoded
// surrogates; rejecting them would need a gap here.
TEST(Utf8, WriteThenReadEveryScalarValue)
{
    for (char32_t r = 0; r <= 0x10FFFF; ++r) {
        unsigned char buf[4];
        size_t len = 0;
        WriteUTF8Char(r, len, buf);
        // ASSERT rather than EXPECT ends the test at the first bad value instead of reporting up
        // to a million failures.
        ASSERT_EQ(len, r < 0x80 ? 1u : r < 0x800 ? 2u
                : r < 0x10000                    ? 3u
                                                 : 4u);
        char32_t back = 0;
        size_t backLen = 0;
        // The end is exactly buf + len, so a length that disagrees with the lead byte shows up as
        // DecodeInputEnded or as a wrong backLen.
        ASSERT_EQ(SafeReadUTF8Char(back, backLen, buf, buf + len), DecodeOk) << uint32_t(r);
        ASSERT_EQ(uint32_t(back), uint32_t(r));
        ASSERT_EQ(backLen, len);
    }
    unsigned char buf[4];
    size_t len = 0;
    WriteUTF8Char(0x10FFFF, len, buf);
    // The round trip alone would pass if writer and reader shared a mistake, so one result is
    // compared with fixed bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "\xF4\x8F\xBF\xBF");
}

TEST(Utf8, Detect)
{
    EXPECT_EQ(Detect(""), TextIsAscii);
    EXPECT_EQ(Detect("plain"), TextIsAscii);
    EXPECT_EQ(Detect("caf\xC3\xA9"), TextIsUtf8);
    EXPECT_EQ(Detect("\xC3"), TextIsNotUtf8);
    EXPECT_EQ(Detect("\xC0\x80"), TextIsNotUtf8);
    EXPECT_EQ(Detect("\xED\xA0\x80"), TextIsUtf8);
    // One bad byte outweighs the valid character before it.
    EXPECT_EQ(Detect("ok\xC3\xA9ok\xFF"), TextIsNotUtf8);
    // The explicit length keeps the zero byte, which a plain literal would lose by ending there.
    EXPECT_EQ(Detect(std::string("\0", 1)), TextIsAscii);
}

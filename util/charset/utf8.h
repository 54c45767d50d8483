#pragma once

// UTF-8 primitives: sequence length from a lead byte, a validating reader of
// one character, a writer of one character, and a whole-text classification
// (plain ASCII, valid UTF-8, anything else). Pure functions: safe from any thread.
//
//   char32_t rune; size_t len;
//   if (SafeReadUTF8Char(rune, len, p, end) == DecodeOk) { p += len; ... }

#include <cstddef>
#include <cstdint>

enum EUtf8DecodeStatus
{
    DecodeOk = 0,
    DecodeInputEnded = 1, // the text ends inside the character
    DecodeBroken = 3, // bad lead byte, missing continuation byte, over-long or out-of-range value
};

enum ETextEncodingGuess
{
    TextIsNotUtf8 = 0,
    TextIsUtf8 = 1,
    TextIsAscii = 2,
};

// Length of the sequence a lead byte starts: 1 below 0x80, 2 for 0xC0-0xDF,
// 3 for 0xE0-0xEF, 4 for 0xF0-0xF7, 0 for continuation bytes and 0xF8-0xFF.
constexpr size_t UTF8RuneLen(unsigned char lead) noexcept
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC0) {
        return 0;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    if (lead < 0xF8) {
        return 4;
    }
    return 0;
}

constexpr bool IsUTF8ContinuationByte(unsigned char b) noexcept
{
    return (b & 0xC0) == 0x80;
}

// The value bits of a lead byte by sequence length (0 for lengths 0 and 1).
constexpr unsigned char UTF8LeadByteMask(size_t len) noexcept
{
    switch (len) {
        case 2:
            return 0x1F;
        case 3:
            return 0x0F;
        case 4:
            return 0x07;
        default:
            return 0;
    }
}

constexpr void PutUTF8SixBits(char32_t& rune, unsigned char b) noexcept
{
    rune = (rune << 6) | (b & 0x3F);
}

// Reads one character at p (p < end). On success sets rune and runeLen and
// returns DecodeOk; otherwise rune is 0xFFFD and runeLen 0. Encoded surrogates
// (three-byte values 0xD800-0xDFFF) are accepted.
EUtf8DecodeStatus SafeReadUTF8Char(char32_t& rune, size_t& runeLen, const unsigned char* p, const unsigned char* end) noexcept;

inline EUtf8DecodeStatus SafeReadUTF8Char(char32_t& rune, size_t& runeLen, const char* p, const char* end) noexcept
{
    return SafeReadUTF8Char(rune, runeLen, reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
}

// Writes the UTF-8 form of rune (1 to 4 bytes, no value rejected) at out and
// its length into runeLen. The caller provides 4 bytes of room.
void WriteUTF8Char(char32_t rune, size_t& runeLen, unsigned char* out) noexcept;

inline void WriteUTF8Char(char32_t rune, size_t& runeLen, char* out) noexcept
{
    WriteUTF8Char(rune, runeLen, reinterpret_cast<unsigned char*>(out));
}

// TextIsAscii for an empty or pure-ASCII text, TextIsUtf8 for valid UTF-8 with
// at least one multi-byte character, TextIsNotUtf8 otherwise.
ETextEncodingGuess UTF8Detect(const char* data, size_t len) noexcept;

/*
 * Decoding, encoding and classification of UTF-8 text on top of the bit helpers in the header. The
 * reader takes the length from the lead byte, gathers the value bits and then rejects values that
 * do not fit that length; its outputs hold the failure values until the last step. The classifier
 * steps through a text with that reader, while the writer is the inverse and checks nothing.
 */
#include <util/charset/utf8.h>

EUtf8DecodeStatus SafeReadUTF8Char(char32_t& rune, size_t& runeLen, const unsigned char* p, const unsigned char* end) noexcept
{
    rune = 0xFFFD;
    runeLen = 0;
    if (p >= end) {
        return DecodeInputEnded;
    }
    const size_t n = UTF8RuneLen(*p);
    // The end test comes first: a truncated sequence reports the end of
    // input even when its available bytes are invalid.
    if (n > static_cast<size_t>(end - p)) {
        return DecodeInputEnded;
    }
    if (n == 0) {
        return DecodeBroken;
    }
    // A one-byte character is its own value. It must skip the mask, which is 0 for length 1 and
    // would turn 'A' into 0.
    char32_t value = *p;
    if (n >= 2) {
        value &= UTF8LeadByteMask(n);
        for (size_t i = 1; i < n; ++i) {
            if (!IsUTF8ContinuationByte(p[i])) {
                return DecodeBroken;
            }
            // For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
            PutUTF8SixBits(value, p[i]);
        }
    }
    // The smallest value allowed for each length rules out over-long forms: E0 9F BF yields 0x7FF,
    // which fits in two bytes. F4 90 80 80 yields 0x110000, above the last code point.
    if ((n == 2 && value < 0x80) || (n == 3 && value < 0x800) || (n == 4 && (value < 0x10000 || value > 0x10FFFF))) {
        return DecodeBroken;
    }
    rune = value;
    runeLen = n;
    return DecodeOk;
}

void WriteUTF8Char(char32_t rune, size_t& runeLen, unsigned char* out) noexcept
{
    if (rune < 0x80) {
        out[0] = static_cast<unsigned char>(rune);
        runeLen = 1;
    } else if (rune < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (rune >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (rune & 0x3F));
        runeLen = 2;
    } else if (rune <= 0xFFFF) {
        // 0x20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
        out[0] = static_cast<unsigned char>(0xE0 | (rune >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((rune >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (rune & 0x3F));
        runeLen = 3;
    } else {
        // The mask keeps the lead byte within F0-F7 for any input; bits above the 21st are
        // dropped.
        out[0] = static_cast<unsigned char>(0xF0 | ((rune >> 18) & 0x07));
        out[1] = static_cast<unsigned char>(0x80 | ((rune >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((rune >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (rune & 0x3F));
        runeLen = 4;
    }
}

ETextEncodingGuess UTF8Detect(const char* data, size_t len) noexcept
{
    ETextEncodingGuess kind = TextIsAscii;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + len;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t rune;
        size_t runeLen;
        // A text cut inside its last character counts as not UTF-8 too. On success runeLen is at
        // least 1, so the loop always advances.
        if (SafeReadUTF8Char(rune, runeLen, p, end) != DecodeOk) {
            return TextIsNotUtf8;
        }
        kind = TextIsUtf8;
        p += runeLen;
    }
    return kind;
}

#include <util/string/escape.h>

#include <util/charset/utf8.h>
#include <util/charset/wide.h>
#include <util/string/cast.h>

namespace {
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

inline bool IsOctalDigit(unsigned char c) noexcept
{
    return c >= '0' && c <= '7';
}

inline bool IsHexDigit(unsigned char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

inline unsigned HexValue(unsigned char c) noexcept
{
    if (c <= '9') {
        return c - '0';
    }
    if (c <= 'F') {
        return c - 'A' + 10;
    }
    return c - 'a' + 10;
}

// Writes the escape of a byte that has no short form, given the byte after it (0 at the end).
template <class TChar>
void AppendNumericEscape(TBasicString<TChar>& r, unsigned char c, unsigned char next)
{
    TChar buf[4];
    size_t n = 0;
    buf[n++] = '\\';
    if (c <= 7 && !IsOctalDigit(next)) {
        buf[n++] = static_cast<TChar>('0' + c);
    } else if (IsHexDigit(next)) {
        // Three octal digits: a following hex digit cannot extend the escape.
        buf[n++] = static_cast<TChar>('0' + (c >> 6));
        buf[n++] = static_cast<TChar>('0' + ((c >> 3) & 7));
        buf[n++] = static_cast<TChar>('0' + (c & 7));
    } else {
        buf[n++] = 'x';
        buf[n++] = HEX_UPPER[c >> 4];
        buf[n++] = HEX_UPPER[c & 15];
    }
    r.append(buf, n);
}

// One code point as UTF-8.
template <class TChar>
void AppendUtf8(TBasicString<TChar>& r, char32_t rune)
{
    unsigned char buf[4];
    size_t n = 0;
    WriteUTF8Char(rune, n, buf);
    r.append(reinterpret_cast<const TChar*>(buf), n);
}

// Reads the four characters after "\u" at p (p + 4 <= end) as TryIntFromString<16> does.
template <class TChar>
bool ReadU16(const TChar* p, const TChar* end, unsigned short& value)
{
    return end - p >= 4 && TryIntFromString<16>(p, 4, value);
}
}

template <class TChar>
TBasicString<TChar>& EscapeC(const TChar* str, size_t len, TBasicString<TChar>& r)
{
    const TChar* run = str; // start of the bytes copied unchanged
    const TChar* const end = str + len;
    for (const TChar* p = str; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const unsigned char next = p + 1 != end ? static_cast<unsigned char>(p[1]) : 0;
        if (c != '"' && c != '\\' && c >= 32 && c <= 126 && !(c == '?' && next == '?')) {
            continue;
        }
        r.append(run, p - run);
        run = p + 1;
        switch (c) {
            case '"':
                r.append("\\\"", 2);
                break;
            case '\\':
                r.append("\\\\", 2);
                break;
            case '\r':
                r.append("\\r", 2);
                break;
            case '\n':
                r.append("\\n", 2);
                break;
            case '\t':
                r.append("\\t", 2);
                break;
            default:
                AppendNumericEscape(r, c, next);
                break;
        }
    }
    r.append(run, end - run);
    return r;
}

TString EscapeC(const TString& str)
{
    TString result;
    return EscapeC(str.data(), str.size(), result);
}

template <class TChar>
TBasicString<TChar>& UnescapeCImpl(const TChar* str, size_t len, TBasicString<TChar>& r)
{
    const TChar* p = str;
    const TChar* const end = str + len;
    while (p != end) {
        const TChar* slash = p;
        while (slash != end && *slash != '\\') {
            ++slash;
        }
        r.append(p, slash - p);
        if (slash == end) {
            break;
        }
        p = slash + 1;
        if (p == end) {
            break; // a backslash as the very last byte is dropped
        }
        const unsigned char x = static_cast<unsigned char>(*p);
        switch (x) {
            case 'a':
                r.push_back('\a');
                ++p;
                break;
            case 'b':
                r.push_back('\b');
                ++p;
                break;
            case 'f':
                r.push_back('\f');
                ++p;
                break;
            case 'n':
                r.push_back('\n');
                ++p;
                break;
            case 'r':
                r.push_back('\r');
                ++p;
                break;
            case 't':
                r.push_back('\t');
                ++p;
                break;
            case 'v':
                r.push_back('\v');
                ++p;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                // Up to three octal digits after 0-3, up to two after 4-7: one byte either way.
                const size_t maxDigits = x <= '3' ? 3 : 2;
                unsigned value = 0;
                size_t n = 0;
                while (n < maxDigits && p != end && IsOctalDigit(static_cast<unsigned char>(*p))) {
                    value = value * 8 + (*p - '0');
                    ++p;
                    ++n;
                }
                r.push_back(static_cast<TChar>(value));
                break;
            }
            case 'x': {
                unsigned value = 0;
                size_t n = 0;
                const TChar* q = p + 1;
                while (n < 2 && q != end && IsHexDigit(static_cast<unsigned char>(*q))) {
                    value = value * 16 + HexValue(static_cast<unsigned char>(*q));
                    ++q;
                    ++n;
                }
                if (n == 0) {
                    r.push_back('x');
                    ++p;
                } else {
                    r.push_back(static_cast<TChar>(value));
                    p = q;
                }
                break;
            }
            case 'u': {
                unsigned short first = 0;
                if (!ReadU16(p + 1, end, first)) {
                    r.push_back('u');
                    ++p;
                    break;
                }
                p += 5;
                unsigned short second = 0;
                if (IsW16SurrogateLead(first) && end - p >= 2 && p[0] == '\\' && p[1] == 'u' && ReadU16(p + 2, end, second)) {
                    const char16_t pair[2] = {first, second};
                    AppendUtf8(r, ReadSymbol(pair, pair + 2));
                    p += 6;
                } else {
                    AppendUtf8(r, first);
                }
                break;
            }
            case 'U': {
                const TChar* q = p + 1;
                char32_t value = 0;
                size_t n = 0;
                while (n < 8 && q != end && IsHexDigit(static_cast<unsigned char>(*q))) {
                    value = value * 16 + HexValue(static_cast<unsigned char>(*q));
                    ++q;
                    ++n;
                }
                if (n < 8) {
                    r.push_back('U');
                    ++p;
                } else {
                    AppendUtf8(r, value);
                    p = q;
                }
                break;
            }
            default:
                // Also the double quote, the backslash, the apostrophe and '?'.
                r.push_back(static_cast<TChar>(x));
                ++p;
                break;
        }
    }
    return r;
}

template TString& EscapeC<char>(const char*, size_t, TString&);
template TString& UnescapeCImpl<char>(const char*, size_t, TString&);

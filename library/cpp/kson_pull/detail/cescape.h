#pragma once

// Backslash escaping of byte strings in printed events, messages and text KSON.
// Bytes from 0x20 up stand as they are except the double quote and the
// backslash; control bytes become \r, \n, \t, a short octal escape, three octal
// digits (when a hexadecimal digit follows, so that it cannot be read as part
// of the escape) or \xHH.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>

namespace NKsonPull::NDetail::NCEscape {

namespace NImpl {

inline bool is_octal_digit(uint8_t c) noexcept
{
    return c >= '0' && c <= '7';
}

inline bool is_hex_digit(uint8_t c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Writes the escape of c, followed by `next`, into out (at most four bytes); returns
// its length, or 0 when c stands as it is.
inline size_t escape_byte(uint8_t c, uint8_t next, char* out) noexcept
{
    static constexpr char hex[] = "0123456789ABCDEF";
    if (c == '"' || c == '\\') {
        out[0] = '\\';
        out[1] = static_cast<char>(c);
        return 2;
    }
    if (c >= 0x20) {
        return 0;
    }
    out[0] = '\\';
    switch (c) {
        case '\r':
            out[1] = 'r';
            return 2;
        case '\n':
            out[1] = 'n';
            return 2;
        case '\t':
            out[1] = 't';
            return 2;
    }
    if (c < 8 && !is_octal_digit(next)) {
        out[1] = static_cast<char>('0' + c);
        return 2;
    }
    if (is_hex_digit(next)) {
        out[1] = static_cast<char>('0' + (c >> 6));
        out[2] = static_cast<char>('0' + ((c >> 3) & 7));
        out[3] = static_cast<char>('0' + (c & 7));
        return 4;
    }
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 15];
    return 4;
}

} // namespace NImpl

// The longest escape of one byte.
constexpr size_t MaxEscapeLength = 4;

// Calls append(data, size) with the escaped form of text, kept bytes in runs.
template <class TAppend>
void encode_to(TStringBuf text, TAppend&& append)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    size_t runStart = 0;
    char escape[MaxEscapeLength];
    for (size_t i = 0; i < size; ++i) {
        const uint8_t next = i + 1 < size ? bytes[i + 1] : 0;
        const size_t length = NImpl::escape_byte(bytes[i], next, escape);
        if (length == 0) {
            continue;
        }
        if (runStart < i) {
            append(text.data() + runStart, i - runStart);
        }
        append(escape, length);
        runStart = i + 1;
    }
    if (runStart < size) {
        append(text.data() + runStart, size - runStart);
    }
}

inline void encode(TString& out, TStringBuf text)
{
    encode_to(text, [&out](const char* data, size_t size) { out.append(data, size); });
}

inline TString quote(TStringBuf text)
{
    TString result;
    result.reserve(text.size() + 16);
    result.append('"');
    encode(result, text);
    result.append('"');
    return result;
}

inline TString quote(char c)
{
    return quote(TStringBuf(&c, 1));
}

} // namespace NKsonPull::NDetail::NCEscape

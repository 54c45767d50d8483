#include "string.h"

#include <cstring>
#include <ostream>

namespace {
    bool IsOctDigit(unsigned char c) noexcept {
        return c >= '0' && c <= '7';
    }

    bool IsHexDigit(unsigned char c) noexcept {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool IsPrintable(unsigned char c) noexcept {
        return c >= 32 && c <= 126;
    }

    // Escapes as in C string literals: quote and backslash, \r \n \t, other unprintable
    // bytes (and the first '?' of "??") in octal or hexadecimal.
    void EscapeTo(TStringBuf in, TString& out) {
        const char* const end = in.data() + in.size();
        const char* run = in.data();
        for (const char* p = in.data(); p != end; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            const unsigned char next = p + 1 != end ? static_cast<unsigned char>(p[1]) : 0;
            const bool plain = c != '"' && c != '\\' && IsPrintable(c) && !(c == '?' && next == '?');
            if (plain) {
                continue;
            }
            out.append(run, p);
            run = p + 1;
            char buf[4];
            size_t n = 0;
            if (c == '"' || c == '\\') {
                buf[n++] = '\\';
                buf[n++] = static_cast<char>(c);
            } else if (c == '\r' || c == '\n' || c == '\t') {
                buf[n++] = '\\';
                buf[n++] = c == '\r' ? 'r' : (c == '\n' ? 'n' : 't');
            } else if (c <= 7 && !IsOctDigit(next)) {
                buf[n++] = '\\';
                buf[n++] = static_cast<char>('0' + c);
            } else if (IsHexDigit(next)) {
                buf[n++] = '\\';
                buf[n++] = static_cast<char>('0' + (c >> 6));
                buf[n++] = static_cast<char>('0' + ((c >> 3) & 7));
                buf[n++] = static_cast<char>('0' + (c & 7));
            } else {
                buf[n++] = '\\';
                buf[n++] = 'x';
                buf[n++] = "0123456789ABCDEF"[c >> 4];
                buf[n++] = "0123456789ABCDEF"[c & 0xF];
            }
            out.append(buf, n);
        }
        out.append(run, end);
    }
}

template <>
TString TString::Quote() const {
    TString result;
    result.reserve(size() + 2);
    result.append('"');
    EscapeTo(*this, result);
    result.append('"');
    return result;
}

void strfcpy(char* dst, const char* src, size_t n) noexcept {
    if (!n) {
        return;
    }
    const size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = 0;
}

template class TBasicString<char>;

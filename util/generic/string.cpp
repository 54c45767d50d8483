/*
 * Quotes a string with C escapes, copies C strings with truncation, and instantiates TBasicString
 * for char.
 */
#include "string.h"

#include <util/string/escape.h>

#include <cstring>
#include <ostream>

template <>
TString TString::Quote() const
{
    TString result;
    result.reserve(size() + 2);
    result.append('"');
    EscapeC(data(), size(), result);
    result.append('"');
    return result;
}

void strfcpy(char* dst, const char* src, size_t n) noexcept
{
    if (!n) {
        return;
    }
    // One byte is kept for the terminator: with n = 4, "abcdef" becomes "abc".
    const size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = 0;
}

template class TBasicString<char>;

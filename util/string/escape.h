#pragma once

// Backslash escaping as in C string literals, and its inverse.
//
//   EscapeC("a\"b\n")        -> a\"b\n            (printable ASCII stays, the rest becomes escapes)
//   UnescapeC("\\101\\x41")  -> "AA"              (also \a \b \f \n \r \t \v, \u and \U to UTF-8)
//
// EscapeC never emits two question marks in a row (no trigraphs), and picks
// the escape form so that a following digit is not read as part of it. The
// forms taking a result string append to it. Pure functions: safe from any thread.

#include <util/generic/string.h>

#include <cstddef>

template <class TChar>
TBasicString<TChar>& EscapeC(const TChar* str, size_t len, TBasicString<TChar>& result);

template <class TChar>
inline TBasicString<TChar> EscapeC(const TChar* str, size_t len)
{
    TBasicString<TChar> result;
    return EscapeC(str, len, result);
}

TString EscapeC(const TString& str);

template <class TChar>
TBasicString<TChar>& UnescapeCImpl(const TChar* str, size_t len, TBasicString<TChar>& result);

template <class TChar>
inline TBasicString<TChar> UnescapeC(const TChar* str, size_t len)
{
    TBasicString<TChar> result;
    return UnescapeCImpl(str, len, result);
}

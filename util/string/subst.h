#pragma once

// Global substitution in a string, and the memory-overlap test it relies on.
//
//   TString s = "aaaa";
//   SubstGlobal(s, "aa", "b");      // s == "bb", returns 2
//
// Occurrences are searched left to right without overlapping and inserted text
// is never searched again. Operates on one string owned by the caller.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstddef>

// Replaces every occurrence of `from` at or after `fromPos` by `to` and returns
// the number of replacements. An empty `from` replaces nothing. Neither `from`
// nor `to` may point into `s`.
size_t SubstGlobal(TString& s, TStringBuf from, TStringBuf to, size_t fromPos = 0);

// True when both are non-empty and their bytes overlap in memory.
bool IsIntersect(const TString& a, TStringBuf b) noexcept;

inline bool IsIntersect(TStringBuf b, const TString& a) noexcept
{
    return IsIntersect(a, b);
}

#pragma once

// Splitting a text at a delimiter into owned tokens.
//
//   SplitString("a,,b,", 5, ",", 0, KEEP_EMPTY_TOKENS)  -> {"a", "", "b", ""}
//   SplitString("a,,b,", 5, ",", 0, 0)                  -> {"a", "b"}
//   SplitString("a,,b,", 5, ",", 2, 0)                  -> {"a", "b,"}
//
// A one-character delimiter is searched as a byte, a longer one as a substring.
// maxFields > 0 stores the first maxFields - 1 tokens and puts the rest of the
// input, delimiters included, into the last element. Pure functions.

#include <util/generic/string.h>
#include <util/generic/vector.h>

#include <cstddef>

enum ESplitOption
{
    KEEP_EMPTY_TOKENS = 1, // without it empty tokens are dropped and do not count
};

namespace NPrivate {
// Clears res and fills it with the tokens; an empty delimiter leaves res
// untouched, a null ptr gives no tokens.
void SplitStringImpl(TVector<TString>* res, const char* ptr, size_t len, const char* delim, size_t maxFields, int options);
}

inline TVector<TString> SplitString(const char* ptr, size_t len, const char* delim, size_t maxFields = 0, int options = 0)
{
    TVector<TString> res;
    ::NPrivate::SplitStringImpl(&res, ptr, len, delim, maxFields, options);
    return res;
}

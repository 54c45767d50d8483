#pragma once

// Joining texts with a delimiter between each two.
//
//   JoinSeq(", ", TVector<TString>{"a", "b"})   -> "a, b"
//   JoinRange("/", parts.begin(), parts.end())
//
// Elements are anything a TStringBuf can view (TString, TStringBuf, const char*,
// std::string); the delimiter may also be a single character. The length is
// summed first so the result is allocated once. Pure functions.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <iterator>
#include <type_traits>

namespace NPrivate {
template <class TDelim>
inline TStringBuf JoinDelim(const TDelim& delim) noexcept
{
    if constexpr (std::is_same_v<TDelim, char>) {
        return TStringBuf(&delim, 1);
    } else {
        return TStringBuf(delim);
    }
}
}

// Appends delim and each element to dst, without reserving.
template <class TIter>
inline void AppendJoinNoReserve(TString& dst, TStringBuf delim, TIter first, TIter last)
{
    if (first == last) {
        return;
    }
    dst.append(TStringBuf(*first));
    for (++first; first != last; ++first) {
        dst.append(delim);
        dst.append(TStringBuf(*first));
    }
}

template <class TDelim, class TIter>
inline TString JoinRange(const TDelim& delimiter, TIter first, TIter last)
{
    TString result;
    if (first == last) {
        return result;
    }
    const TStringBuf delim = ::NPrivate::JoinDelim(delimiter);
    size_t len = TStringBuf(*first).size();
    for (TIter it = std::next(first); it != last; ++it) {
        len += delim.size() + TStringBuf(*it).size();
    }
    if (len) {
        result.reserve(len);
    }
    AppendJoinNoReserve(result, delim, first, last);
    return result;
}

template <class TDelim, class TContainer>
inline TString JoinSeq(const TDelim& delimiter, const TContainer& container)
{
    using std::begin;
    using std::end;
    return JoinRange(delimiter, begin(container), end(container));
}

#pragma once

// TBasicStringBuf / TStringBuf: a non-owning view of characters, a std::basic_string_view
// with the core library's helpers. It does not keep the text alive and the text need
// not be zero-terminated. Positions beyond the end never fail: substr(), Skip(), Trunc()
// and the splitting helpers clamp them (substr(5, 2) of "xyz" is empty).
//
//   TStringBuf line = "key=value";
//   TStringBuf key, value;
//   if (line.TrySplit('=', key, value)) { ... }
//
// A view is a value: copying is cheap; concurrent reads of the viewed text are safe.

#include <util/digest/city.h>
#include <util/generic/fwd.h>
#include <util/generic/strbase.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace NPrivate {
// GoogleTest printing of strings and views: the text in double quotes.
template <class TOStream, class TView>
void PrintQuoted(TOStream& os, TView text)
{
    os << '"' << text << '"';
}
}

template <typename TCharType, typename TTraits>
class TBasicStringBuf : public std::basic_string_view<TCharType, TTraits>
    , public TStringBase<TBasicStringBuf<TCharType, TTraits>, TCharType, TTraits>
{
    using TdSelf = TBasicStringBuf;
    using TBase = TStringBase<TdSelf, TCharType, TTraits>;
    using TStringView = std::basic_string_view<TCharType, TTraits>;

public:
    using typename TStringView::const_iterator;
    using typename TStringView::const_pointer;
    using typename TStringView::const_reference;
    using typename TStringView::const_reverse_iterator;
    using typename TStringView::difference_type;
    using typename TStringView::iterator;
    using typename TStringView::pointer;
    using typename TStringView::reference;
    using typename TStringView::size_type;
    using typename TStringView::traits_type;
    using typename TStringView::value_type;

    using TStringView::npos;

    using TStringView::begin;
    using TStringView::cbegin;
    using TStringView::cend;
    using TStringView::crbegin;
    using TStringView::crend;
    using TStringView::data;
    using TStringView::empty;
    using TStringView::end;
    using TStringView::length;
    using TStringView::max_size;
    using TStringView::rbegin;
    using TStringView::rend;
    using TStringView::size;
    using TStringView::operator[];
    using TStringView::back;
    using TStringView::compare;
    using TStringView::copy;
    using TStringView::ends_with;
    using TStringView::find;
    using TStringView::find_first_not_of;
    using TStringView::find_first_of;
    using TStringView::find_last_not_of;
    using TStringView::find_last_of;
    using TStringView::front;
    using TStringView::rfind;
    using TStringView::starts_with;

    using TBase::at;
    using TBase::Contains;
    using TBase::EndsWith;
    using TBase::equal;
    using TBase::Len;
    using TBase::StartsWith;
    using TBase::StrLen;
    using TBase::operator bool;

    constexpr TBasicStringBuf() noexcept = default;

    constexpr TBasicStringBuf(const TCharType* data, size_t size) noexcept
        : TStringView(data, size)
    {
    }

    // A null pointer gives the empty view.
    constexpr TBasicStringBuf(const TCharType* data) noexcept
        : TStringView(data, TBase::StrLen(data))
    {
    }

    template <typename TPtr>
        requires std::is_same_v<TPtr, const TCharType*> || std::is_same_v<TPtr, TCharType*>
    constexpr TBasicStringBuf(TPtr beg, TPtr end) noexcept
        : TStringView(beg, static_cast<size_t>(end - beg))
    {
    }

    constexpr TBasicStringBuf(TStringView view) noexcept
        : TStringView(view)
    {
    }

    template <typename D, typename T>
    constexpr TBasicStringBuf(const TStringBase<D, TCharType, T>& str) noexcept
        : TStringView(str.cbegin(), str.Len())
    {
    }

    template <typename TAlloc>
    TBasicStringBuf(const std::basic_string<TCharType, TTraits, TAlloc>& str) noexcept
        : TStringView(str.data(), str.size())
    {
    }

    // src.Skip(pos).Trunc(n): never fails.
    constexpr TBasicStringBuf(const TBasicStringBuf& src, size_t pos, size_t n) noexcept
        : TBasicStringBuf(src)
    {
        Skip(pos).Trunc(n);
    }

    constexpr TBasicStringBuf(const TBasicStringBuf& src, size_t pos) noexcept
        : TBasicStringBuf(src, pos, npos)
    {
    }

    constexpr TBasicStringBuf(const TBasicStringBuf&) noexcept = default;
    constexpr TBasicStringBuf& operator=(const TBasicStringBuf&) noexcept = default;

    constexpr TStringView AsStringView() const noexcept
    {
        return *this;
    }

    constexpr bool IsInited() const noexcept
    {
        return data() != nullptr;
    }

    // Substrings: positions and lengths are clamped, never an error.
    constexpr TdSelf substr(size_t pos = 0, size_t n = npos) const noexcept
    {
        return TdSelf(*this).Skip(pos).Trunc(n);
    }

    constexpr TdSelf SubStr(size_t pos) const noexcept
    {
        return pos < size() ? TdSelf(data() + pos, size() - pos) : TdSelf(data() + size(), size_t(0));
    }

    constexpr TdSelf SubStr(size_t pos, size_t n) const noexcept
    {
        return substr(pos, n);
    }

    // The first min(n, size()) characters.
    constexpr TdSelf Head(size_t n) const noexcept
    {
        return TdSelf(data(), n < size() ? n : size());
    }

    // From position pos to the end.
    constexpr TdSelf Tail(size_t pos) const noexcept
    {
        return SubStr(pos);
    }

    // The last min(n, size()) characters.
    constexpr TdSelf Last(size_t n) const noexcept
    {
        return n < size() ? TdSelf(data() + size() - n, n) : *this;
    }

    // Drops min(n, size()) leading characters.
    constexpr TdSelf& Skip(size_t n) noexcept
    {
        return *this = SubStr(n);
    }

    // Keeps at most n leading characters.
    constexpr TdSelf& Trunc(size_t n) noexcept
    {
        return *this = Head(n);
    }

    // Drops min(n, size()) trailing characters.
    constexpr TdSelf& Chop(size_t n) noexcept
    {
        return *this = TdSelf(data(), n < size() ? size() - n : 0);
    }

    bool SkipPrefix(TStringView prefix) noexcept
    {
        if (!StartsWith(prefix)) {
            return false;
        }
        Skip(prefix.size());
        return true;
    }

    bool ChopSuffix(TStringView suffix) noexcept
    {
        if (!EndsWith(suffix)) {
            return false;
        }
        Chop(suffix.size());
        return true;
    }

    bool AfterPrefix(TStringView prefix, TdSelf& result) const noexcept
    {
        if (!StartsWith(prefix)) {
            return false;
        }
        result = SubStr(prefix.size());
        return true;
    }

    bool BeforeSuffix(TStringView suffix, TdSelf& result) const noexcept
    {
        if (!EndsWith(suffix)) {
            return false;
        }
        result = Head(size() - suffix.size());
        return true;
    }

    // Splits at the first delimiter: l before it, r after it. False (and nothing
    // assigned) when the delimiter does not occur.
    bool TrySplit(TCharType delim, TdSelf& l, TdSelf& r) const noexcept
    {
        return TrySplitAt(find(delim), 1, l, r);
    }

    bool TrySplit(TStringView delim, TdSelf& l, TdSelf& r) const noexcept
    {
        return TrySplitAt(find(delim), delim.size(), l, r);
    }

    // Splits at the last delimiter.
    bool TryRSplit(TCharType delim, TdSelf& l, TdSelf& r) const noexcept
    {
        return TrySplitAt(rfind(delim), 1, l, r);
    }

    bool TryRSplit(TStringView delim, TdSelf& l, TdSelf& r) const noexcept
    {
        return TrySplitAt(rfind(delim), delim.size(), l, r);
    }

    // As TrySplit; without a delimiter l is the whole view and r is empty.
    void Split(TCharType delim, TdSelf& l, TdSelf& r) const noexcept
    {
        SplitTemplate(delim, l, r);
    }

    void Split(TStringView delim, TdSelf& l, TdSelf& r) const noexcept
    {
        SplitTemplate(delim, l, r);
    }

    // As TryRSplit; without a delimiter l is empty and r is the whole view.
    void RSplit(TCharType delim, TdSelf& l, TdSelf& r) const noexcept
    {
        RSplitTemplate(delim, l, r);
    }

    void RSplit(TStringView delim, TdSelf& l, TdSelf& r) const noexcept
    {
        RSplitTemplate(delim, l, r);
    }

    // The part before the first delimiter, or everything.
    TdSelf Before(TCharType c) const noexcept
    {
        TdSelf l, r;
        return TrySplit(c, l, r) ? l : *this;
    }

    // The part after the first delimiter, or everything.
    TdSelf After(TCharType c) const noexcept
    {
        TdSelf l, r;
        return TrySplit(c, l, r) ? r : *this;
    }

    // The part before the last delimiter, or everything.
    TdSelf RBefore(TCharType c) const noexcept
    {
        TdSelf l, r;
        return TryRSplit(c, l, r) ? l : *this;
    }

    // The part after the last delimiter, or everything.
    TdSelf RAfter(TCharType c) const noexcept
    {
        TdSelf l, r;
        return TryRSplit(c, l, r) ? r : *this;
    }

    // Removes and returns the token up to the first delimiter (the delimiter is dropped).
    TdSelf NextTok(TCharType delim) noexcept
    {
        TdSelf tok;
        Split(delim, tok, *this);
        return tok;
    }

    TdSelf NextTok(TStringView delim) noexcept
    {
        TdSelf tok;
        Split(delim, tok, *this);
        return tok;
    }

    bool NextTok(TCharType delim, TdSelf& tok) noexcept
    {
        if (empty()) {
            return false;
        }
        tok = NextTok(delim);
        return true;
    }

    bool NextTok(TStringView delim, TdSelf& tok) noexcept
    {
        if (empty()) {
            return false;
        }
        tok = NextTok(delim);
        return true;
    }

    // Removes and returns the token after the last delimiter.
    TdSelf RNextTok(TCharType delim) noexcept
    {
        TdSelf tok;
        RSplit(delim, *this, tok);
        return tok;
    }

    bool RNextTok(TCharType delim, TdSelf& tok) noexcept
    {
        if (empty()) {
            return false;
        }
        tok = RNextTok(delim);
        return true;
    }

    // Reads the next line (without "\n" or "\r\n") and removes it from the view.
    bool ReadLine(TdSelf& line) noexcept
    {
        if (empty()) {
            return false;
        }
        line = NextTok(TCharType('\n'));
        if (!line.empty() && line.back() == TCharType('\r')) {
            line.Chop(1);
        }
        return true;
    }

    friend bool operator==(const TdSelf& a, const TdSelf& b) noexcept
    {
        return TBase::equal(a, b);
    }

    friend bool operator==(const TdSelf& a, TStringView b) noexcept
    {
        return TBase::equal(a, b);
    }

    friend bool operator==(const TdSelf& a, const TCharType* b) noexcept
    {
        return TBase::equal(a, TStringView(b, TBase::StrLen(b)));
    }

    template <typename TAlloc>
    friend bool operator==(const TdSelf& a, const std::basic_string<TCharType, TTraits, TAlloc>& b) noexcept
    {
        return TBase::equal(a, TStringView(b));
    }

    friend std::strong_ordering operator<=>(const TdSelf& a, const TdSelf& b) noexcept
    {
        return TBase::compare(TStringView(a), TStringView(b)) <=> 0;
    }

    friend std::strong_ordering operator<=>(const TdSelf& a, TStringView b) noexcept
    {
        return TBase::compare(TStringView(a), b) <=> 0;
    }

    friend std::strong_ordering operator<=>(const TdSelf& a, const TCharType* b) noexcept
    {
        return TBase::compare(TStringView(a), TStringView(b, TBase::StrLen(b))) <=> 0;
    }

    template <typename TAlloc>
    friend std::strong_ordering operator<=>(const TdSelf& a, const std::basic_string<TCharType, TTraits, TAlloc>& b) noexcept
    {
        return TBase::compare(TStringView(a), TStringView(b)) <=> 0;
    }

    // GoogleTest printing.
    friend void PrintTo(const TdSelf& s, std::ostream* os)
    {
        NPrivate::PrintQuoted(*os, TStringView(s));
    }

private:
    bool TrySplitAt(size_t pos, size_t delimLen, TdSelf& l, TdSelf& r) const noexcept
    {
        if (pos == npos) {
            return false;
        }
        const TdSelf self = *this; // l or r may alias *this
        l = self.Head(pos);
        r = self.SubStr(pos + delimLen);
        return true;
    }

    template <typename TDelim>
    void SplitTemplate(TDelim delim, TdSelf& l, TdSelf& r) const noexcept
    {
        if (!TrySplit(delim, l, r)) {
            l = *this;
            r = TdSelf();
        }
    }

    template <typename TDelim>
    void RSplitTemplate(TDelim delim, TdSelf& l, TdSelf& r) const noexcept
    {
        if (!TryRSplit(delim, l, r)) {
            r = *this;
            l = TdSelf();
        }
    }
};

namespace NHashPrivate {
// The hash of a character range: CityHash64 of its bytes.
template <typename TCharType>
inline size_t ComputeStringHash(const TCharType* ptr, size_t size) noexcept
{
    return CityHash64(reinterpret_cast<const char*>(ptr), size * sizeof(TCharType));
}

// Hash functor for strings and views of TCharType; equal texts hash equally
// whichever type holds them.
template <typename TCharType>
struct TStringHash
{
    using is_transparent = void;

    size_t operator()(std::basic_string_view<TCharType> s) const noexcept
    {
        return ComputeStringHash(s.data(), s.size());
    }
};
}

template <>
struct THash<TStringBuf> : NHashPrivate::TStringHash<char>
{
};

template <typename TCharType, typename TTraits>
struct std::hash<TBasicStringBuf<TCharType, TTraits>> : NHashPrivate::TStringHash<TCharType>
{
};

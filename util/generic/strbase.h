/*
 * Builds searching, comparison, prefix tests and copying on two calls to the derived class. Ptr()
 * and Len_() make those calls, and View() joins their results into a std::basic_string_view that
 * serves the find family. Arguments that do not fit give npos, false, zero or a shorter copy; only
 * front() and back() demand a non-empty text.
 */
#pragma once

// TStringBase: the read-only operations shared by TBasicString and TBasicStringBuf.
// A CRTP base: the derived class provides data() and size(). Stateless; thread
// safety is that of the derived object.
//
// Comparisons are lexicographic over the traits (unsigned bytes for char), the
// shorter text first. A null `const TCharType*` equals exactly the empty text.

#include <util/system/kassert.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

// TDerived must be the class that inherits from this base, because Ptr() and Len_() cast this down
// to it without a check.
template <typename TDerived, typename TCharType, typename TTraitsType = std::char_traits<TCharType>>
class TStringBase
{
    using TStringView = std::basic_string_view<TCharType, TTraitsType>;

public:
    using TChar = TCharType;
    using TTraits = TTraitsType;
    using TSelf = TStringBase<TDerived, TChar, TTraits>;

    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using const_iterator = const TCharType*;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // Equal to std::basic_string_view::npos, so search results from View() are returned without
    // translation.
    static constexpr size_t npos = size_t(-1);

    // The null test must come first, since TTraits::length reads through the pointer. The pointer
    // overload of equal() relies on it to treat null as empty.
    static constexpr size_t StrLen(const TCharType* s) noexcept
    {
        return s ? TTraits::length(s) : 0;
    }

    constexpr const_iterator cbegin() const noexcept
    {
        return Ptr();
    }

    constexpr const_iterator cend() const noexcept
    {
        return Ptr() + Len();
    }

    // A reverse iterator refers to the element before its base, so wrapping cend() yields the last
    // character first.
    constexpr const_reverse_iterator crbegin() const noexcept
    {
        return const_reverse_iterator(cend());
    }

    constexpr const_reverse_iterator crend() const noexcept
    {
        return const_reverse_iterator(cbegin());
    }

    TCharType back() const noexcept
    {
        // With an empty text, Len() - 1 would wrap round to the largest size_t.
        K_ASSERT(!this->empty());
        return Ptr()[Len() - 1];
    }

    TCharType front() const noexcept
    {
        K_ASSERT(!this->empty());
        return Ptr()[0];
    }

    constexpr size_t Len() const noexcept
    {
        return Len_();
    }

    constexpr bool empty() const noexcept
    {
        return Len() == 0;
    }

    constexpr explicit operator bool() const noexcept
    {
        return !empty();
    }

    // The byte at pos, or 0 when pos is not below the length.
    constexpr TCharType at(size_t pos) const noexcept
    {
        return pos < Len() ? Ptr()[pos] : TCharType(0);
    }

    // Negative, zero or positive, as a precedes, equals or follows b.
    static int compare(const TSelf& a, const TSelf& b) noexcept
    {
        return compare(a.View(), b.View());
    }

    static int compare(TStringView a, TStringView b) noexcept
    {
        // Only the common length is compared first. For "ab" and "abc" n is 2, the characters
        // match, and the lengths then decide: -1. For "b" and "abc" n is 1 and the first character
        // already settles it.
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        // An empty view may hold a null pointer, so the traits are not called when n is 0.
        const int r = n ? TTraits::compare(a.data(), b.data(), n) : 0;
        if (r) {
            return r;
        }
        return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }

    int compare(TStringView other) const noexcept
    {
        return compare(View(), other);
    }

    static bool equal(TStringView a, TStringView b) noexcept
    {
        // Comparing sizes first settles most mismatches without reading text, and ensures that
        // a.size() characters exist on both sides.
        return a.size() == b.size() && (a.size() == 0 || TTraits::compare(a.data(), b.data(), a.size()) == 0);
    }

    bool equal(TStringView other) const noexcept
    {
        return equal(View(), other);
    }

    bool equal(const TCharType* p) const noexcept
    {
        // The length is passed explicitly because the one-argument string_view constructor would
        // read through a null p.
        return equal(View(), TStringView(p, StrLen(p)));
    }

    bool StartsWith(TStringView s) const noexcept
    {
        // The size test must run first, or the view built here could reach past the end of the
        // text. An empty s matches every text.
        return s.size() <= Len() && equal(TStringView(Ptr(), s.size()), s);
    }

    bool StartsWith(TCharType c) const noexcept
    {
        return !empty() && TTraits::eq(Ptr()[0], c);
    }

    bool EndsWith(TStringView s) const noexcept
    {
        // The size test also keeps the subtraction from wrapping. For "hello" and "lo" the
        // compared part starts at 5 - 2 = 3.
        return s.size() <= Len() && equal(TStringView(Ptr() + Len() - s.size(), s.size()), s);
    }

    bool EndsWith(TCharType c) const noexcept
    {
        return !empty() && TTraits::eq(Ptr()[Len() - 1], c);
    }

    bool Contains(TStringView s, size_t pos = 0) const noexcept
    {
        // An empty s is found at any pos up to and including Len(), but not beyond it.
        return find(s, pos) != npos;
    }

    bool Contains(TCharType c, size_t pos = 0) const noexcept
    {
        return find(c, pos) != npos;
    }

    size_t find(TStringView s, size_t pos = 0) const noexcept
    {
        return View().find(s, pos);
    }

    size_t find(TCharType c, size_t pos = 0) const noexcept
    {
        return View().find(c, pos);
    }

    // Here pos is the highest start position allowed, not where the text begins. In "a.b.c",
    // rfind(".") gives 3 and rfind(".", 2) gives 1.
    size_t rfind(TStringView s, size_t pos = npos) const noexcept
    {
        return View().rfind(s, pos);
    }

    size_t rfind(TCharType c, size_t pos = npos) const noexcept
    {
        return View().rfind(c, pos);
    }

    size_t find_first_of(TCharType c, size_t pos = 0) const noexcept
    {
        return View().find_first_of(c, pos);
    }

    // The set is a choice of single characters, not a sequence: in "a,b;c" the set ";," is met at
    // 1, while find(";,") gives npos.
    size_t find_first_of(TStringView set, size_t pos = 0) const noexcept
    {
        return View().find_first_of(set, pos);
    }

    size_t find_first_not_of(TCharType c, size_t pos = 0) const noexcept
    {
        return View().find_first_not_of(c, pos);
    }

    size_t find_first_not_of(TStringView set, size_t pos = 0) const noexcept
    {
        return View().find_first_not_of(set, pos);
    }

    size_t find_last_of(TCharType c, size_t pos = npos) const noexcept
    {
        return View().find_last_of(c, pos);
    }

    size_t find_last_of(TStringView set, size_t pos = npos) const noexcept
    {
        return View().find_last_of(set, pos);
    }

    size_t find_last_not_of(TCharType c, size_t pos = npos) const noexcept
    {
        return View().find_last_not_of(c, pos);
    }

    // Useful for trimming the end: the kept length is the result plus 1. When every character is
    // in the set the result is npos, and adding 1 wraps to 0, which is again the right length.
    size_t find_last_not_of(TStringView set, size_t pos = npos) const noexcept
    {
        return View().find_last_not_of(set, pos);
    }

    // Copies at most n characters starting at pos to pc; returns the count copied.
    size_t copy(TCharType* pc, size_t n, size_t pos = 0) const noexcept
    {
        if (pos >= Len()) {
            return 0;
        }
        // The check above keeps Len() - pos from wrapping, and comparing n with the remainder
        // avoids computing pos + n, which could overflow. For "abcdef" with pos 4 and n npos, cnt
        // is 2. No terminator is written.
        const size_t cnt = n < Len() - pos ? n : Len() - pos;
        if (cnt) {
            TTraits::copy(pc, Ptr() + pos, cnt);
        }
        return cnt;
    }

protected:
    constexpr const TCharType* Ptr() const noexcept
    {
        return static_cast<const TDerived*>(this)->data();
    }

    // Len() ends up in the derived size(), so a derived size() written in terms of Len() would
    // recurse without end.
    constexpr size_t Len_() const noexcept
    {
        return static_cast<const TDerived*>(this)->size();
    }

    constexpr TStringView View() const noexcept
    {
        return TStringView(Ptr(), Len());
    }
};

#pragma once

// TBasicString / TString: the core library's copy-on-write string.
//
// A TString is one pointer to a shared representation {atomic count, std::basic_string}.
// Copies share the representation; every mutating member detaches first (MutRef()),
// readers never do. Every empty string made without an allocation (default, from zero
// characters, moved-from, clear() of a shared string) points at one static "null"
// representation whose count is never touched: RefCount() reports -1 for it.
//
//   TString a = "xyz";
//   TString b = a;      // shared, a.RefCount() == 2
//   b.append('w');      // b detaches: a == "xyz", b == "xyzw"
//
// Copying and destroying strings that share a representation is safe from several
// threads; one TString object must not be mutated concurrently.
//
// Conversions: implicit from `const TCharType*` and std::basic_string, explicit from
// views (TString(TStringBuf(...))); implicit to TStringBuf, std::basic_string_view and
// `const std::basic_string&`.

#include <util/generic/fwd.h>
#include <util/generic/refcount.h>
#include <util/generic/strbase.h>
#include <util/generic/strbuf.h>
#include <util/system/compiler.h>
#include <util/system/kassert.h>

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace NDetail {
// The shared representation of a string.
template <typename TStringType>
struct TStdString
{
    constexpr TStdString() noexcept = default;

    template <typename... TArgs>
    explicit TStdString(intptr_t count, TArgs&&... args)
        : Counter(count)
        , Str(std::forward<TArgs>(args)...)
    {
    }

    TAtomicCounter Counter{1};
    TStringType Str;
};

// Storage of the null representation: constant-initialised, never destroyed, so
// strings stay usable during static initialisation and at exit.
template <typename TStringType>
union TNullStrHolder
{
    constexpr TNullStrHolder() noexcept
        : Rep()
    {
    }

    ~TNullStrHolder()
    {
    }

    TStdString<TStringType> Rep;
};

#if defined(__clang__) && __clang_major__ < 15
// Older clang cannot constant-initialise libstdc++'s std::string; there the
// holder is a function-local static, constructed on first use.
template <typename TStringType>
inline TNullStrHolder<TStringType>& NullStrHolder() noexcept
{
    static TNullStrHolder<TStringType> holder;
    return holder;
}
#else
template <typename TStringType>
constinit inline TNullStrHolder<TStringType> NullStrHolderStorage;

template <typename TStringType>
inline TNullStrHolder<TStringType>& NullStrHolder() noexcept
{
    return NullStrHolderStorage<TStringType>;
}
#endif
}

// The one process-wide empty representation of strings of TStringType.
template <typename TStringType>
inline NDetail::TStdString<TStringType>* NullStr() noexcept
{
    return &NDetail::NullStrHolder<TStringType>().Rep;
}

// Reference operations of the string representation; the null representation is
// neither counted nor freed.
template <typename TStringType>
struct TStringPtrOps
{
    using TRep = NDetail::TStdString<TStringType>;

    static void Ref(TRep* rep) noexcept
    {
        if (rep != NullStr<TStringType>()) {
            rep->Counter.Inc();
        }
    }

    static void UnRef(TRep* rep) noexcept
    {
        if (rep == NullStr<TStringType>()) {
            return;
        }
        // The sole owner frees without an atomic read-modify-write.
        if (rep->Counter.Val() == 1 || rep->Counter.Dec() == 0) {
            delete rep;
        }
    }

    static intptr_t RefCount(const TRep* rep) noexcept
    {
        return rep == NullStr<TStringType>() ? -1 : rep->Counter.Val();
    }
};

// The result of the non-const operator[]: reads the character, and on assignment
// detaches the string and stores into it.
template <typename TStringType>
class TBasicCharRef
{
public:
    using TChar = typename TStringType::TChar;

    TBasicCharRef(TStringType& s, size_t pos) noexcept
        : S_(s)
        , Pos_(pos)
    {
    }

    operator TChar() const noexcept
    {
        return S_.at(Pos_);
    }

    TChar* operator&()
    {
        return S_.begin() + Pos_;
    }

    const TChar* operator&() const noexcept
    {
        return S_.cbegin() + Pos_;
    }

    TBasicCharRef& operator=(TChar c)
    {
        K_ASSERT(Pos_ < S_.size() || (Pos_ == S_.size() && !c));
        S_.MutRef()[Pos_] = c;
        return *this;
    }

    TBasicCharRef& operator=(const TBasicCharRef& other)
    {
        return this->operator=(static_cast<TChar>(other));
    }

    TBasicCharRef(const TBasicCharRef&) = default;

private:
    TStringType& S_;
    const size_t Pos_;
};

template <typename TCharType, typename TTraits>
class TBasicString : public TStringBase<TBasicString<TCharType, TTraits>, TCharType, TTraits>
{
public:
    using TSelf = TBasicString;
    using TBase = TStringBase<TSelf, TCharType, TTraits>;
    using TStringView = std::basic_string_view<TCharType, TTraits>;
    using TStdStr = std::basic_string<TCharType, TTraits>;
    using TStdString = NDetail::TStdString<TStdStr>;
    using TOps = TStringPtrOps<TStdStr>;
    using TCharRef = TBasicCharRef<TBasicString>;

    using traits_type = TTraits;
    using value_type = TCharType;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = TCharRef;
    using const_reference = const TCharType&;
    using pointer = TCharType*;
    using const_pointer = const TCharType*;
    using iterator = TCharType*;
    using const_iterator = const TCharType*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    using TBase::npos;

    // Marks a constructor argument as "n characters the caller fills".
    struct TUninitialized
    {
        explicit TUninitialized(size_t size) noexcept
            : Size(size)
        {
        }

        size_t Size;
    };

    // --- construction -------------------------------------------------------------

    TBasicString() noexcept
        : S_(NullRep())
    {
    }

    TBasicString(const TBasicString& s) noexcept
        : S_(s.S_)
    {
        TOps::Ref(S_);
    }

    TBasicString(TBasicString&& s) noexcept
        : S_(NullRep())
    {
        swap(s);
    }

    // n == 0: the null representation; otherwise the standard substring
    // (a start beyond the end throws std::out_of_range).
    TBasicString(const TBasicString& s, size_t pos, size_t n)
        : S_(n ? new TStdString(1, s.ConstRef(), pos, n) : NullRep())
    {
    }

    // A null pointer counts as length 0.
    TBasicString(const TCharType* pc)
        : TBasicString(pc, TBase::StrLen(pc))
    {
    }

    TBasicString(std::nullptr_t) = delete;

    // n == 0: the null representation (pc is not read).
    TBasicString(const TCharType* pc, size_t n)
        : S_(n ? new TStdString(1, pc, n) : NullRep())
    {
    }

    // A pointer pair (a template, so that a literal 0 length does not make (p, 0) ambiguous).
    template <typename TPtr>
        requires std::is_same_v<TPtr, const TCharType*> || std::is_same_v<TPtr, TCharType*>
    TBasicString(TPtr b, TPtr e)
        : TBasicString(b, static_cast<size_t>(e - b))
    {
    }

    TBasicString(size_t n, TCharType c)
        : S_(n ? new TStdString(1, n, c) : NullRep())
    {
    }

    explicit TBasicString(TCharType c)
        : TBasicString(&c, 1)
    {
    }

    explicit TBasicString(TStringView view)
        : TBasicString(view.data(), view.size())
    {
    }

    explicit TBasicString(const TBasicStringBuf<TCharType, TTraits> view)
        : TBasicString(view.data(), view.size())
    {
    }

    TBasicString(const TStdStr& s)
        : TBasicString(s.data(), s.size())
    {
    }

    // Takes the standard string over.
    TBasicString(TStdStr&& s)
        : S_(new TStdString(1, std::move(s)))
    {
    }

    // A detached string of uninitialized.Size characters for the caller to fill.
    explicit TBasicString(TUninitialized uninitialized)
        : S_(new TStdString(1, uninitialized.Size, TCharType()))
    {
    }

    static TBasicString Uninitialized(size_t n)
    {
        return TBasicString(TUninitialized(n));
    }

    ~TBasicString()
    {
        TOps::UnRef(S_);
    }

    // --- reference management -----------------------------------------------------

    // -1 for the null representation.
    intptr_t RefCount() const noexcept
    {
        return TOps::RefCount(S_);
    }

    bool IsDetached() const noexcept
    {
        return RefCount() == 1;
    }

    void Detach()
    {
        if (K_UNLIKELY(!IsDetached())) {
            Clone();
        }
    }

    // The underlying standard string, for writing: detaches first.
    TStdStr& MutRef()
    {
        Detach();
        return S_->Str;
    }

    const TStdStr& ConstRef() const noexcept
    {
        return S_->Str;
    }

    // --- readers ------------------------------------------------------------------

    const TCharType* data() const noexcept
    {
        return S_->Str.data();
    }

    const TCharType* c_str() const noexcept
    {
        return S_->Str.c_str();
    }

    size_t size() const noexcept
    {
        return S_->Str.size();
    }

    size_t length() const noexcept
    {
        return size();
    }

    size_t max_size() const noexcept
    {
        return S_->Str.max_size();
    }

    // 0 for the null representation.
    size_t capacity() const noexcept
    {
        return S_ == NullRep() ? 0 : S_->Str.capacity();
    }

    using TBase::empty;
    using TBase::Len;
    using TBase::operator bool;

    const_iterator begin() const noexcept
    {
        return data();
    }

    const_iterator end() const noexcept
    {
        return data() + size();
    }

    // Mutable iteration detaches.
    iterator begin()
    {
        return MutRef().data();
    }

    iterator end()
    {
        return begin() + size();
    }

    const_reverse_iterator rbegin() const noexcept
    {
        return const_reverse_iterator(end());
    }

    const_reverse_iterator rend() const noexcept
    {
        return const_reverse_iterator(begin());
    }

    TStringView AsStringView() const noexcept
    {
        return TStringView(data(), size());
    }

    operator TStringView() const noexcept
    {
        return AsStringView();
    }

    operator const TStdStr&() const noexcept
    {
        return ConstRef();
    }

    // pos == size() yields the terminating zero; beyond is an assertion failure.
    const TCharType& operator[](size_t pos) const noexcept
    {
        K_ASSERT(pos <= length());
        return data()[pos];
    }

    TCharRef operator[](size_t pos) noexcept
    {
        K_ASSERT(pos <= length());
        return TCharRef(*this, pos);
    }

    using TBase::back;
    using TBase::front;

    TBasicString substr(size_t pos = 0, size_t n = npos) const
    {
        return TBasicString(*this, pos, n);
    }

    // Double-quoted, with the text escaped as in C string literals.
    TBasicString Quote() const;

    // --- assignment ---------------------------------------------------------------

    TBasicString& operator=(const TBasicString& s) noexcept
    {
        return assign(s);
    }

    TBasicString& operator=(TBasicString&& s) noexcept
    {
        swap(s);
        return *this;
    }

    TBasicString& operator=(const TCharType* s)
    {
        return assign(s);
    }

    TBasicString& operator=(TStringView s)
    {
        return assign(s);
    }

    TBasicString& operator=(const TBasicStringBuf<TCharType, TTraits> s)
    {
        return assign(s.data(), s.size());
    }

    TBasicString& operator=(const TStdStr& s)
    {
        return assign(s.data(), s.size());
    }

    TBasicString& operator=(TStdStr&& s)
    {
        TBasicString(std::move(s)).swap(*this);
        return *this;
    }

    TBasicString& operator=(TCharType c)
    {
        return assign(&c, 1);
    }

    TBasicString& operator=(std::nullptr_t) = delete;

    TBasicString& assign(const TBasicString& s) noexcept
    {
        TBasicString(s).swap(*this);
        return *this;
    }

    TBasicString& assign(const TBasicString& s, size_t pos, size_t n)
    {
        TBasicString(s, pos, n).swap(*this);
        return *this;
    }

    // In place for a sole owner (its buffer is reused), otherwise a new string.
    TBasicString& assign(const TCharType* pc, size_t len)
    {
        if (IsDetached()) {
            S_->Str.assign(pc, len);
        } else {
            TBasicString(pc, len).swap(*this);
        }
        return *this;
    }

    TBasicString& assign(const TCharType* pc)
    {
        return assign(pc, TBase::StrLen(pc));
    }

    TBasicString& assign(TStringView s)
    {
        return assign(s.data(), s.size());
    }

    TBasicString& assign(const TStdStr& s)
    {
        return assign(s.data(), s.size());
    }

    template <typename TPtr>
        requires std::is_same_v<TPtr, const TCharType*> || std::is_same_v<TPtr, TCharType*>
    TBasicString& assign(TPtr b, TPtr e)
    {
        return assign(b, static_cast<size_t>(e - b));
    }

    TBasicString& assign(size_t n, TCharType c)
    {
        if (IsDetached()) {
            S_->Str.assign(n, c);
        } else {
            TBasicString(n, c).swap(*this);
        }
        return *this;
    }

    TBasicString& assign(TCharType c)
    {
        return assign(&c, 1);
    }

    void swap(TBasicString& s) noexcept
    {
        std::swap(S_, s.S_);
    }

    // --- mutation -----------------------------------------------------------------

    TBasicString& append(const TCharType* pc, size_t len)
    {
        MutRef().append(pc, len);
        return *this;
    }

    TBasicString& append(const TCharType* pc)
    {
        return append(pc, TBase::StrLen(pc));
    }

    template <typename TPtr>
        requires std::is_same_v<TPtr, const TCharType*> || std::is_same_v<TPtr, TCharType*>
    TBasicString& append(TPtr b, TPtr e)
    {
        return append(b, static_cast<size_t>(e - b));
    }

    TBasicString& append(TStringView s)
    {
        return append(s.data(), s.size());
    }

    TBasicString& append(const TBasicString& s)
    {
        return append(s.data(), s.size());
    }

    TBasicString& append(const TStdStr& s)
    {
        return append(s.data(), s.size());
    }

    // The sub-range [pos, pos + n) of s, clamped to its end.
    TBasicString& append(const TBasicString& s, size_t pos, size_t n)
    {
        MutRef().append(s.ConstRef(), pos, n);
        return *this;
    }

    TBasicString& append(TCharType c)
    {
        MutRef().push_back(c);
        return *this;
    }

    TBasicString& append(size_t count, TCharType c)
    {
        MutRef().append(count, c);
        return *this;
    }

    TBasicString& operator+=(const TBasicString& s)
    {
        return append(s);
    }

    TBasicString& operator+=(const TStdStr& s)
    {
        return append(s);
    }

    TBasicString& operator+=(TStringView s)
    {
        return append(s);
    }

    TBasicString& operator+=(const TCharType* s)
    {
        return append(s);
    }

    TBasicString& operator+=(TCharType c)
    {
        return append(c);
    }

    TBasicString& operator+=(const TCharRef& c)
    {
        return append(static_cast<TCharType>(c));
    }

    void push_back(TCharType c)
    {
        append(c);
    }

    void pop_back()
    {
        MutRef().pop_back();
    }

    TBasicString& prepend(TStringView s)
    {
        MutRef().insert(0, s.data(), s.size());
        return *this;
    }

    TBasicString& prepend(const TCharType* pc, size_t len)
    {
        MutRef().insert(0, pc, len);
        return *this;
    }

    TBasicString& prepend(TCharType c)
    {
        MutRef().insert(size_t(0), size_t(1), c);
        return *this;
    }

    TBasicString& prepend(size_t n, TCharType c)
    {
        MutRef().insert(size_t(0), n, c);
        return *this;
    }

    TBasicString& insert(size_t pos, TStringView s)
    {
        MutRef().insert(pos, s.data(), s.size());
        return *this;
    }

    TBasicString& insert(size_t pos, const TCharType* pc, size_t len)
    {
        MutRef().insert(pos, pc, len);
        return *this;
    }

    TBasicString& insert(size_t pos, const TBasicString& s, size_t spos, size_t n)
    {
        MutRef().insert(pos, s.ConstRef(), spos, n);
        return *this;
    }

    TBasicString& insert(size_t pos, size_t n, TCharType c)
    {
        MutRef().insert(pos, n, c);
        return *this;
    }

    TBasicString& erase(size_t pos = 0, size_t n = npos)
    {
        MutRef().erase(pos, n);
        return *this;
    }

    TBasicString& replace(size_t pos, size_t n, TStringView s)
    {
        MutRef().replace(pos, n, s.data(), s.size());
        return *this;
    }

    TBasicString& replace(size_t pos, size_t n, const TCharType* pc, size_t len)
    {
        MutRef().replace(pos, n, pc, len);
        return *this;
    }

    TBasicString& replace(size_t pos, size_t n, size_t count, TCharType c)
    {
        MutRef().replace(pos, n, count, c);
        return *this;
    }

    void resize(size_t n, TCharType c = TCharType())
    {
        MutRef().resize(n, c);
    }

    void reserve(size_t n)
    {
        MutRef().reserve(n);
    }

    // Resizes to n; the caller overwrites any new characters.
    void ReserveAndResize(size_t n)
    {
        MutRef().resize(n);
    }

    // Truncates at pos when pos is below the length.
    TBasicString& remove(size_t pos = 0)
    {
        if (pos < length()) {
            MutRef().erase(pos);
        }
        return *this;
    }

    // Clears in place for a sole owner; a shared string switches to the null representation.
    void clear() noexcept
    {
        if (IsDetached()) {
            S_->Str.clear();
        } else {
            TBasicString().swap(*this);
        }
    }

    // ASCII case changes of [pos, pos + n), clamped; detaches only when something
    // changes. True when anything changed.
    bool to_lower(size_t pos = 0, size_t n = npos)
    {
        return Transform(pos, n, [](TCharType c) { return (c >= 'A' && c <= 'Z') ? TCharType(c - 'A' + 'a') : c; });
    }

    bool to_upper(size_t pos = 0, size_t n = npos)
    {
        return Transform(pos, n, [](TCharType c) { return (c >= 'a' && c <= 'z') ? TCharType(c - 'a' + 'A') : c; });
    }

    // Upper-cases the first character and lower-cases the next n - 1.
    bool to_title(size_t pos = 0, size_t n = npos)
    {
        if (n == 0) {
            return false;
        }
        const bool first = to_upper(pos, 1);
        const bool rest = pos < npos ? to_lower(pos + 1, n - 1) : false;
        return first || rest;
    }

    // Concatenates string-like arguments (strings, views, zero-terminated texts,
    // characters) with one allocation.
    template <typename... R>
    static TBasicString Join(const R&... r)
    {
        const size_t total = (0 + ... + JoinPartLen(r));
        if (total == 0) {
            return TBasicString();
        }
        TBasicString s(TUninitialized{total});
        TCharType* p = s.S_->Str.data();
        ((p = JoinPartCopy(p, r)), ...);
        return s;
    }

    // --- comparison and concatenation ----------------------------------------------

    friend bool operator==(const TBasicString& a, const TBasicString& b) noexcept
    {
        return a.S_ == b.S_ || TBase::equal(a.AsStringView(), b.AsStringView());
    }

    friend bool operator==(const TBasicString& a, const TBasicStringBuf<TCharType, TTraits>& b) noexcept
    {
        return TBase::equal(a.AsStringView(), b);
    }

    friend bool operator==(const TBasicString& a, TStringView b) noexcept
    {
        return TBase::equal(a.AsStringView(), b);
    }

    friend bool operator==(const TBasicString& a, const TStdStr& b) noexcept
    {
        return TBase::equal(a.AsStringView(), b);
    }

    friend bool operator==(const TBasicString& a, const TCharType* b) noexcept
    {
        return TBase::equal(a.AsStringView(), TStringView(b, TBase::StrLen(b)));
    }

    friend std::strong_ordering operator<=>(const TBasicString& a, const TBasicString& b) noexcept
    {
        return TBase::compare(a.AsStringView(), b.AsStringView()) <=> 0;
    }

    friend std::strong_ordering operator<=>(const TBasicString& a, const TBasicStringBuf<TCharType, TTraits>& b) noexcept
    {
        return TBase::compare(a.AsStringView(), b) <=> 0;
    }

    friend std::strong_ordering operator<=>(const TBasicString& a, TStringView b) noexcept
    {
        return TBase::compare(a.AsStringView(), b) <=> 0;
    }

    friend std::strong_ordering operator<=>(const TBasicString& a, const TStdStr& b) noexcept
    {
        return TBase::compare(a.AsStringView(), b) <=> 0;
    }

    friend std::strong_ordering operator<=>(const TBasicString& a, const TCharType* b) noexcept
    {
        return TBase::compare(a.AsStringView(), TStringView(b, TBase::StrLen(b))) <=> 0;
    }

    friend TBasicString operator+(TBasicString&& a, const TBasicString& b)
    {
        a += b;
        return std::move(a);
    }

    friend TBasicString operator+(TBasicString&& a, TBasicString&& b)
    {
        a += b;
        return std::move(a);
    }

    friend TBasicString operator+(TBasicString&& a, TStringView b)
    {
        a += b;
        return std::move(a);
    }

    friend TBasicString operator+(TBasicString&& a, const TCharType* b)
    {
        a += b;
        return std::move(a);
    }

    friend TBasicString operator+(TBasicString&& a, TCharType b)
    {
        a += b;
        return std::move(a);
    }

    friend TBasicString operator+(const TBasicString& a, const TBasicString& b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(const TBasicString& a, TBasicString&& b)
    {
        b.prepend(a);
        return std::move(b);
    }

    friend TBasicString operator+(const TBasicString& a, TStringView b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(const TBasicString& a, const TCharType* b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(const TBasicString& a, TCharType b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(TBasicString&& a, const TStdStr& b)
    {
        a += b;
        return std::move(a);
    }

    friend TBasicString operator+(const TBasicString& a, const TStdStr& b)
    {
        return Join(a, TStringView(b));
    }

    friend TBasicString operator+(const TStdStr& a, const TBasicString& b)
    {
        return Join(TStringView(a), b);
    }

    friend TBasicString operator+(TStringView a, const TBasicString& b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(TStringView a, TBasicString&& b)
    {
        b.prepend(a);
        return std::move(b);
    }

    friend TBasicString operator+(const TCharType* a, const TBasicString& b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(const TCharType* a, TBasicString&& b)
    {
        b.prepend(TStringView(a, TBase::StrLen(a)));
        return std::move(b);
    }

    friend TBasicString operator+(TCharType a, const TBasicString& b)
    {
        return Join(a, b);
    }

    friend TBasicString operator+(TCharType a, TBasicString&& b)
    {
        b.prepend(a);
        return std::move(b);
    }

    // Writes the characters, zero characters included, with the stream's unformatted write.
    template <typename TStream>
        requires requires (TStream& os, const TCharType* p, std::streamsize n) { os.write(p, n); }
    friend TStream& operator<<(TStream& os, const TBasicString& s)
    {
        os.write(s.data(), static_cast<std::streamsize>(s.size()));
        return os;
    }

    // GoogleTest printing.
    friend void PrintTo(const TBasicString& s, std::ostream* os)
    {
        NPrivate::PrintQuoted(*os, s.AsStringView());
    }

private:
    static TStdString* NullRep() noexcept
    {
        return NullStr<TStdStr>();
    }

    void Clone()
    {
        TBasicString tmp(TStdStr(S_->Str));
        swap(tmp);
    }

    template <typename F>
    bool Transform(size_t pos, size_t n, F&& f)
    {
        const size_t len = length();
        if (pos > len) {
            pos = len;
        }
        if (n > len - pos) {
            n = len - pos;
        }
        bool changed = false;
        for (size_t i = pos; i < pos + n; ++i) {
            const TCharType c = f(data()[i]);
            if (c != data()[i]) {
                if (!changed) {
                    Detach();
                    changed = true;
                }
                S_->Str[i] = c;
            }
        }
        return changed;
    }

    static constexpr size_t JoinPartLen(TCharType) noexcept
    {
        return 1;
    }

    static size_t JoinPartLen(const TCharType* s) noexcept
    {
        return TBase::StrLen(s);
    }

    static size_t JoinPartLen(TStringView s) noexcept
    {
        return s.size();
    }

    static TCharType* JoinPartCopy(TCharType* p, TCharType c) noexcept
    {
        *p = c;
        return p + 1;
    }

    static TCharType* JoinPartCopy(TCharType* p, const TCharType* s) noexcept
    {
        return JoinPartCopy(p, TStringView(s, TBase::StrLen(s)));
    }

    static TCharType* JoinPartCopy(TCharType* p, TStringView s) noexcept
    {
        if (!s.empty()) {
            TTraits::copy(p, s.data(), s.size());
        }
        return p + s.size();
    }

    TStdString* S_;
};

template <>
TString TString::Quote() const;

template <>
struct THash<TString> : NHashPrivate::TStringHash<char>
{
};

template <typename TCharType, typename TTraits>
struct std::hash<TBasicString<TCharType, TTraits>> : NHashPrivate::TStringHash<TCharType>
{
};

// Copies src (up to and including its terminating zero) into dst, at most n - 1
// characters; always zero-terminates when n > 0. n == 0 writes nothing.
void strfcpy(char* dst, const char* src, size_t n) noexcept;

#pragma once

// Byte ranges, plain and shared. TRef / TMutableRef view bytes they do not own.
// TSharedRef / TSharedMutableRef pair a range with a ref-counted holder that keeps the
// bytes alive for as long as the pair is held: a string (FromString), a blob (FromBlob) or
// a fresh allocation (Allocate); nothing is copied. TSharedRefArray keeps a list of shared
// refs, and optionally a pool from which small parts are carved, in one allocation; it is
// built with TSharedRefArrayBuilder. Every holder reports its bytes to the ref-counted
// tracker under a tag cookie.
//
// Shared refs may be copied and dropped on any thread; the bytes behind a TSharedRef are
// treated as immutable once shared. Builders belong to one thread.

#include "blob.h"
#include "new.h"
#include "range.h"

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

class TRef
    : public TRange<char>
{
public:
    using TRange<char>::TRange;

    constexpr TRef() noexcept = default;

    TRef(const void* data, size_t size) noexcept
        : TRange<char>(static_cast<const char*>(data), size)
    { }

    TRef(const TRange<char>& range) noexcept
        : TRange<char>(range)
    { }

    static TRef FromBlob(const TBlob& blob) noexcept
    {
        return TRef(blob.Begin(), blob.Size());
    }

    static TRef FromStringBuf(TStringBuf text) noexcept
    {
        return TRef(text.data(), text.size());
    }

    TStringBuf ToStringBuf() const noexcept
    {
        return TStringBuf(Begin(), Size());
    }
};

class TMutableRef
    : public TMutableRange<char>
{
public:
    using TMutableRange<char>::TMutableRange;

    constexpr TMutableRef() noexcept = default;

    TMutableRef(void* data, size_t size) noexcept
        : TMutableRange<char>(static_cast<char*>(data), size)
    { }

    TMutableRef(const TMutableRange<char>& range) noexcept
        : TMutableRange<char>(range)
    { }

    static TMutableRef FromBlob(TBlob& blob) noexcept
    {
        return TMutableRef(blob.Begin(), blob.Size());
    }

    operator TRef() const noexcept
    {
        return TRef(Begin(), Size());
    }
};

////////////////////////////////////////////////////////////////////////////////

// A range and the holder that keeps its memory alive.
template <class T>
class TSharedRange
    : public TRange<T>
{
public:
    using THolderPtr = TIntrusivePtr<TRefCounted>;

    TSharedRange() noexcept = default;

    TSharedRange(TRange<T> range, THolderPtr holder) noexcept
        : TRange<T>(range)
        , Holder_(std::move(holder))
    { }

    TSharedRange(const T* data, size_t length, THolderPtr holder) noexcept
        : TRange<T>(data, length)
        , Holder_(std::move(holder))
    { }

    const THolderPtr& GetHolder() const& noexcept
    {
        return Holder_;
    }

    THolderPtr&& ReleaseHolder() noexcept
    {
        return std::move(Holder_);
    }

    // Empty range, holder released.
    void Reset() noexcept
    {
        this->Data_ = nullptr;
        this->Length_ = 0;
        Holder_.Reset();
    }

protected:
    THolderPtr Holder_;
};

template <class T>
class TSharedMutableRange
    : public TMutableRange<T>
{
public:
    using THolderPtr = TIntrusivePtr<TRefCounted>;

    TSharedMutableRange() noexcept = default;

    TSharedMutableRange(TMutableRange<T> range, THolderPtr holder) noexcept
        : TMutableRange<T>(range)
        , Holder_(std::move(holder))
    { }

    const THolderPtr& GetHolder() const& noexcept
    {
        return Holder_;
    }

    void Reset() noexcept
    {
        this->Data_ = nullptr;
        this->Length_ = 0;
        Holder_.Reset();
    }

    operator TSharedRange<T>() const noexcept
    {
        return TSharedRange<T>(TRange<T>(this->Begin(), this->Size()), Holder_);
    }

protected:
    THolderPtr Holder_;
};

////////////////////////////////////////////////////////////////////////////////

class TSharedRef
    : public TSharedRange<char>
{
public:
    TSharedRef() noexcept = default;

    TSharedRef(TRef ref, THolderPtr holder) noexcept
        : TSharedRange<char>(ref, std::move(holder))
    { }

    TSharedRef(const void* data, size_t size, THolderPtr holder) noexcept
        : TSharedRange<char>(static_cast<const char*>(data), size, std::move(holder))
    { }

    TSharedRef(const TSharedRange<char>& range) noexcept
        : TSharedRange<char>(range)
    { }

    // Keeps the string in a new holder and refers to its bytes.
    static TSharedRef FromString(TString str, TRefCountedTypeCookie tagCookie);

    template <class TTag = TDefaultSharedBlobTag>
    static TSharedRef FromString(TString str)
    {
        return FromString(std::move(str), GetRefCountedTypeCookie<TTag>());
    }

    // Keeps the blob in a new holder and refers to its bytes.
    static TSharedRef FromBlob(TBlob&& blob);

    operator TRef() const noexcept
    {
        return TRef(Begin(), Size());
    }

    TStringBuf ToStringBuf() const noexcept
    {
        return TStringBuf(Begin(), Size());
    }

    // The same holder over a part of the bytes.
    TSharedRef Slice(size_t startOffset, size_t endOffset) const noexcept
    {
        return TSharedRef(Begin() + startOffset, endOffset - startOffset, Holder_);
    }
};

class TSharedMutableRef
    : public TSharedMutableRange<char>
{
public:
    TSharedMutableRef() noexcept = default;

    TSharedMutableRef(TMutableRef ref, THolderPtr holder) noexcept
        : TSharedMutableRange<char>(ref, std::move(holder))
    { }

    // `size` fresh bytes in one allocation with their holder (zeroed when asked).
    static TSharedMutableRef Allocate(size_t size, bool initializeStorage, TRefCountedTypeCookie tagCookie);

    template <class TTag = TDefaultSharedBlobTag>
    static TSharedMutableRef Allocate(size_t size, bool initializeStorage = true)
    {
        return Allocate(size, initializeStorage, GetRefCountedTypeCookie<TTag>());
    }

    operator TMutableRef() const noexcept
    {
        return TMutableRef(Begin(), Size());
    }

    operator TRef() const noexcept
    {
        return TRef(Begin(), Size());
    }

    operator TSharedRef() const noexcept
    {
        return TSharedRef(TRef(Begin(), Size()), Holder_);
    }
};

////////////////////////////////////////////////////////////////////////////////
// Holders.

class TStringHolder
    : public TRefCounted
{
public:
    TStringHolder(TString&& string, TRefCountedTypeCookie cookie);
    ~TStringHolder();

    const TString& String() const noexcept
    {
        return String_;
    }

private:
    const TString String_;
    const TRefCountedTypeCookie Cookie_;
};

class TBlobHolder
    : public TRefCounted
{
public:
    explicit TBlobHolder(TBlob&& blob);

    const TBlob& Blob() const noexcept
    {
        return Blob_;
    }

private:
    const TBlob Blob_;
};

template <class TDerived>
class TAllocationHolderBase
    : public TRefCounted
{
public:
    TMutableRef GetRef() noexcept
    {
        return TMutableRef(static_cast<TDerived*>(this)->GetExtraSpacePtr(), Size_);
    }

protected:
    const size_t Size_;
    const TRefCountedTypeCookie Cookie_;

    TAllocationHolderBase(size_t size, TRefCountedTypeCookie cookie) noexcept
        : Size_(size)
        , Cookie_(cookie)
    { }
};

// The holder of TSharedMutableRef::Allocate; the bytes follow the object.
class TDefaultAllocationHolder
    : public TAllocationHolderBase<TDefaultAllocationHolder>
    , public TWithExtraSpace<TDefaultAllocationHolder>
{
public:
    TDefaultAllocationHolder(size_t size, bool initializeStorage, TRefCountedTypeCookie cookie);
    ~TDefaultAllocationHolder();

private:
    friend class TAllocationHolderBase<TDefaultAllocationHolder>;
};

////////////////////////////////////////////////////////////////////////////////

// The parts of a shared-ref array and its pool, in one allocation behind the object.
class TSharedRefArrayImpl
    : public TRefCounted
    , public TWithExtraSpace<TSharedRefArrayImpl>
{
public:
    TSharedRefArrayImpl(size_t extraSpaceSize, TRefCountedTypeCookie tagCookie, size_t size);
    ~TSharedRefArrayImpl();

    size_t Size() const noexcept
    {
        return Size_;
    }

    bool Empty() const noexcept
    {
        return Size_ == 0;
    }

    const TSharedRef& operator[](size_t index) const noexcept
    {
        ZR_ASSERT(index < Size());
        return Begin()[index];
    }

    const TSharedRef* Begin() const noexcept
    {
        return static_cast<const TSharedRef*>(GetExtraSpacePtr());
    }

    const TSharedRef* End() const noexcept
    {
        return Begin() + Size_;
    }

    TSharedRef* MutableBegin() noexcept
    {
        return static_cast<TSharedRef*>(GetExtraSpacePtr());
    }

    TSharedRef* MutableEnd() noexcept
    {
        return MutableBegin() + Size_;
    }

    // The pool starts right after the last part.
    char* GetBeginAllocationPtr() noexcept
    {
        return reinterpret_cast<char*>(MutableEnd());
    }

private:
    const size_t Size_;
    const size_t ExtraSpaceSize_;
    const TRefCountedTypeCookie TagCookie_;
};

class TSharedRefArray
{
public:
    TSharedRefArray() = default;

    explicit TSharedRefArray(TIntrusivePtr<TSharedRefArrayImpl> impl) noexcept
        : Impl_(std::move(impl))
    { }

    size_t Size() const noexcept
    {
        return Impl_ ? Impl_->Size() : 0;
    }

    size_t size() const noexcept
    {
        return Size();
    }

    bool Empty() const noexcept
    {
        return Size() == 0;
    }

    const TSharedRef& operator[](size_t index) const noexcept
    {
        ZR_ASSERT(Impl_);
        return (*Impl_)[index];
    }

    const TSharedRef* Begin() const noexcept
    {
        return Impl_ ? Impl_->Begin() : nullptr;
    }

    const TSharedRef* End() const noexcept
    {
        return Impl_ ? Impl_->End() : nullptr;
    }

    const TSharedRef* begin() const noexcept
    {
        return Begin();
    }

    const TSharedRef* end() const noexcept
    {
        return End();
    }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Impl_);
    }

    void Reset() noexcept
    {
        Impl_.Reset();
    }

private:
    TIntrusivePtr<TSharedRefArrayImpl> Impl_;
};

// Fills a shared-ref array part by part; small parts can be carved from its pool.
class TSharedRefArrayBuilder
{
public:
    TSharedRefArrayBuilder(size_t size, size_t poolCapacity, TRefCountedTypeCookie tagCookie);

    template <class TTag = TDefaultSharedBlobTag>
    explicit TSharedRefArrayBuilder(size_t size, size_t poolCapacity = 0)
        : TSharedRefArrayBuilder(size, poolCapacity, GetRefCountedTypeCookie<TTag>())
    { }

    void Add(TSharedRef part);

    // `size` pool bytes for the caller to fill, added as the next part.
    TMutableRef AllocateAndAdd(size_t size);

    TSharedRefArray Finish();

private:
    const size_t AllocationCapacity_;
    TIntrusivePtr<TSharedRefArrayImpl> Impl_;
    char* CurrentAllocationPtr_;
    size_t CurrentPartIndex_ = 0;
};

} // namespace NZR

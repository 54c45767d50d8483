#pragma once

// NZR::TWeakPtr<T>: a weak pointer to a ref-counted object. It keeps the object's memory
// (not the object) until it goes; Lock() gives a strong pointer while the object lives.
// A pointer object is not synchronised; distinct pointers may be used on any threads.

#include "intrusive_ptr.h"

namespace NZR {

template <class T>
class TWeakPtr
{
public:
    using TUnderlying = T;

    constexpr TWeakPtr() noexcept = default;

    constexpr TWeakPtr(std::nullptr_t) noexcept
    { }

    explicit TWeakPtr(T* obj) noexcept
        : T_(obj)
    {
        if (T_) {
            GetRefCounter(T_)->WeakRef();
        }
    }

    explicit TWeakPtr(const TIntrusivePtr<T>& ptr) noexcept
        : TWeakPtr(ptr.Get())
    { }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TWeakPtr(const TIntrusivePtr<U>& ptr) noexcept
        : TWeakPtr(static_cast<T*>(ptr.Get()))
    { }

    TWeakPtr(const TWeakPtr& other) noexcept
        : TWeakPtr(other.T_)
    { }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TWeakPtr(const TWeakPtr<U>& other) noexcept
        : TWeakPtr(static_cast<T*>(other.T_))
    { }

    TWeakPtr(TWeakPtr&& other) noexcept
        : T_(other.T_)
    {
        other.T_ = nullptr;
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TWeakPtr(TWeakPtr<U>&& other) noexcept
        : T_(other.T_)
    {
        other.T_ = nullptr;
    }

    ~TWeakPtr()
    {
        if (T_ && GetRefCounter(T_)->WeakUnref()) {
            DeallocateRefCounted(T_);
        }
    }

    TWeakPtr& operator=(const TWeakPtr& other) noexcept
    {
        TWeakPtr(other).Swap(*this);
        return *this;
    }

    TWeakPtr& operator=(TWeakPtr&& other) noexcept
    {
        TWeakPtr(std::move(other)).Swap(*this);
        return *this;
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TWeakPtr& operator=(const TIntrusivePtr<U>& ptr) noexcept
    {
        TWeakPtr(ptr).Swap(*this);
        return *this;
    }

    void Reset() noexcept
    {
        TWeakPtr().Swap(*this);
    }

    // A strong pointer while the object lives; null once it died.
    TIntrusivePtr<T> Lock() const noexcept
    {
        if (T_ && GetRefCounter(T_)->TryRef()) {
            return TIntrusivePtr<T>(T_, false);
        }
        return {};
    }

    bool IsExpired() const noexcept
    {
        return !T_ || GetRefCounter(T_)->GetRefCount() == 0;
    }

    void Swap(TWeakPtr& other) noexcept
    {
        std::swap(T_, other.T_);
    }

private:
    template <class U>
    friend class TWeakPtr;

    T* T_ = nullptr;
};

template <class T>
TWeakPtr<T> MakeWeak(T* obj)
{
    return TWeakPtr<T>(obj);
}

template <class T>
TWeakPtr<T> MakeWeak(const TIntrusivePtr<T>& ptr)
{
    return TWeakPtr<T>(ptr);
}

} // namespace NZR

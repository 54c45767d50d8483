#pragma once

// NZR::TIntrusivePtr<T>: the strong pointer to a ref-counted object (ref_counted.h). One
// raw pointer; copying adds a reference, destruction drops one and destroys the object
// with the last. Works on incomplete types declared with DECLARE_REFCOUNTED_*.
// A pointer object is not synchronised; distinct pointers to one object may be used on
// any threads.

#include "ref_counted.h"

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace NZR {

template <class T>
class TIntrusivePtr
{
public:
    using TUnderlying = T;

    constexpr TIntrusivePtr() noexcept = default;

    constexpr TIntrusivePtr(std::nullptr_t) noexcept
    { }

    // Adds a reference when `addReference` is set; without it, adopts one.
    TIntrusivePtr(T* obj, bool addReference = true) noexcept
        : T_(obj)
    {
        if (T_ && addReference) {
            GetRefCounter(T_)->Ref();
        }
    }

    TIntrusivePtr(const TIntrusivePtr& other) noexcept
        : TIntrusivePtr(other.Get())
    { }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TIntrusivePtr(const TIntrusivePtr<U>& other) noexcept
        : TIntrusivePtr(other.Get())
    { }

    TIntrusivePtr(TIntrusivePtr&& other) noexcept
        : T_(other.Release())
    { }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TIntrusivePtr(TIntrusivePtr<U>&& other) noexcept
        : T_(other.Release())
    { }

    ~TIntrusivePtr()
    {
        if (T_) {
            Unref(T_);
        }
    }

    TIntrusivePtr& operator=(const TIntrusivePtr& other) noexcept
    {
        TIntrusivePtr(other).Swap(*this);
        return *this;
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TIntrusivePtr& operator=(const TIntrusivePtr<U>& other) noexcept
    {
        TIntrusivePtr(other).Swap(*this);
        return *this;
    }

    TIntrusivePtr& operator=(TIntrusivePtr&& other) noexcept
    {
        TIntrusivePtr(std::move(other)).Swap(*this);
        return *this;
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TIntrusivePtr& operator=(TIntrusivePtr<U>&& other) noexcept
    {
        TIntrusivePtr(std::move(other)).Swap(*this);
        return *this;
    }

    void Reset() noexcept
    {
        TIntrusivePtr().Swap(*this);
    }

    void Reset(T* p) noexcept
    {
        TIntrusivePtr(p).Swap(*this);
    }

    T* Get() const noexcept
    {
        return T_;
    }

    // Gives up the pointer without touching the counts.
    T* Release() noexcept
    {
        T* p = T_;
        T_ = nullptr;
        return p;
    }

    T& operator*() const noexcept
    {
        ZR_ASSERT(T_);
        return *T_;
    }

    T* operator->() const noexcept
    {
        ZR_ASSERT(T_);
        return T_;
    }

    explicit operator bool() const noexcept
    {
        return T_ != nullptr;
    }

    void Swap(TIntrusivePtr& other) noexcept
    {
        std::swap(T_, other.T_);
    }

private:
    template <class U>
    friend class TIntrusivePtr;

    T* T_ = nullptr;

    static void Unref(T* obj) noexcept
    {
        if (GetRefCounter(obj)->Unref()) {
            DestroyRefCounted(obj);
        }
    }
};

// A new strong pointer to a live object.
template <class T>
TIntrusivePtr<T> MakeStrong(T* obj)
{
    return TIntrusivePtr<T>(obj);
}

template <class T, class U>
bool operator==(const TIntrusivePtr<T>& lhs, const TIntrusivePtr<U>& rhs) noexcept
{
    return lhs.Get() == rhs.Get();
}

template <class T, class U>
bool operator==(const TIntrusivePtr<T>& lhs, U* rhs) noexcept
{
    return lhs.Get() == rhs;
}

template <class T>
bool operator==(const TIntrusivePtr<T>& lhs, std::nullptr_t) noexcept
{
    return !lhs;
}

template <class T, class U>
bool operator<(const TIntrusivePtr<T>& lhs, const TIntrusivePtr<U>& rhs) noexcept
{
    return std::less<const void*>()(lhs.Get(), rhs.Get());
}

template <class T, class U>
bool operator<(const TIntrusivePtr<T>& lhs, U* rhs) noexcept
{
    return std::less<const void*>()(lhs.Get(), rhs);
}

} // namespace NZR

template <class T>
struct std::hash<NZR::TIntrusivePtr<T>>
{
    size_t operator()(const NZR::TIntrusivePtr<T>& ptr) const noexcept
    {
        return std::hash<T*>()(ptr.Get());
    }
};

#pragma once

// New<T>(args...): creates a ref-counted object in one allocation from the allocator's
// small size classes and returns the only strong reference to it. Every class is wrapped
// in the final TRefCountedWrapper<T>, which supplies the destroy operation and counts the
// instances of T in the ref-counted tracker. Classes outside the TRefCounted hierarchy
// get their counter in the 8 bytes ahead of the object. NewWithExtraSpace<T>(n, ...)
// allocates n more bytes right after the object (classes deriving TWithExtraSpace<T>).
// Thread-safe.

#include "intrusive_ptr.h"
#include "ref_tracked.h"
#include "weak_ptr.h"

#include <new>
#include <type_traits>
#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TRefCountedWrapper final
    : public T
    , public TRefTracked<T>
{
public:
    template <class... TArgs>
    explicit TRefCountedWrapper(TArgs&&... args)
        : T(std::forward<TArgs>(args)...)
    { }

    ~TRefCountedWrapper() = default;

    void DestroyRefCounted() override
    {
        T::template DestroyRefCountedImpl<TRefCountedWrapper>(this);
    }
};

// Holds a tracker cookie given at run time.
class TRefCountedCookieHolder
{
public:
    void InitializeTracking(TRefCountedTypeCookie cookie)
    {
        ZR_ASSERT(Cookie == NullRefCountedTypeCookie);
        Cookie = cookie;
        TRefCountedTrackerFacade::AllocateInstance(Cookie);
    }

    ~TRefCountedCookieHolder()
    {
        if (Cookie != NullRefCountedTypeCookie) {
            TRefCountedTrackerFacade::FreeInstance(Cookie);
        }
    }

private:
    TRefCountedTypeCookie Cookie = NullRefCountedTypeCookie;
};

// Like TRefCountedWrapper, but tracked under a cookie given by InitializeTracking.
template <class T>
class TRefCountedWrapperWithCookie final
    : public T
    , public TRefCountedCookieHolder
{
public:
    template <class... TArgs>
    explicit TRefCountedWrapperWithCookie(TArgs&&... args)
        : T(std::forward<TArgs>(args)...)
    { }

    ~TRefCountedWrapperWithCookie() = default;

    void DestroyRefCounted() override
    {
        T::template DestroyRefCountedImpl<TRefCountedWrapperWithCookie>(this);
    }
};

// Lets New<T> reach a non-public constructor.
#define DECLARE_NEW_FRIEND() \
    template <class TDeclareNewFriend> \
    friend class ::NZR::TRefCountedWrapper; \
    template <class TDeclareNewFriend> \
    friend class ::NZR::TRefCountedWrapperWithCookie;

////////////////////////////////////////////////////////////////////////////////

// Mix-in of classes allocated with trailing bytes.
template <class T>
class TWithExtraSpace
{
public:
    const void* GetExtraSpacePtr() const noexcept
    {
        return static_cast<const T*>(this) + 1;
    }

    void* GetExtraSpacePtr() noexcept
    {
        return static_cast<T*>(this) + 1;
    }
};

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

template <size_t Size, size_t Alignment>
void* AllocateForNew()
{
    if constexpr (Size <= NZRAlloc::LargeAllocationSizeThreshold) {
        return NZRAlloc::NDetail::AllocateConstSizeAligned<Size, Alignment>();
    } else {
        return NZRAlloc::Allocate(Size);
    }
}

template <class TWrapper, class T, class... TArgs>
TIntrusivePtr<T> ConstructInPlace(void* ptr, TArgs&&... args)
{
    TWrapper* obj;
    try {
        obj = new (ptr) TWrapper(std::forward<TArgs>(args)...);
    } catch (...) {
        TFreeMemory<T>::Do(ptr);
        throw;
    }
    return TIntrusivePtr<T>(obj, false);
}

template <class T, class... TArgs>
TIntrusivePtr<T> NewNonRefCounted(size_t extraSpaceSize, TArgs&&... args)
{
    static_assert(alignof(T) <= sizeof(TRefCounter), "the object follows an 8-byte counter");
    void* ptr = NZRAlloc::Allocate(sizeof(TRefCounter) + sizeof(T) + extraSpaceSize);
    auto* counter = new (ptr) TRefCounter();
    T* obj;
    try {
        obj = new (counter + 1) T(std::forward<TArgs>(args)...);
    } catch (...) {
        NZRAlloc::FreeNonNull(ptr);
        throw;
    }
    return TIntrusivePtr<T>(obj, false);
}

} // namespace NDetail

template <class T, class... TArgs>
TIntrusivePtr<T> New(TArgs&&... args)
{
    if constexpr (NDetail::IsRefCountedClass<T>) {
        using TWrapper = TRefCountedWrapper<T>;
        void* ptr = NDetail::AllocateForNew<sizeof(TWrapper), alignof(TWrapper)>();
        return NDetail::ConstructInPlace<TWrapper, T>(ptr, std::forward<TArgs>(args)...);
    } else {
        return NDetail::NewNonRefCounted<T>(0, std::forward<TArgs>(args)...);
    }
}

template <class T, class... TArgs>
TIntrusivePtr<T> NewWithExtraSpace(size_t extraSpaceSize, TArgs&&... args)
{
    if constexpr (NDetail::IsRefCountedClass<T>) {
        using TWrapper = TRefCountedWrapper<T>;
        static_assert(sizeof(TWrapper) == sizeof(T), "the extra space starts right after T");
        void* ptr = NZRAlloc::Allocate(sizeof(TWrapper) + extraSpaceSize);
        return NDetail::ConstructInPlace<TWrapper, T>(ptr, std::forward<TArgs>(args)...);
    } else {
        return NDetail::NewNonRefCounted<T>(extraSpaceSize, std::forward<TArgs>(args)...);
    }
}

// An object tracked under a run-time cookie (e.g. per call site).
template <class T, class... TArgs>
TIntrusivePtr<T> NewWithCookie(TRefCountedTypeCookie cookie, TArgs&&... args)
{
    using TWrapper = TRefCountedWrapperWithCookie<T>;
    void* ptr = NDetail::AllocateForNew<sizeof(TWrapper), alignof(TWrapper)>();
    auto result = NDetail::ConstructInPlace<TWrapper, T>(ptr, std::forward<TArgs>(args)...);
    static_cast<TWrapper*>(result.Get())->InitializeTracking(cookie);
    return result;
}

} // namespace NZR

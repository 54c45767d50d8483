#pragma once

// Reporting to the process-wide ref-counted tracker. Each tracked type (and each tag type
// naming a kind of memory) gets a cookie once, by its type key and creation site; its
// objects then count their constructions, destructions and bytes under that cookie.
// TRefTracked<T> does it for ref-counted objects (New wraps every class in it).
// All functions are thread-safe; counting takes no lock after a thread's first count.

#include <library/cpp/zr/misc/source_location.h>

#include <atomic>
#include <cstddef>
#include <typeinfo>

namespace NZR {

// The address of a type's run-time type record.
using TRefCountedTypeKey = const void*;
// Dense, 0 and up; -1 until obtained.
using TRefCountedTypeCookie = int;
inline constexpr TRefCountedTypeCookie NullRefCountedTypeCookie = -1;

// The entry points of the tracker (implemented with the tracker itself).
class TRefCountedTrackerFacade
{
public:
    static TRefCountedTypeCookie GetCookie(
        TRefCountedTypeKey typeKey,
        size_t instanceSize,
        const TSourceLocation& location);

    // The cookie must be 0 or more.
    static void AllocateInstance(TRefCountedTypeCookie cookie);
    static void FreeInstance(TRefCountedTypeCookie cookie);

    static void AllocateTagInstance(TRefCountedTypeCookie cookie);
    static void FreeTagInstance(TRefCountedTypeCookie cookie);

    static void AllocateSpace(TRefCountedTypeCookie cookie, size_t size);
    static void FreeSpace(TRefCountedTypeCookie cookie, size_t size);
};

template <class T>
TRefCountedTypeKey GetRefCountedTypeKey()
{
    return &typeid(T);
}

// The cookie of T (a tracked class or a tag type) with no creation site; fetched once.
template <class T>
TRefCountedTypeCookie GetRefCountedTypeCookie()
{
    static std::atomic<TRefCountedTypeCookie> Cookie{NullRefCountedTypeCookie};
    auto cookie = Cookie.load(std::memory_order_relaxed);
    if (cookie == NullRefCountedTypeCookie) [[unlikely]] {
        cookie = TRefCountedTrackerFacade::GetCookie(
            GetRefCountedTypeKey<T>(),
            sizeof(T),
            TSourceLocation());
        Cookie.store(cookie, std::memory_order_relaxed);
    }
    return cookie;
}

// Counts one instance of T for as long as it lives.
template <class T>
class TRefTracked
{
public:
    TRefTracked()
    {
        TRefCountedTrackerFacade::AllocateInstance(GetRefCountedTypeCookie<T>());
    }

    TRefTracked(const TRefTracked&)
        : TRefTracked()
    {
    }

    TRefTracked& operator=(const TRefTracked&) = default;

    ~TRefTracked()
    {
        TRefCountedTrackerFacade::FreeInstance(GetRefCountedTypeCookie<T>());
    }
};

} // namespace NZR

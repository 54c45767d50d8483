#pragma once

// Ref-counted objects of the framework. Every shared native object carries its own
// strong and weak counters (TRefCounter), is created by New<T> (new.h) and held through
// TIntrusivePtr<T> (strong) and TWeakPtr<T> (weak). The last strong reference destroys
// the object at once; its memory goes with the last weak reference. While weak
// references outlive the object, the first word of its TRefCountedBase subobject holds
// the release routine and the allocation offset (the "dead-object word").
//
// Interfaces derive from TRefCounted virtually. A class used through pointers before its
// definition is declared with DECLARE_REFCOUNTED_CLASS(TFoo) (which also names TFooPtr)
// and defined with DEFINE_REFCOUNTED_TYPE(TFoo) next to its definition.
//
// Counter operations are lock-free atomics; pointers may be copied and dropped on any
// thread.

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zralloc/api/zralloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

class TRefCounter
{
public:
    // Strong references.
    int GetRefCount() const noexcept
    {
        return StrongCount_.load(std::memory_order_acquire);
    }

    void Ref() const noexcept
    {
        StrongCount_.fetch_add(1, std::memory_order_relaxed);
        ZR_ASSERT(WeakCount_.load(std::memory_order_relaxed) > 0);
    }

    // Adds a strong reference unless the count is (or becomes) zero.
    bool TryRef() const noexcept
    {
        ZR_ASSERT(WeakCount_.load(std::memory_order_relaxed) > 0);
        auto value = StrongCount_.load(std::memory_order_relaxed);
        while (value != 0 && !StrongCount_.compare_exchange_weak(value, value + 1)) {
        }
        return value != 0;
    }

    // True when the last strong reference went: the caller destroys the object.
    bool Unref() const noexcept
    {
        auto oldStrongCount = StrongCount_.fetch_sub(1, std::memory_order_release);
        ZR_ASSERT(oldStrongCount > 0);
        if (oldStrongCount == 1) {
            AcquireFence(StrongCount_);
            return true;
        }
        return false;
    }

    // Weak references, plus one that stands for all strong references.
    int GetWeakRefCount() const noexcept
    {
        return WeakCount_.load(std::memory_order_acquire);
    }

    void WeakRef() const noexcept
    {
        auto oldWeakCount = WeakCount_.fetch_add(1, std::memory_order_relaxed);
        ZR_ASSERT(oldWeakCount > 0);
    }

    // True when the last weak reference went: the caller releases the memory.
    bool WeakUnref() const noexcept
    {
        auto oldWeakCount = WeakCount_.fetch_sub(1, std::memory_order_release);
        ZR_ASSERT(oldWeakCount > 0);
        if (oldWeakCount == 1) {
            AcquireFence(WeakCount_);
            return true;
        }
        return false;
    }

private:
    mutable std::atomic<int> StrongCount_ = 1;
    mutable std::atomic<int> WeakCount_ = 1;

    static void AcquireFence([[maybe_unused]] const std::atomic<int>& counter) noexcept
    {
#if defined(K_SANITIZER_THREAD)
        // The thread sanitizer does not model fences; an acquire load says the same.
        (void)counter.load(std::memory_order_acquire);
#else
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
    }
};

static_assert(sizeof(TRefCounter) == 8);

////////////////////////////////////////////////////////////////////////////////

// Releases an allocation (start, offset of the TRefCountedBase subobject in it).
using TRefCountedReleaser = void (*)(void* allocationStart, uint16_t offset);

template <class T>
struct TFreeMemory
{
    static void Do(void* ptr)
    {
        NZRAlloc::FreeNonNull(ptr);
    }
};

template <class T>
struct TMemoryReleaser
{
    static void Do(void* ptr, uint16_t /*offset*/)
    {
        TFreeMemory<T>::Do(ptr);
    }
};

namespace NDetail {

// The dead-object word: releaser address in bits 0-47, offset in bits 48-63.
inline uintptr_t PackReleaser(TRefCountedReleaser releaser, uint16_t offset) noexcept
{
    return reinterpret_cast<uintptr_t>(releaser) | (static_cast<uintptr_t>(offset) << 48);
}

inline TRefCountedReleaser UnpackReleaser(uintptr_t word) noexcept
{
    return reinterpret_cast<TRefCountedReleaser>(word & ((uintptr_t(1) << 48) - 1));
}

inline uint16_t UnpackOffset(uintptr_t word) noexcept
{
    return static_cast<uint16_t>(word >> 48);
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

class TRefCountedBase
{
public:
    TRefCountedBase() = default;

    TRefCountedBase(const TRefCountedBase&) = delete;
    TRefCountedBase(TRefCountedBase&&) = delete;
    TRefCountedBase& operator=(const TRefCountedBase&) = delete;
    TRefCountedBase& operator=(TRefCountedBase&&) = delete;

    virtual ~TRefCountedBase() noexcept = default;

    // Destroys the object (its strong count reached zero) and releases its memory unless
    // weak references remain.
    virtual void DestroyRefCounted() = 0;
};

class TRefCounted
    : public TRefCountedBase
    , public TRefCounter
{
protected:
    template <class T>
    static void DestroyRefCountedImpl(T* ptr);
};

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

template <class T>
inline constexpr bool IsRefCountedClass = std::is_base_of_v<TRefCountedBase, T>;

} // namespace NDetail

// The three operations the pointers use. A class declared with DECLARE_REFCOUNTED_*
// gets non-template overloads that work while the class is incomplete.

template <class T>
const TRefCounter* GetRefCounter(const T* obj)
{
    if constexpr (NDetail::IsRefCountedClass<T>) {
        return static_cast<const TRefCounted*>(obj);
    } else {
        // Classes outside the hierarchy keep the counter right before the object.
        return reinterpret_cast<const TRefCounter*>(obj) - 1;
    }
}

template <class T>
void DestroyRefCounted(const T* obj)
{
    if constexpr (NDetail::IsRefCountedClass<T>) {
        const_cast<T*>(obj)->DestroyRefCounted();
    } else {
        const auto* counter = GetRefCounter(obj);
        obj->~T();
        if (counter->GetWeakRefCount() == 1 || counter->WeakUnref()) {
            NZRAlloc::FreeNonNull(const_cast<TRefCounter*>(counter));
        }
    }
}

template <class T>
void DeallocateRefCounted(const T* obj)
{
    if constexpr (NDetail::IsRefCountedClass<T>) {
        const TRefCountedBase* base = obj;
        auto word = *reinterpret_cast<const uintptr_t*>(base);
        auto offset = NDetail::UnpackOffset(word);
        auto* start = const_cast<char*>(reinterpret_cast<const char*>(base)) - offset;
        NDetail::UnpackReleaser(word)(start, offset);
    } else {
        NZRAlloc::FreeNonNull(const_cast<TRefCounter*>(GetRefCounter(obj)));
    }
}

namespace NDetail {

// True when TRefCounted is a virtual base of T (interfaces): reaching the counter from a
// T* then goes through the object's virtual table.
template <class T>
inline constexpr bool HasVirtualRefCountedBase = !requires (TRefCounted* obj) { static_cast<T*>(obj); };

#if defined(K_SANITIZER_ADDRESS)
// Sanitizer builds clear each virtual-table pointer at the end of its destructor. Weak
// pointers to a class with a virtual TRefCounted base read theirs to find the counter of
// the dead object, so the destroyed object's bytes are put back, the counter excepted.
template <class T>
class TDeadObjectKeeper
{
public:
    TDeadObjectKeeper(T* ptr, const TRefCounter* counter)
        : Object_(reinterpret_cast<char*>(ptr))
        , CounterOffset_(reinterpret_cast<const char*>(counter) - Object_)
        , Snapshot_(new char[sizeof(T)])
    {
        ::memcpy(Snapshot_.get(), Object_, sizeof(T));
    }

    void Restore()
    {
        ::memcpy(Object_, Snapshot_.get(), CounterOffset_);
        size_t tail = CounterOffset_ + sizeof(TRefCounter);
        ::memcpy(Object_ + tail, Snapshot_.get() + tail, sizeof(T) - tail);
    }

private:
    char* const Object_;
    const size_t CounterOffset_;
    const std::unique_ptr<char[]> Snapshot_;
};
#endif

} // namespace NDetail

template <class T>
void TRefCounted::DestroyRefCountedImpl(T* ptr)
{
    // Only the members are destroyed by ~T(); the counter's memory stays valid.
    auto* base = static_cast<TRefCountedBase*>(ptr);
    auto offset = reinterpret_cast<uintptr_t>(base) - reinterpret_cast<uintptr_t>(ptr);
    const auto* refCounter = static_cast<const TRefCounter*>(ptr);

#if defined(K_SANITIZER_ADDRESS)
    if constexpr (NDetail::HasVirtualRefCountedBase<T>) {
        NDetail::TDeadObjectKeeper<T> keeper(ptr, refCounter);
        ptr->~T();
        keeper.Restore();
    } else {
        ptr->~T();
    }
#else
    ptr->~T();
#endif

    if (refCounter->GetWeakRefCount() == 1) {
        TMemoryReleaser<T>::Do(ptr, static_cast<uint16_t>(offset));
        return;
    }

    ZR_ASSERT(offset < std::numeric_limits<uint16_t>::max());
    *reinterpret_cast<uintptr_t*>(base) = NDetail::PackReleaser(&TMemoryReleaser<T>::Do, static_cast<uint16_t>(offset));

    if (refCounter->WeakUnref()) {
        TMemoryReleaser<T>::Do(ptr, static_cast<uint16_t>(offset));
    }
}

} // namespace NZR

////////////////////////////////////////////////////////////////////////////////

#define ZR_DETAIL_DECLARE_REFCOUNTED_FUNCTIONS(type) \
    [[maybe_unused]] const ::NZR::TRefCounter* GetRefCounter(const type* obj); \
    [[maybe_unused]] void DestroyRefCounted(const type* obj); \
    [[maybe_unused]] void DeallocateRefCounted(const type* obj);

// Forward-declares a ref-counted class, names its strong pointer type##Ptr and declares
// the functions the pointers need.
#define DECLARE_REFCOUNTED_TYPE(type) \
    using type##Ptr = ::NZR::TIntrusivePtr<type>; \
    ZR_DETAIL_DECLARE_REFCOUNTED_FUNCTIONS(type)

#define DECLARE_REFCOUNTED_CLASS(type) \
    class type; \
    DECLARE_REFCOUNTED_TYPE(type)

#define DECLARE_REFCOUNTED_STRUCT(type) \
    struct type; \
    DECLARE_REFCOUNTED_TYPE(type)

// Defines the declared functions; place it after the class definition, in its namespace
// (a header is fine: the definitions are inline and emitted wherever they are defined).
#define DEFINE_REFCOUNTED_TYPE(type) \
    [[maybe_unused]] __attribute__((used)) inline const ::NZR::TRefCounter* GetRefCounter( \
        const type* obj) \
    { \
        return ::NZR::GetRefCounter<type>(obj); \
    } \
    [[maybe_unused]] __attribute__((used)) inline void DestroyRefCounted(const type* obj) \
    { \
        ::NZR::DestroyRefCounted<type>(obj); \
    } \
    [[maybe_unused]] __attribute__((used)) inline void DeallocateRefCounted(const type* obj) \
    { \
        ::NZR::DeallocateRefCounted<type>(obj); \
    }

namespace NZR {

template <class T>
class TIntrusivePtr;

} // namespace NZR

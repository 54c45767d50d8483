/*
 * The counters return the value left by each change, and TRefCounted relies on that: the UnRef
 * call that gets 0 back is the one that destroys the object. An object starts with count 0, so it
 * has to be referenced before it can be released. The deleters are stateless classes with a static
 * Destroy, passed as template arguments.
 */
#pragma once

// Reference counters and the embedded-count base TRefCounted.
//
// TAtomicCounter: signed 64-bit, sequentially consistent; safe across threads.
// TSimpleCounterTemplate: the same operations without atomicity, for objects shared
// within one thread only.
// TRefCounted<T, Counter, D>: gives T Ref()/UnRef()/RefCount(); when the count drops
// to zero the object destroys itself with D. Copying an object never copies its count.

#include <util/system/compiler.h>
#include <util/system/kassert.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

class TAtomicCounter
{
public:
    constexpr TAtomicCounter(intptr_t initial = 0) noexcept
        : Counter_(initial)
    {
    }

    TAtomicCounter(const TAtomicCounter&) = delete;
    TAtomicCounter& operator=(const TAtomicCounter&) = delete;

    intptr_t Add(intptr_t d) noexcept
    {
        // fetch_add returns the old value, so d is added again: from 1, Add(5) gives 6. A separate
        // load could see another thread's change.
        return Counter_.fetch_add(d) + d;
    }

    intptr_t Sub(intptr_t d) noexcept
    {
        return Counter_.fetch_sub(d) - d;
    }

    intptr_t Inc() noexcept
    {
        return Add(1);
    }

    intptr_t Dec() noexcept
    {
        return Sub(1);
    }

    intptr_t Val() const noexcept
    {
        return Counter_.load();
    }

private:
    std::atomic<intptr_t> Counter_;
};

class TNoCheckPolicy
{
protected:
    void Check() const noexcept
    {
    }
};

// Check runs before each change of the counter, giving a policy a place to test the caller;
// reading through Val skips it.
template <class TCheckPolicy>
class TSimpleCounterTemplate : public TCheckPolicy
{
    using TCheckPolicy::Check;

public:
    constexpr TSimpleCounterTemplate(intptr_t initial = 0) noexcept
        : Counter_(initial)
    {
    }

    intptr_t Add(intptr_t d) noexcept
    {
        Check();
        Counter_ += d;
        return Counter_;
    }

    intptr_t Sub(intptr_t d) noexcept
    {
        Check();
        Counter_ -= d;
        return Counter_;
    }

    intptr_t Inc() noexcept
    {
        return Add(1);
    }

    intptr_t Dec() noexcept
    {
        return Sub(1);
    }

    intptr_t Val() const noexcept
    {
        return Counter_;
    }

private:
    intptr_t Counter_;
};

using TSimpleCounter = TSimpleCounterTemplate<TNoCheckPolicy>;

// Deleters.
class TDelete
{
public:
    template <class T>
    static void Destroy(T* t) noexcept
    {
        delete t;
    }
};

class TDeleteArray
{
public:
    // Only for memory from new[]; a single object needs TDelete.
    template <class T>
    static void Destroy(T* t) noexcept
    {
        delete[] t;
    }
};

// Frees the memory without running a destructor.
class TFree
{
public:
    static void Destroy(void* t) noexcept
    {
        std::free(t);
    }
};

// T is the deriving class itself, which makes the downcast in UnRef valid.
template <class T, class C, class D>
class TRefCounted
{
public:
    TRefCounted() noexcept = default;

    // No pointer refers to the new object yet, so it starts at 0.
    TRefCounted(const TRefCounted&) noexcept
        : Counter_(0)
    {
    }

    // Keeps the count, since the pointers to this object are still there after its contents
    // change.
    TRefCounted& operator=(const TRefCounted&) noexcept
    {
        return *this;
    }

    ~TRefCounted() = default;

    intptr_t RefCount() const noexcept
    {
        return Counter_.Val();
    }

    void Ref(intptr_t d) noexcept
    {
        [[maybe_unused]] auto resultCount = Counter_.Add(d);
        // Holds only if the count was not negative before the call.
        K_ASSERT(resultCount >= d);
    }

    void Ref() noexcept
    {
        [[maybe_unused]] auto resultCount = Counter_.Inc();
        K_ASSERT(resultCount != 0);
    }

    void UnRef(intptr_t d) noexcept
    {
        auto resultCount = Counter_.Sub(d);
        K_ASSERT(resultCount >= 0);
        if (resultCount == 0) {
            // The object may be gone after this call, so no member can be touched afterwards.
            D::Destroy(static_cast<T*>(this));
        }
    }

    void UnRef() noexcept
    {
        UnRef(1);
    }

    // Unlike UnRef, leaves the object alive at 0.
    void DecRef() noexcept
    {
        [[maybe_unused]] auto resultCount = Counter_.Dec();
        K_ASSERT(resultCount >= 0);
    }

private:
    C Counter_{0};
};

template <class T, class D = TDelete>
using TSimpleRefCount = TRefCounted<T, TSimpleCounter, D>;

template <class T, class D = TDelete>
using TAtomicRefCount = TRefCounted<T, TAtomicCounter, D>;

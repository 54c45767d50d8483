#pragma once

// TGuard: holds a lock for a scope. The lock operations come from a policy:
//
//   TGuard<TMutex> g(mutex);                         // Acquire() now, Release() at scope end
//   auto g = Guard(lock);                            // the same, type deduced
//   { auto ug = Unguard(g); ... }                    // lock free inside, taken again after
//   TGuard<TRWMutex, TReadGuardOps<TRWMutex>> r(rw); // reader side (util/system/rwlock.h)
//
// A guard object belongs to one thread; the lock's own rules decide the rest.

#include <utility>

template <class T>
struct TCommonLockOps
{
    static void Acquire(T* t) noexcept(noexcept(t->Acquire()))
    {
        t->Acquire();
    }

    static void Release(T* t) noexcept(noexcept(t->Release()))
    {
        t->Release();
    }
};

template <class TOps>
struct TInverseLockOps
{
    template <class T>
    static void Acquire(T* t)
    {
        TOps::Release(t);
    }

    template <class T>
    static void Release(T* t)
    {
        TOps::Acquire(t);
    }
};

template <class T, class TOps = TCommonLockOps<T>>
class TGuard
{
public:
    TGuard(const T& t)
    {
        Init(&t);
    }

    TGuard(const T* t)
    {
        Init(t);
    }

    TGuard(TGuard&& g) noexcept
        : T_(std::exchange(g.T_, nullptr))
    {
    }

    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

    ~TGuard()
    {
        Release();
    }

    void Release()
    {
        if (WasAcquired()) {
            TOps::Release(T_);
            T_ = nullptr;
        }
    }

    bool WasAcquired() const noexcept
    {
        return T_ != nullptr;
    }

    T* GetMutex() const noexcept
    {
        return T_;
    }

    explicit operator bool() const noexcept
    {
        return WasAcquired();
    }

private:
    // A null lock is accepted and held as nothing (Unguard of an empty guard).
    void Init(const T* t)
    {
        T_ = const_cast<T*>(t);
        if (T_) {
            TOps::Acquire(T_);
        }
    }

    T* T_;
};

template <class T>
[[nodiscard]] inline TGuard<T> Guard(const T& t)
{
    return TGuard<T>(&t);
}

// Releases the guard's lock now and takes it again when the returned guard goes.
template <class T, class TOps>
[[nodiscard]] inline TGuard<T, TInverseLockOps<TOps>> Unguard(const TGuard<T, TOps>& g)
{
    return TGuard<T, TInverseLockOps<TOps>>(g.GetMutex());
}

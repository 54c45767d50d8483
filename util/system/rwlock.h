#pragma once

// TRWMutex: any number of readers or one writer. A waiting writer keeps new readers out
// (writers are preferred); readers are woken one after another.
//
//   TReadGuard r(rw);    // shared
//   TWriteGuard w(rw);   // exclusive
//
// Safe for any number of threads. Destroying it while held or with writers waiting is a
// fatal failure report.

#include <util/generic/ptr.h>
#include <util/system/guard.h>

class TRWMutex
{
public:
    TRWMutex();
    ~TRWMutex();

    TRWMutex(const TRWMutex&) = delete;
    TRWMutex& operator=(const TRWMutex&) = delete;

    void AcquireRead() noexcept;
    void ReleaseRead() noexcept;

    void AcquireWrite() noexcept;
    void ReleaseWrite() noexcept;

    class TImpl;

private:
    THolder<TImpl> Impl_;
};

template <class T>
struct TReadGuardOps
{
    static void Acquire(T* t) noexcept
    {
        t->AcquireRead();
    }

    static void Release(T* t) noexcept
    {
        t->ReleaseRead();
    }
};

template <class T>
struct TWriteGuardOps
{
    static void Acquire(T* t) noexcept
    {
        t->AcquireWrite();
    }

    static void Release(T* t) noexcept
    {
        t->ReleaseWrite();
    }
};

using TReadGuard = TGuard<TRWMutex, TReadGuardOps<TRWMutex>>;
using TWriteGuard = TGuard<TRWMutex, TWriteGuardOps<TRWMutex>>;

#pragma once

// TCondVar: a condition variable used with the recursive TMutex. Waits take an absolute
// wall-clock deadline; TInstant::Max() waits without one.
//
//   TGuard<TMutex> g(mutex);
//   while (!ready) {
//       if (!cv.WaitD(mutex, deadline)) { ...timed out... }
//   }
//
// The caller holds the mutex it passes; spurious wake-ups are possible and report true.
// Any failure of the system other than a time-out is a fatal failure report.

#include <util/datetime/base.h>
#include <util/generic/ptr.h>
#include <util/system/mutex.h>

class TCondVar
{
public:
    // Throws kexception "can not create condvar(...)" when the system refuses.
    TCondVar();
    TCondVar(TCondVar&&) noexcept;
    ~TCondVar();

    TCondVar(const TCondVar&) = delete;
    TCondVar& operator=(const TCondVar&) = delete;

    // True when woken (or spuriously), false when the deadline passed.
    bool WaitD(TMutex& m, TInstant deadline) noexcept;

    // Waits without deadline; always true.
    bool WaitI(TMutex& m) noexcept
    {
        return WaitD(m, TInstant::Max());
    }

    bool Wait(TMutex& m) noexcept
    {
        return WaitI(m);
    }

    void Signal() noexcept;
    void BroadCast() noexcept;

    class TImpl;

private:
    THolder<TImpl> Impl_;
};

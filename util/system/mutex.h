#pragma once

// TMutex: a recursive mutex over the system's threads library. The same thread may take
// it again; every Acquire needs its own Release. Use with TGuard:
//
//   TGuard<TMutex> g(mutex);
//
// Construction throws kexception when the system refuses; any later failure of the
// system (lock, unlock, destroy) is a fatal failure report. Safe for any number of
// threads; must be free when destroyed.

#include <util/generic/ptr.h>
#include <util/system/guard.h>

class TMutex
{
public:
    TMutex();
    TMutex(TMutex&&) noexcept;
    ~TMutex();

    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void Acquire() noexcept;
    void Release() noexcept;

    // The system mutex (pthread_mutex_t*), for condition-variable waits.
    void* Handle() const noexcept;

    class TImpl;

private:
    THolder<TImpl> Impl_;
};

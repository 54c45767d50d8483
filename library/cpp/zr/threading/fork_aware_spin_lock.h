#pragma once

// NThreading::TForkAwareSpinLock: a plain spin lock that also holds the process fork lock
// for reading while it is held, so no fork happens inside its critical section and a
// child never inherits it held. Not recursive. Take it with TGuard.

#include <util/system/spinlock.h>

namespace NZR::NThreading {

class TForkAwareSpinLock
{
public:
    TForkAwareSpinLock() = default;
    TForkAwareSpinLock(const TForkAwareSpinLock&) = delete;
    TForkAwareSpinLock& operator=(const TForkAwareSpinLock&) = delete;

    void Acquire() noexcept;
    void Release() noexcept;

    bool IsLocked() const noexcept;

private:
    ::TSpinLock SpinLock_;
};

} // namespace NZR::NThreading

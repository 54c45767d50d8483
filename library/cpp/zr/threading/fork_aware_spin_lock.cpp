/*
 * Takes the fork lock as a reader before the spin lock and releases in reverse, so the spin lock
 * is never held without it.
 */
#include "fork_aware_spin_lock.h"
#include "at_fork.h"

namespace NZR::NThreading {

void TForkAwareSpinLock::Acquire() noexcept
{
    GetForkLock()->AcquireReaderForkFriendly();
    SpinLock_.Acquire();
}

void TForkAwareSpinLock::Release() noexcept
{
    SpinLock_.Release();
    GetForkLock()->ReleaseReader();
}

bool TForkAwareSpinLock::IsLocked() const noexcept
{
    return SpinLock_.IsLocked();
}

} // namespace NZR::NThreading

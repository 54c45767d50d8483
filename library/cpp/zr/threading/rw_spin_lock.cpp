/*
 * Holds the checked releases and the contended loops of the reader/writer lock, which retry the
 * inline try-methods and back off through TSpinWait between attempts.
 */
#include "rw_spin_lock.h"
#include "spin_wait.h"

#include <util/system/kassert.h>

namespace NZR::NThreading {

void TReaderWriterSpinLock::ReleaseReader() noexcept
{
    auto prevValue = Value_.fetch_sub(ReaderDelta, std::memory_order_release);
    // Bit 0 is the writer and readers count in twos, so a previous value of 0 or 1 means no reader
    // held the lock.
    K_VERIFY((prevValue & ~WriterMask) != 0);
}

void TReaderWriterSpinLock::ReleaseWriter() noexcept
{
    auto prevValue = Value_.fetch_and(~WriterMask, std::memory_order_release);
    K_VERIFY(prevValue & WriterMask);
}

void TReaderWriterSpinLock::AcquireReaderForkFriendlySlow() noexcept
{
    TSpinWait spinWait(Location_, ESpinLockActivityKind::Reader);
    while (!TryAcquireReaderForkFriendly()) {
        spinWait.Wait();
    }
}

void TReaderWriterSpinLock::AcquireWriterSlow() noexcept
{
    TSpinWait spinWait(Location_, ESpinLockActivityKind::Writer);
    while (!TryAndTryAcquireWriter()) {
        spinWait.Wait();
    }
}

} // namespace NZR::NThreading

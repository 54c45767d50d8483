#pragma once

// NThreading::TReaderWriterSpinLock: a spin lock with shared readers and one writer.
// Readers are admitted only by compare-and-swap (never by an increment undone later), so
// a process forked while a writer holds the lock never sees a phantom reader; the process
// fork lock is one. Not recursive; writers are not preferred over readers.
// Guards: TReaderGuard / TWriterGuard below.

#include "spin_lock_base.h"

#include <util/system/guard.h>

#include <atomic>
#include <cstdint>

namespace NZR::NThreading {

class TReaderWriterSpinLock
    : public TSpinLockBase
{
public:
    using TSpinLockBase::TSpinLockBase;

    TReaderWriterSpinLock(const TReaderWriterSpinLock&) = delete;
    TReaderWriterSpinLock& operator=(const TReaderWriterSpinLock&) = delete;

    void AcquireReaderForkFriendly() noexcept
    {
        if (TryAcquireReaderForkFriendly()) [[likely]] {
            return;
        }
        AcquireReaderForkFriendlySlow();
    }

    // May fail spuriously.
    bool TryAcquireReaderForkFriendly() noexcept
    {
        auto oldValue = Value_.load(std::memory_order_relaxed);
        if ((oldValue & WriterMask) != 0) {
            return false;
        }
        return Value_.compare_exchange_weak(oldValue, oldValue + ReaderDelta, std::memory_order_acquire);
    }

    void ReleaseReader() noexcept;

    void AcquireWriter() noexcept
    {
        if (TryAcquireWriter()) [[likely]] {
            return;
        }
        AcquireWriterSlow();
    }

    // May fail spuriously.
    bool TryAcquireWriter() noexcept
    {
        uint32_t expected = UnlockedValue;
        return Value_.compare_exchange_weak(expected, WriterMask, std::memory_order_acquire);
    }

    bool TryAndTryAcquireWriter() noexcept
    {
        if (Value_.load(std::memory_order_relaxed) != UnlockedValue) {
            return false;
        }
        return TryAcquireWriter();
    }

    void ReleaseWriter() noexcept;

    bool IsLocked() const noexcept
    {
        return Value_.load() != UnlockedValue;
    }

    bool IsLockedByReader() const noexcept
    {
        return Value_.load() >= ReaderDelta;
    }

    bool IsLockedByWriter() const noexcept
    {
        return (Value_.load() & WriterMask) != 0;
    }

private:
    static constexpr uint32_t UnlockedValue = 0;
    static constexpr uint32_t WriterMask = 1;
    static constexpr uint32_t ReaderDelta = 2;

    std::atomic<uint32_t> Value_ = UnlockedValue;

    void AcquireReaderForkFriendlySlow() noexcept;
    void AcquireWriterSlow() noexcept;
};

template <class T>
struct TReaderSpinlockTraits
{
    static void Acquire(T* lock) noexcept
    {
        lock->AcquireReaderForkFriendly();
    }

    static void Release(T* lock) noexcept
    {
        lock->ReleaseReader();
    }
};

template <class T>
struct TWriterSpinlockTraits
{
    static void Acquire(T* lock) noexcept
    {
        lock->AcquireWriter();
    }

    static void Release(T* lock) noexcept
    {
        lock->ReleaseWriter();
    }
};

template <class T>
using TReaderGuard = ::TGuard<T, TReaderSpinlockTraits<T>>;

template <class T>
using TWriterGuard = ::TGuard<T, TWriterSpinlockTraits<T>>;

} // namespace NZR::NThreading

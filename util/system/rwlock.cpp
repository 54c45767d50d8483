/*
 * Implements the reader-writer lock with one mutex, a signed state and two condition variables.
 * Lock_ guards State_ and BlockedWriters_ and is held only for the bookkeeping, not while a caller
 * reads or writes. Each wait sits in a loop, so a needless signal does no harm.
 */
#include "rwlock.h"

#include <util/system/condvar.h>
#include <util/system/kassert.h>
#include <util/system/mutex.h>

class TRWMutex::TImpl
{
public:
    ~TImpl()
    {
        K_VERIFY(State_ == 0, "failure, State_ != 0");
        K_VERIFY(BlockedWriters_ == 0, "failure, BlockedWriters_ != 0");
    }

    void AcquireRead() noexcept
    {
        {
            TGuard<TMutex> g(Lock_);
            // Waiting writers count as well as an active one; this is what gives writers
            // preference.
            while (BlockedWriters_ || State_ < 0) {
                ReadCond_.Wait(Lock_);
            }
            ++State_;
        }
        // Wakes the next reader of a chain.
        ReadCond_.Signal();
    }

    void ReleaseRead() noexcept
    {
        TGuard<TMutex> g(Lock_);
        if (--State_ > 0) {
            return;
        }
        if (BlockedWriters_) {
            // Unlocks first, so the woken writer does not run straight into a held Lock_.
            g.Release();
            WriteCond_.Signal();
        }
    }

    void AcquireWrite() noexcept
    {
        TGuard<TMutex> g(Lock_);
        while (State_ != 0) {
            // Counted only around the wait; a writer that gets in leaves no trace here, and
            // readers may queue for State_ alone.
            ++BlockedWriters_;
            WriteCond_.Wait(Lock_);
            --BlockedWriters_;
        }
        State_ = -1;
    }

    void ReleaseWrite() noexcept
    {
        TGuard<TMutex> g(Lock_);
        State_ = 0;
        if (BlockedWriters_) {
            g.Release();
            WriteCond_.Signal();
        } else {
            g.Release();
            // One signal is enough: each reader that enters wakes the next.
            ReadCond_.Signal();
        }
    }

private:
    TMutex Lock_;
    int State_ = 0; // 0 free, n > 0 readers, -1 one writer
    TCondVar ReadCond_;
    TCondVar WriteCond_;
    int BlockedWriters_ = 0;
};

TRWMutex::TRWMutex()
    : Impl_(new TImpl())
{
}

TRWMutex::~TRWMutex() = default;

void TRWMutex::AcquireRead() noexcept
{
    Impl_->AcquireRead();
}

void TRWMutex::ReleaseRead() noexcept
{
    Impl_->ReleaseRead();
}

void TRWMutex::AcquireWrite() noexcept
{
    Impl_->AcquireWrite();
}

void TRWMutex::ReleaseWrite() noexcept
{
    Impl_->ReleaseWrite();
}

/*
 * Hides a pthread condition variable behind a held implementation object, to which the public
 * methods simply forward. A failure to create it is thrown, while later failures other than a
 * time-out go to K_VERIFY.
 */
#include "condvar.h"

#include <util/generic/kexception.h>
#include <util/system/error.h>
#include <util/system/kassert.h>

#include <cerrno>
#include <ctime>

#include <pthread.h>

class TCondVar::TImpl
{
public:
    TImpl()
    {
        if (const int ret = pthread_cond_init(&Cond_, nullptr)) {
            // pthread calls return the error code instead of setting errno, so ret itself is
            // turned into text.
            kthrow kexception() << "can not create condvar(" << LastSystemErrorText(ret) << ")";
        }
    }

    ~TImpl()
    {
        const int ret = pthread_cond_destroy(&Cond_);
        K_VERIFY(ret == 0, "pthread_cond_destroy failed: %s", LastSystemErrorText(ret));
    }

    bool WaitD(TMutex& m, TInstant deadline) noexcept
    {
        auto* mutex = static_cast<pthread_mutex_t*>(m.Handle());
        if (deadline == TInstant::Max()) {
            // The wait unlocks the mutex once and locks it again before returning. A caller that
            // holds this recursive mutex twice would keep other threads out while it sleeps.
            const int ret = pthread_cond_wait(&Cond_, mutex);
            K_VERIFY(ret == 0, "pthread_cond_wait failed: %s", LastSystemErrorText(ret));
            return true;
        }
        struct timespec spec;
        // The deadline is split into whole seconds and the remaining nanoseconds: 2.5 s becomes 2
        // and 500000000. It is an absolute time, so one already past gives ETIMEDOUT and false.
        spec.tv_sec = static_cast<time_t>(deadline.Seconds());
        spec.tv_nsec = static_cast<long>(deadline.NanoSecondsOfSecond());
        const int ret = pthread_cond_timedwait(&Cond_, mutex, &spec);
        K_VERIFY(ret == 0 || ret == ETIMEDOUT, "pthread_cond_timedwait failed: %s", LastSystemErrorText(ret));
        return ret == 0;
    }

    void Signal() noexcept
    {
        const int ret = pthread_cond_signal(&Cond_);
        K_VERIFY(ret == 0, "pthread_cond_signal failed: %s", LastSystemErrorText(ret));
    }

    void BroadCast() noexcept
    {
        const int ret = pthread_cond_broadcast(&Cond_);
        K_VERIFY(ret == 0, "pthread_cond_broadcast failed: %s", LastSystemErrorText(ret));
    }

private:
    pthread_cond_t Cond_;
};

TCondVar::TCondVar()
    : Impl_(new TImpl())
{
}

TCondVar::TCondVar(TCondVar&&) noexcept = default;

// Defined here because destroying the holder needs the complete TImpl, which the header only
// declares.
TCondVar::~TCondVar() = default;

bool TCondVar::WaitD(TMutex& m, TInstant deadline) noexcept
{
    return Impl_->WaitD(m, deadline);
}

void TCondVar::Signal() noexcept
{
    Impl_->Signal();
}

void TCondVar::BroadCast() noexcept
{
    Impl_->BroadCast();
}

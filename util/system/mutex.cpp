/*
 * Wraps a recursive pthread mutex that lives on the heap behind Impl_, with TMutex forwarding each
 * call to it. Setup errors throw, while later errors end in K_VERIFY, as the noexcept methods
 * cannot report them. The pthread calls return their error code, so the code checks the result and
 * not errno.
 */
#include "mutex.h"

#include <util/generic/kexception.h>
#include <util/system/error.h>
#include <util/system/kassert.h>

#include <cstring>

#include <pthread.h>

class TMutex::TImpl
{
public:
    TImpl()
    {
        // Ties the attribute object to the constructor's scope, so it is destroyed on success and
        // also when pthread_mutex_init fails and throws.
        struct T
        {
            pthread_mutexattr_t Attr;

            T()
            {
                memset(&Attr, 0, sizeof(Attr));
                if (const int result = pthread_mutexattr_init(&Attr)) {
                    kthrow kexception() << "mutexattr init failed(" << LastSystemErrorText(result) << ")";
                }
                if (const int result = pthread_mutexattr_settype(&Attr, PTHREAD_MUTEX_RECURSIVE)) {
                    // A constructor that throws never gets its destructor run, so the attribute
                    // must be destroyed by hand here.
                    pthread_mutexattr_destroy(&Attr);
                    kthrow kexception() << "mutexattr set type failed(" << LastSystemErrorText(result) << ")";
                }
            }

            ~T()
            {
                const int result = pthread_mutexattr_destroy(&Attr);
                K_VERIFY(result == 0, "mutexattr destroy(%s)", LastSystemErrorText(result));
            }
        } attrs;

        if (const int result = pthread_mutex_init(&Mutex_, &attrs.Attr)) {
            kthrow kexception() << "mutex init failed(" << LastSystemErrorText(result) << ")";
        }
    }

    ~TImpl()
    {
        const int result = pthread_mutex_destroy(&Mutex_);
        K_VERIFY(result == 0, "mutex destroy failure (%s)", LastSystemErrorText(result));
    }

    void Acquire() noexcept
    {
        const int result = pthread_mutex_lock(&Mutex_);
        K_VERIFY(result == 0, "mutex lock failure (%s)", LastSystemErrorText(result));
    }

    void Release() noexcept
    {
        const int result = pthread_mutex_unlock(&Mutex_);
        K_VERIFY(result == 0, "mutex unlock failure (%s)", LastSystemErrorText(result));
    }

    void* Handle() const noexcept
    {
        // pthread functions take a non-const pointer, while waiting on the mutex leaves TMutex
        // logically unchanged.
        return const_cast<pthread_mutex_t*>(&Mutex_);
    }

private:
    pthread_mutex_t Mutex_;
};

TMutex::TMutex()
    : Impl_(new TImpl())
{
}

// Moves only the holder; the pthread_mutex_t keeps its address, so a pointer from Handle() stays
// valid.
TMutex::TMutex(TMutex&&) noexcept = default;

// Defined here because deleting the implementation needs the complete TImpl.
TMutex::~TMutex() = default;

void TMutex::Acquire() noexcept
{
    Impl_->Acquire();
}

void TMutex::Release() noexcept
{
    Impl_->Release();
}

void* TMutex::Handle() const noexcept
{
    return Impl_->Handle();
}

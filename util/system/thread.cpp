/*
 * Runs a function on a pthread and lets its owner start, join, detach or abandon it. The state is
 * in Impl_: present with a zero handle before Start(), present with a handle while the thread can
 * be joined, and null once Join(), Detach() or Abandon() has let it go. The start parameters pass
 * from TImpl to ThreadProxy, which names the new thread, calls the function and frees them.
 */
#include "thread.h"

#include <util/generic/kexception.h>
#include <util/system/error.h>
#include <util/system/kassert.h>
#include <util/system/progname.h>

#include <cstdint>
#include <cstring>

#include <pthread.h>

namespace {
// The 64-bit integer mixing hash.
uint64_t MixHash64(uint64_t k) noexcept
{
    k += ~(k << 32);
    k ^= (k >> 22);
    k += ~(k << 13);
    k ^= (k >> 8);
    k += (k << 3);
    k ^= (k >> 15);
    k += ~(k << 27);
    k ^= (k >> 31);
    return k;
}

// Gives the smallest power of two not below size: 100000 becomes 131072. When no such power fits
// in size_t, the shift turns r into 0, which ends the loop, and size is returned unchanged.
size_t StackSizeRoundedUp(size_t size) noexcept
{
    size_t r = 1;
    while (r < size && r) {
        r <<= 1;
    }
    return r ? r : size;
}

void* ThreadProxy(void* arg)
{
    std::unique_ptr<TThread::TParams> params(static_cast<TThread::TParams*>(arg));
    if (!params->Name.empty()) {
        // A name that cannot be set must neither keep the thread function from running nor let an
        // exception out of the thread's entry point.
        try {
            TThread::SetCurrentThreadName(params->Name.c_str());
        } catch (...) {
        }
    }
    return params->Proc(params->Data);
}
}

TThread::TParams::TParams(TThreadProc proc, void* data)
    : Proc(proc)
    , Data(data)
    , Name(GetProgramName())
{
}

TThread::TParams::TParams(TThreadProc proc, void* data, size_t stackSize)
    : TParams(proc, data)
{
    StackSize = stackSize;
}

class TThread::TImpl
{
public:
    explicit TImpl(const TParams& params)
        : Params_(std::make_unique<TParams>(params))
    {
    }

    // Stays true after the thread function has returned, until Join() or Detach() gives the handle
    // back.
    bool Running() const noexcept
    {
        return Handle_ != 0;
    }

    void Start()
    {
        pthread_attr_t attrs;
        pthread_attr_t* attrsPtr = nullptr;
        if (Params_->StackSize > 0) {
            memset(&attrs, 0, sizeof(attrs));
            pthread_attr_init(&attrs);
            attrsPtr = &attrs;
            if (Params_->StackPointer) {
                // Memory given by the caller is used at its exact size; only a stack the system
                // allocates is rounded up.
                pthread_attr_setstack(attrsPtr, Params_->StackPointer, Params_->StackSize);
            } else {
                pthread_attr_setstacksize(attrsPtr, StackSizeRoundedUp(Params_->StackSize));
            }
        }

        // Ownership is let go before the call because the new thread may finish and free the
        // params before pthread_create returns. On failure no thread exists to free them, so they
        // are taken back and Start() can be tried again.
        TParams* params = Params_.release();
        const int err = pthread_create(&Handle_, attrsPtr, ThreadProxy, params);
        if (attrsPtr) {
            pthread_attr_destroy(attrsPtr);
        }
        if (err) {
            Handle_ = 0;
            Params_.reset(params);
            kthrow TSystemError(err) << "failed to create thread";
        }
    }

    void* Join()
    {
        void* result = nullptr;
        const int err = pthread_join(Handle_, &result);
        if (err) {
            kthrow TSystemError(err) << "can not join thread";
        }
        return result;
    }

    void Detach()
    {
        const int err = pthread_detach(Handle_);
        if (err) {
            kthrow TSystemError(err) << "can not detach thread";
        }
    }

private:
    std::unique_ptr<TParams> Params_; // handed to the thread by Start()
    pthread_t Handle_ = 0;
};

TThread::TThread(TThreadProc proc, void* data)
    : TThread(TParams(proc, data))
{
}

TThread::TThread(const TParams& params)
    : Impl_(std::make_unique<TImpl>(params))
{
}

TThread::~TThread()
{
    Join();
}

void TThread::Start()
{
    if (!Impl_) {
        kthrow kexception() << "can not start dead thread";
    }
    if (Impl_->Running()) {
        kthrow kexception() << "can not start running thread";
    }
    Impl_->Start();
}

void* TThread::Join()
{
    if (!Running()) {
        return nullptr;
    }
    void* result = Impl_->Join();
    // Reached only after a successful join. From here on Join() returns null and Start() throws.
    Impl_.reset();
    return result;
}

void TThread::Detach()
{
    if (!Running()) {
        return;
    }
    Impl_->Detach();
    Impl_.reset();
}

void TThread::Abandon() noexcept
{
    Impl_.reset();
}

bool TThread::Running() const noexcept
{
    return Impl_ && Impl_->Running();
}

size_t TThread::CurrentThreadId() noexcept
{
    // Each mixing step can be undone, so different pthread_self() values give different hashes.
    // The system may reuse a value once its thread has ended.
    return MixHash64(static_cast<uint64_t>(pthread_self()));
}

void TThread::SetCurrentThreadName(const char* name)
{
    // Linux refuses names over 15 bytes (plus the terminating zero).
    char buf[16];
    const size_t len = strnlen(name, sizeof(buf) - 1);
    memcpy(buf, name, len);
    buf[len] = 0;
    pthread_setname_np(pthread_self(), buf);
}

TString TThread::CurrentThreadName()
{
    char name[256] = {};
    const pthread_t thread = pthread_self();
    K_VERIFY(pthread_getname_np(thread, name, sizeof(name)) == 0, "pthread_getname_np failed: %s", LastSystemErrorText());
    return TString(name);
}

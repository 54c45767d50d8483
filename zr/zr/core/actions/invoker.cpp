#include "invoker.h"

#include <zr/zr/core/misc/error.h>

#include <util/system/thread.h>

#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TInvokerWrapper::TInvokerWrapper(IInvokerPtr underlyingInvoker)
    : UnderlyingInvoker_(std::move(underlyingInvoker))
{
    ZR_VERIFY(UnderlyingInvoker_);
}

void TInvokerWrapper::Invoke(TCallback<void()> callback)
{
    UnderlyingInvoker_->Invoke(std::move(callback));
}

TThreadId TInvokerWrapper::GetThreadId() const
{
    return UnderlyingInvoker_->GetThreadId();
}

bool TInvokerWrapper::CheckAffinity(const IInvokerPtr& invoker) const
{
    return invoker.Get() == static_cast<const IInvoker*>(this) || UnderlyingInvoker_->CheckAffinity(invoker);
}

////////////////////////////////////////////////////////////////////////////////

namespace {

thread_local IInvoker* CurrentInvoker = nullptr;

class TSyncInvoker
    : public IInvoker
{
public:
    void Invoke(TCallback<void()> callback) override
    {
        TCurrentInvokerGuard guard(MakeStrong(static_cast<IInvoker*>(this)));
        callback();
    }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }
};

// The finalizer thread: one thread, one queue, callbacks in order. It runs while the
// process lives (the shutdown manager stops it gracefully once it exists).
class TFinalizerInvoker
    : public IInvoker
{
public:
    // Starts the thread; called once the object is fully constructed, since the thread
    // takes a strong reference to it.
    void Start()
    {
        std::thread([self = TIntrusivePtr<TFinalizerInvoker>(this)] { self->ThreadMain(); }).detach();
    }

    void Invoke(TCallback<void()> callback) override
    {
        {
            std::lock_guard guard(Mutex_);
            Queue_.push_back(std::move(callback));
        }
        WakeUp_.notify_one();
    }

    TThreadId GetThreadId() const override
    {
        return ThreadId_.load();
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }

private:
    std::mutex Mutex_;
    std::condition_variable WakeUp_;
    std::deque<TCallback<void()>> Queue_;
    std::atomic<TThreadId> ThreadId_ = 0;

    void ThreadMain()
    {
        ::pthread_setname_np(::pthread_self(), "Finalizer");
        ThreadId_ = ::gettid();
        auto self = IInvokerPtr(this);
        while (true) {
            TCallback<void()> callback;
            {
                std::unique_lock guard(Mutex_);
                WakeUp_.wait(guard, [&] { return !Queue_.empty(); });
                callback = std::move(Queue_.front());
                Queue_.pop_front();
            }
            TCurrentInvokerGuard invokerGuard(self);
            callback();
        }
    }
};

} // namespace

IInvokerPtr GetSyncInvoker()
{
    static IInvoker* invoker = [] {
        auto ptr = New<TSyncInvoker>();
        return static_cast<IInvoker*>(ptr.Release());
    }();
    return IInvokerPtr(invoker);
}

// A plain-thread fallback for programs without the fiber scheduler; the scheduler's
// finalizer thread defines the strong symbol and replaces it at link time.
[[gnu::weak]] IInvokerPtr GetFinalizerInvoker()
{
    static IInvoker* invoker = [] {
        auto ptr = New<TFinalizerInvoker>();
        ptr->Start();
        return static_cast<IInvoker*>(ptr.Release());
    }();
    return IInvokerPtr(invoker);
}

IInvokerPtr GetCurrentInvoker()
{
    return CurrentInvoker ? IInvokerPtr(CurrentInvoker) : GetSyncInvoker();
}

void SetCurrentInvoker(IInvokerPtr invoker)
{
    // The thread-local slot holds no reference: the setter keeps the invoker alive.
    CurrentInvoker = invoker.Get();
}

} // namespace NZR

namespace NZR::NConcurrency {

// Fallbacks for programs without fibers, where no switch ever happens; the fiber context
// code defines the strong symbols.
[[gnu::weak]] void PushContextHandler(std::function<void()> /*out*/, std::function<void()> /*in*/)
{ }

[[gnu::weak]] void PopContextHandler()
{ }

[[gnu::weak]] TCallback<void(const TError&)> GetCurrentFiberCanceler()
{
    return {};
}

} // namespace NZR::NConcurrency

namespace NZR {

TCurrentInvokerGuard::TCurrentInvokerGuard(IInvokerPtr invoker)
    : SavedInvoker_(CurrentInvoker)
{
    CurrentInvoker = invoker.Get();
    Holder_ = std::move(invoker);
    Active_ = true;
    NConcurrency::PushContextHandler([this] { Restore(); }, nullptr);
}

TCurrentInvokerGuard::~TCurrentInvokerGuard()
{
    NConcurrency::PopContextHandler();
    Restore();
}

void TCurrentInvokerGuard::Restore()
{
    if (Active_) {
        Active_ = false;
        CurrentInvoker = SavedInvoker_.Get();
    }
}

namespace {

// Holds the cancel callback of GuardedInvoke and runs it when destroyed still holding it.
class TGuard
{
public:
    explicit TGuard(TCallback<void()> onCancel)
        : OnCancel_(std::move(onCancel))
    { }

    TGuard(TGuard&& other) = default;
    TGuard& operator=(TGuard&& other) = delete;

    ~TGuard()
    {
        if (OnCancel_) {
            auto onCancel = std::move(OnCancel_);
            onCancel();
        }
    }

    void Release()
    {
        OnCancel_.Reset();
    }

private:
    TCallback<void()> OnCancel_;
};

} // namespace

void GuardedInvoke(const IInvokerPtr& invoker, TCallback<void()> onSuccess, TCallback<void()> onCancel)
{
    ZR_ASSERT(invoker);
    ZR_ASSERT(onSuccess);
    ZR_ASSERT(onCancel);

    TGuard guard(std::move(onCancel));
    // A run takes the guard out of the bind state and releases it; a bind state destroyed
    // unrun still holds it, and its destructor runs the cancel callback.
    invoker->Invoke(Bind<false>(
        [](TCallback<void()> onSuccess, TGuard guard) {
            guard.Release();
            onSuccess();
        },
        Passed(std::move(onSuccess)),
        Passed(std::move(guard))));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

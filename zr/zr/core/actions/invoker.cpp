#include "invoker.h"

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

// Runs `OnCancel_` when destroyed before the callback ran.
class TGuardedCallback
    : public TRefCounted
{
public:
    TGuardedCallback(TCallback<void()> callback, TCallback<void()> onCancel)
        : Callback_(std::move(callback))
        , OnCancel_(std::move(onCancel))
    { }

    ~TGuardedCallback()
    {
        if (!Ran_ && OnCancel_) {
            OnCancel_();
        }
    }

    void Run()
    {
        Ran_ = true;
        auto callback = std::move(Callback_);
        callback();
    }

private:
    TCallback<void()> Callback_;
    TCallback<void()> OnCancel_;
    bool Ran_ = false;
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

void GuardedInvoke(const IInvokerPtr& invoker, TCallback<void()> callback, TCallback<void()> onCancel)
{
    auto guarded = New<TGuardedCallback>(std::move(callback), std::move(onCancel));
    invoker->Invoke([guarded = std::move(guarded)] {
        guarded->Run();
    });
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

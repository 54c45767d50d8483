#include "invoker.h"

#include <zr/zr/core/concurrency/fls.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/ring_queue.h>

#include <library/cpp/zr/memory/leaky_ref_counted_singleton.h>
#include <library/cpp/zr/misc/finally.h>

#include <util/system/thread.h>

#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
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

// Runs a callback in place on the calling fiber. A callback handed over from inside such
// a run on the same fiber is queued and runs once the outer callback has returned, so a
// chain of continuations never deepens the stack.
class TSyncInvoker
    : public IInvoker
{
public:
    void Invoke(TCallback<void()> callback) override
    {
        auto* state = FiberState().Get();
        if (state->Running) {
            if (!state->Pending) {
                state->Pending = std::make_unique<TRingQueue<TCallback<void()>>>();
            }
            state->Pending->push(std::move(callback));
            return;
        }

        state->Running = true;
        // Also on an exception, which leaves Invoke: what is still pending is then dropped
        // unrun, after the state is idle again.
        auto idleGuard = Finally([state] {
            auto dropped = std::move(state->Pending);
            state->Running = false;
        });

        callback();
        // The bind state goes before any deferred callback runs.
        callback.Reset();

        if (state->Pending) {
            while (!state->Pending->empty()) {
                // Out of the queue first: the callback may push, and a growing queue moves
                // its elements.
                auto next = std::move(state->Pending->front());
                state->Pending->pop();
                next();
            }
        }
    }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }

private:
    // Per fiber, or per thread while it runs no fiber.
    struct TFiberState
    {
        bool Running = false;
        // Callbacks handed over while Running, oldest first; made on the first hand-off.
        std::unique_ptr<TRingQueue<TCallback<void()>>> Pending;
    };

    // A function-local slot: it exists even for a run started from another unit's static
    // initialiser.
    static NConcurrency::TFls<TFiberState>& FiberState()
    {
        static NConcurrency::TFls<TFiberState> fiberState;
        return fiberState;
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
    return LeakyRefCountedSingleton<TSyncInvoker>();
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

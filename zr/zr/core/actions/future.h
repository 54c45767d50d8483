#pragma once

// Futures and promises: a shared state that carries a value or a TError. A promise sets
// the result once (Set) or races other producers (TrySet); futures read it, wait for it
// or subscribe to it. Every subscriber runs exactly once: at once when the result is
// already there, otherwise on the thread that sets it, never under the state's lock.
// Cancel is a request to the producer (its cancel handlers), or becomes "Operation
// canceled" when it registered none. When the last promise goes without a result, the
// result becomes "Promise abandoned": on the finalizer thread when somebody is watching
// (subscribers or threads blocked in Wait/Get), otherwise on the next observation.
// All handles may be used from any thread.

#include "callback.h"
#include "invoker.h"

#include <zr/zr/core/misc/error.h>

#include <util/datetime/base.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TError MakeCanceledError(const TError& error);
TError MakeAbandonedError();

template <class T>
class TFuture;

template <class T>
class TPromise;

namespace NDetail {

template <class T>
class TFutureState
    : public TRefCounted
{
public:
    using TResult = TErrorOr<T>;

    TFutureState() = default;

    explicit TFutureState(TResult result)
        : Set_(true)
        , Result_(std::move(result))
    { }

    // Producers.
    bool TrySet(TResult result)
    {
        // A waiter woken below may drop the last other reference at once; the state must
        // outlive the wake-up and the subscribers.
        TIntrusivePtr<TFutureState> self(this);
        std::vector<TCallback<void(const TResult&)>> subscribers;
        {
            std::unique_lock guard(Mutex_);
            InstallAbandonedIfNeeded();
            if (Set_) {
                return false;
            }
            Result_.emplace(std::move(result));
            Set_ = true;
            subscribers.swap(Subscribers_);
            CancelHandlers_.clear();
        }
        ReadyEvent_.notify_all();
        for (const auto& subscriber : subscribers) {
            subscriber(*Result_);
        }
        return true;
    }

    void Set(TResult result)
    {
        ZR_VERIFY(TrySet(std::move(result)));
    }

    bool OnCanceled(TCallback<void(const TError&)> handler)
    {
        {
            std::unique_lock guard(Mutex_);
            if (Set_) {
                return false;
            }
            if (!Canceled_) {
                CancelHandlers_.push_back(std::move(handler));
                return true;
            }
        }
        handler(CancelError_);
        return true;
    }

    bool IsCanceled() const
    {
        std::unique_lock guard(Mutex_);
        return Canceled_;
    }

    // Consumers.
    bool IsSet() const
    {
        std::unique_lock guard(Mutex_);
        return Set_ || AbandonedUnset_;
    }

    const TResult& Get()
    {
        Wait(TInstant::Max());
        return *Result_;
    }

    std::optional<TResult> TryGet()
    {
        std::unique_lock guard(Mutex_);
        InstallAbandonedIfNeeded();
        if (!Set_) {
            return std::nullopt;
        }
        return *Result_;
    }

    std::optional<TResult> TryGetUnique()
    {
        std::unique_lock guard(Mutex_);
        InstallAbandonedIfNeeded();
        if (!Set_) {
            return std::nullopt;
        }
        return std::move(*Result_);
    }

    bool Wait(TInstant deadline)
    {
        std::unique_lock guard(Mutex_);
        InstallAbandonedIfNeeded();
        if (Set_) {
            return true;
        }
        // A blocked waiter counts as watching: when the last promise goes, the
        // abandoned error is installed eagerly and the waiter is woken.
        ++Waiters_;
        bool result;
        if (deadline == TInstant::Max()) {
            ReadyEvent_.wait(guard, [&] { return Set_; });
            result = true;
        } else {
            auto systemDeadline = std::chrono::system_clock::time_point(std::chrono::microseconds(deadline.MicroSeconds()));
            result = ReadyEvent_.wait_until(guard, systemDeadline, [&] { return Set_; });
        }
        --Waiters_;
        return result;
    }

    int Subscribe(TCallback<void(const TResult&)> callback)
    {
        {
            std::unique_lock guard(Mutex_);
            InstallAbandonedIfNeeded();
            if (!Set_) {
                Subscribers_.push_back(std::move(callback));
                return static_cast<int>(Subscribers_.size()) - 1;
            }
        }
        callback(*Result_);
        return -1;
    }

    bool Cancel(const TError& error)
    {
        std::vector<TCallback<void(const TError&)>> handlers;
        {
            std::unique_lock guard(Mutex_);
            InstallAbandonedIfNeeded();
            if (Set_ || Canceled_) {
                return false;
            }
            if (CancelHandlers_.empty()) {
                Canceled_ = true;
                CancelError_ = error;
                guard.unlock();
                return TrySet(MakeCanceledError(error));
            }
            Canceled_ = true;
            CancelError_ = error;
            handlers.swap(CancelHandlers_);
        }
        for (const auto& handler : handlers) {
            handler(error);
        }
        return true;
    }

    // Promise handle accounting.
    void RefPromise() noexcept
    {
        PromiseCount_.fetch_add(1, std::memory_order_relaxed);
    }

    void UnrefPromise()
    {
        if (PromiseCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            OnLastPromiseRefLost();
        }
    }

private:
    mutable std::mutex Mutex_;
    std::condition_variable ReadyEvent_;
    bool Set_ = false;
    bool Canceled_ = false;
    bool AbandonedUnset_ = false;
    int Waiters_ = 0;
    std::optional<TResult> Result_;
    TError CancelError_;
    std::vector<TCallback<void(const TResult&)>> Subscribers_;
    std::vector<TCallback<void(const TError&)>> CancelHandlers_;
    std::atomic<int> PromiseCount_ = 0;

    // Under the lock.
    void InstallAbandonedIfNeeded()
    {
        if (AbandonedUnset_ && !Set_) {
            AbandonedUnset_ = false;
            Result_.emplace(MakeAbandonedError());
            Set_ = true;
        }
    }

    void OnLastPromiseRefLost()
    {
        {
            std::unique_lock guard(Mutex_);
            if (Set_) {
                return;
            }
            if (Subscribers_.empty() && Waiters_ == 0 && !Canceled_) {
                AbandonedUnset_ = true;
                return;
            }
        }
        GetFinalizerInvoker()->Invoke([state = TIntrusivePtr<TFutureState>(this)] {
            state->TrySet(MakeAbandonedError());
        });
    }
};

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

// A handle that can only cancel a future.
class TCancelable
{
public:
    TCancelable() = default;

    template <class T>
    explicit TCancelable(TIntrusivePtr<NDetail::TFutureState<T>> state)
        : Cancel_([state = std::move(state)] (const TError& error) { return state->Cancel(error); })
    { }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Cancel_);
    }

    bool Cancel(const TError& error) const
    {
        ZR_VERIFY(Cancel_);
        return Cancel_(error);
    }

private:
    TCallback<bool(const TError&)> Cancel_;
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFuture
{
public:
    using TValue = T;
    using TResult = TErrorOr<T>;

    TFuture() = default;
    TFuture(std::nullptr_t)
    { }

    explicit TFuture(TIntrusivePtr<NDetail::TFutureState<T>> state)
        : Impl_(std::move(state))
    { }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Impl_);
    }

    void Reset() noexcept
    {
        Impl_.Reset();
    }

    bool IsSet() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->IsSet();
    }

    // Blocks the calling thread until the result is there.
    const TResult& Get() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Get();
    }

    std::optional<TResult> TryGet() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->TryGet();
    }

    std::optional<TResult> TryGetUnique() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->TryGetUnique();
    }

    bool Wait(TDuration timeout = TDuration::Max()) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Wait(timeout.ToDeadLine());
    }

    int Subscribe(TCallback<void(const TResult&)> callback) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Subscribe(std::move(callback));
    }

    bool Cancel(const TError& error) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Cancel(error);
    }

    TCancelable AsCancelable() const
    {
        ZR_VERIFY(Impl_);
        return TCancelable(Impl_);
    }

    TFuture<void> AsVoid() const;

    // Runs `callback` on the value when the future succeeds; errors pass through. The
    // callback may take the value (nothing for a void future) or the whole TErrorOr, and
    // may return a value or a future. Exceptions thrown by it become the result's error.
    template <class F>
    auto Apply(F&& callback) const;

    const TIntrusivePtr<NDetail::TFutureState<T>>& GetState() const noexcept
    {
        return Impl_;
    }

private:
    TIntrusivePtr<NDetail::TFutureState<T>> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TPromise
{
public:
    using TResult = TErrorOr<T>;

    TPromise() = default;
    TPromise(std::nullptr_t)
    { }

    explicit TPromise(TIntrusivePtr<NDetail::TFutureState<T>> state)
        : Impl_(std::move(state))
    {
        if (Impl_) {
            Impl_->RefPromise();
        }
    }

    TPromise(const TPromise& other)
        : TPromise(other.Impl_)
    { }

    TPromise(TPromise&& other) noexcept
        : Impl_(std::move(other.Impl_))
    { }

    TPromise& operator=(TPromise other) noexcept
    {
        std::swap(Impl_, other.Impl_);
        return *this;
    }

    ~TPromise()
    {
        Reset();
    }

    void Reset()
    {
        if (Impl_) {
            auto state = std::move(Impl_);
            state->UnrefPromise();
        }
    }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Impl_);
    }

    void Set(TResult result) const
    {
        ZR_VERIFY(Impl_);
        Impl_->Set(std::move(result));
    }

    bool TrySet(TResult result) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->TrySet(std::move(result));
    }

    void Set() const
        requires std::is_void_v<T>
    {
        Set(TError());
    }

    bool TrySet() const
        requires std::is_void_v<T>
    {
        return TrySet(TError());
    }

    // Makes this promise follow `future`; cancelation of this promise's future is passed on.
    void SetFrom(const TFuture<T>& future) const
    {
        ZR_VERIFY(Impl_);
        auto promise = *this;
        future.Subscribe([promise] (const TResult& result) {
            promise.TrySet(result);
        });
        OnCanceled([cancelable = future.AsCancelable()] (const TError& error) {
            cancelable.Cancel(error);
        });
    }

    bool OnCanceled(TCallback<void(const TError&)> handler) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->OnCanceled(std::move(handler));
    }

    bool IsCanceled() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->IsCanceled();
    }

    bool IsSet() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->IsSet();
    }

    TFuture<T> ToFuture() const
    {
        ZR_VERIFY(Impl_);
        return TFuture<T>(Impl_);
    }

    operator TFuture<T>() const
    {
        return ToFuture();
    }

private:
    TIntrusivePtr<NDetail::TFutureState<T>> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
TPromise<T> NewPromise()
{
    return TPromise<T>(New<NDetail::TFutureState<T>>());
}

template <class T>
TFuture<T> MakeFuture(TErrorOr<T> value)
{
    return TFuture<T>(New<NDetail::TFutureState<T>>(std::move(value)));
}

template <class T>
    requires (!std::is_same_v<std::decay_t<T>, TError>)
TFuture<std::decay_t<T>> MakeFuture(T&& value)
{
    using TValue = std::decay_t<T>;
    return TFuture<TValue>(New<NDetail::TFutureState<TValue>>(TErrorOr<TValue>(std::forward<T>(value))));
}

inline TFuture<void> MakeFuture(TError error)
{
    return TFuture<void>(New<NDetail::TFutureState<void>>(std::move(error)));
}

// A set future that is never freed.
template <class T>
TFuture<T> MakeWellKnownFuture(TErrorOr<T> value)
{
    auto future = MakeFuture<T>(std::move(value));
    future.GetState()->Ref();
    return future;
}

extern const TFuture<void> VoidFuture;
extern const TFuture<bool> TrueFuture;
extern const TFuture<bool> FalseFuture;

////////////////////////////////////////////////////////////////////////////////

template <class T>
TFuture<void> TFuture<T>::AsVoid() const
{
    ZR_VERIFY(Impl_);
    if constexpr (std::is_void_v<T>) {
        return *this;
    } else {
        auto promise = NewPromise<void>();
        Subscribe([promise] (const TErrorOr<T>& result) {
            promise.TrySet(static_cast<const TError&>(result));
        });
        promise.OnCanceled([cancelable = AsCancelable()] (const TError& error) {
            cancelable.Cancel(error);
        });
        return promise.ToFuture();
    }
}

namespace NDetail {

template <class T>
struct TFutureTraits
{
    static constexpr bool IsFuture = false;
    using TValue = T;
};

template <class T>
struct TFutureTraits<TFuture<T>>
{
    static constexpr bool IsFuture = true;
    using TValue = T;
};

template <class T, class F>
decltype(auto) InvokeApply(F& callback, const TErrorOr<T>& result)
{
    if constexpr (std::is_invocable_v<F&, const TErrorOr<T>&>) {
        return callback(result);
    } else if constexpr (std::is_void_v<T>) {
        return callback();
    } else {
        return callback(result.Value());
    }
}

template <class T, class F>
using TApplyResult = std::decay_t<decltype(InvokeApply<T>(std::declval<F&>(), std::declval<const TErrorOr<T>&>()))>;

} // namespace NDetail

template <class T>
template <class F>
auto TFuture<T>::Apply(F&& callback) const
{
    ZR_VERIFY(Impl_);
    using TRaw = NDetail::TApplyResult<T, std::decay_t<F>>;
    using TTraits = NDetail::TFutureTraits<TRaw>;
    using R = typename TTraits::TValue;
    constexpr bool takesErrorOr = std::is_invocable_v<std::decay_t<F>&, const TErrorOr<T>&>;

    auto promise = NewPromise<R>();
    Subscribe([promise, callback = std::forward<F>(callback)] (const TErrorOr<T>& result) mutable {
        if (!takesErrorOr && !result.IsOK()) {
            promise.TrySet(TErrorOr<R>(static_cast<const TError&>(result)));
            return;
        }
        try {
            if constexpr (TTraits::IsFuture) {
                promise.SetFrom(NDetail::InvokeApply<T>(callback, result));
            } else if constexpr (std::is_void_v<R>) {
                NDetail::InvokeApply<T>(callback, result);
                promise.TrySet(TError());
            } else {
                promise.TrySet(TErrorOr<R>(NDetail::InvokeApply<T>(callback, result)));
            }
        } catch (const std::exception& ex) {
            promise.TrySet(TErrorOr<R>(TError(ex)));
        }
    });
    promise.OnCanceled([cancelable = AsCancelable()] (const TError& error) {
        cancelable.Cancel(error);
    });
    return promise.ToFuture();
}

////////////////////////////////////////////////////////////////////////////////

struct TFutureCombinerOptions
{
    // Cancelation of the combined future is passed on to the inputs.
    bool CancelInputsOnCancel = true;
    // The first failing input cancels the others.
    bool CancelInputsOnFailure = true;
};

namespace NDetail {

template <class T>
class TAllFutureCombiner
    : public TRefCounted
{
public:
    TAllFutureCombiner(std::vector<TFuture<T>> futures, TFutureCombinerOptions options)
        : Futures_(std::move(futures))
        , Options_(options)
        , Promise_(NewPromise<std::vector<T>>())
        , Values_(Futures_.size())
    { }

    TFuture<std::vector<T>> Run()
    {
        if (Futures_.empty()) {
            return MakeFuture<std::vector<T>>(std::vector<T>());
        }
        for (size_t index = 0; index < Futures_.size(); ++index) {
            Futures_[index].Subscribe([this_ = TIntrusivePtr<TAllFutureCombiner>(this), index] (const TErrorOr<T>& result) {
                this_->OnResult(index, result);
            });
        }
        if (Options_.CancelInputsOnCancel) {
            Promise_.OnCanceled([weak = MakeWeak(this)] (const TError& error) {
                if (auto strong = weak.Lock()) {
                    strong->CancelInputs(error);
                }
            });
        }
        return Promise_.ToFuture();
    }

private:
    const std::vector<TFuture<T>> Futures_;
    const TFutureCombinerOptions Options_;
    const TPromise<std::vector<T>> Promise_;
    std::vector<T> Values_;
    std::atomic<size_t> ResponseCount_ = 0;
    std::atomic<bool> FuturesCancelLatch_ = false;

    void OnResult(size_t index, const TErrorOr<T>& result)
    {
        if (result.IsOK()) {
            Values_[index] = result.Value();
            if (++ResponseCount_ == Futures_.size()) {
                Promise_.TrySet(std::move(Values_));
            }
            return;
        }
        Promise_.TrySet(TErrorOr<std::vector<T>>(static_cast<const TError&>(result)));
        if (Options_.CancelInputsOnFailure && Futures_.size() > 1) {
            CancelInputs(TError(EErrorCode::FutureCombinerShortcut, "All-of combiner shortcut: some response failed")
                << static_cast<const TError&>(result));
        }
    }

    void CancelInputs(const TError& error)
    {
        if (FuturesCancelLatch_.exchange(true)) {
            return;
        }
        for (const auto& future : Futures_) {
            future.Cancel(error);
        }
    }
};

} // namespace NDetail

// A future of all the inputs' values, in input order; the first failure decides.
template <class T>
TFuture<std::vector<T>> AllSucceeded(std::vector<TFuture<T>> futures, TFutureCombinerOptions options = {})
{
    return New<NDetail::TAllFutureCombiner<T>>(std::move(futures), options)->Run();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

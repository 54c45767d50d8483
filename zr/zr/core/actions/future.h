#pragma once

// Futures and promises. One shared state sits behind every future, promise and cancelable
// handle: it holds the result (a TError, or a TErrorOr<T>), runs subscribers exactly once
// (at once when the result is there, otherwise on the setting thread, never under the
// state's spin lock), passes cancelation to the producer's cancel handlers or turns it
// into "Operation canceled", and answers "Promise abandoned" when every promise goes
// without a result: eagerly on the finalizer thread when somebody watches (subscribers,
// cancelation, blocked waiters), lazily on the next observation otherwise. Promises,
// futures and cancelables count on three separate counters, so that the value goes with
// the last future and promise while cancelables may still hold the state.
// Different handles of one state may be used from any threads; one handle object must not
// be changed by two threads at once.

#include "future_detail.h"

#include "callback.h"

#include <zr/zr/core/misc/error.h>

#include <util/datetime/base.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// A handle that can only cancel. It keeps the state alive but not the result; canceling has
// an effect only while some future or promise of the state exists.
class TCancelable
{
public:
    TCancelable() = default;

    explicit TCancelable(NDetail::TCancelableStatePtr impl) noexcept
        : Impl_(std::move(impl))
    { }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Impl_);
    }

    bool Cancel(const TError& error) const noexcept
    {
        ZR_VERIFY(Impl_);
        return Impl_->Cancel(error);
    }

private:
    NDetail::TCancelableStatePtr Impl_;
};

////////////////////////////////////////////////////////////////////////////////

// The consumer's handle without the Apply family.
template <class T>
class TFutureBase
{
public:
    using TValueType = T;
    using TResult = TErrorOr<T>;

    TFutureBase() = default;

    explicit TFutureBase(NDetail::TFutureStatePtr<T> impl) noexcept
        : Impl_(std::move(impl))
    { }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Impl_);
    }

    void Reset() noexcept
    {
        Impl_.Reset();
    }

    // An abandoned state counts as set.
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

    // A copy of the result if it is there.
    std::optional<TResult> TryGet() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->TryGet();
    }

    // The result moved out of the state if it is there; no read is allowed afterwards.
    std::optional<TResult> TryGetUnique() const
    {
        ZR_VERIFY(Impl_);
        return Impl_->TryGetUnique();
    }

    // Blocks the calling thread for at most `timeout`; true if the result is there.
    bool Wait(TDuration timeout = TDuration::Max()) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Wait(timeout);
    }

    // The cookie names the subscription for Unsubscribe; -1 when the callback ran at once.
    int Subscribe(TCallback<void(const TResult&)> callback) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Subscribe(std::move(callback));
    }

    // The single subscriber that receives the result by move.
    void SubscribeUnique(TCallback<void(TResult&&)> callback) const
        requires (!std::is_void_v<T>)
    {
        ZR_VERIFY(Impl_);
        Impl_->SubscribeUnique(std::move(callback));
    }

    // False when nothing was removed: unknown cookie, or the result is already set.
    bool Unsubscribe(int cookie) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Unsubscribe(cookie);
    }

    bool Cancel(const TError& error) const
    {
        ZR_VERIFY(Impl_);
        return Impl_->Cancel(error);
    }

    TCancelable AsCancelable() const
    {
        ZR_VERIFY(Impl_);
        return TCancelable(NDetail::TCancelableStatePtr(Impl_.Get()));
    }

    // A void future on the same state: its subscribers receive the error part.
    TFuture<void> AsVoid() const;

protected:
    NDetail::TFutureStatePtr<T> Impl_;
};

template <class T>
class TFuture
    : public TFutureBase<T>
{
public:
    TFuture() = default;

    TFuture(std::nullptr_t) noexcept
    { }

    explicit TFuture(NDetail::TFutureStatePtr<T> impl) noexcept
        : TFutureBase<T>(std::move(impl))
    { }

    // Runs `callback` when the result arrives, wherever the subscribers run. The callback
    // takes the value (nothing for a void future) or the whole TErrorOr<T> and returns a
    // value or a future; with a value-taking callback an error passes through without
    // running it. Exceptions from the callback become the returned future's error.
    // Canceling the returned future cancels this one.
    template <class F>
    auto Apply(F&& callback) const;

    // Like Apply, but the value (or the whole result) is moved into the callback; the
    // result leaves this future's state.
    template <class F>
    auto ApplyUnique(F&& callback) const;
};

////////////////////////////////////////////////////////////////////////////////

// The producer's handle.
template <class T>
class TPromiseBase
{
public:
    using TResult = TErrorOr<T>;

    TPromiseBase() = default;

    explicit TPromiseBase(NDetail::TPromiseStatePtr<T> impl) noexcept
        : Impl_(std::move(impl))
    { }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Impl_);
    }

    void Reset() noexcept
    {
        Impl_.Reset();
    }

    // Must-set: a second result is fatal unless a cancelation came first.
    void Set(const TResult& result) const
    {
        ZR_VERIFY(this->Impl_);
        Impl_->Set(result);
    }

    void Set(TResult&& result) const
    {
        ZR_VERIFY(this->Impl_);
        Impl_->Set(std::move(result));
    }

    bool TrySet(const TResult& result) const
    {
        ZR_VERIFY(this->Impl_);
        return Impl_->TrySet(result);
    }

    bool TrySet(TResult&& result) const
    {
        ZR_VERIFY(this->Impl_);
        return Impl_->TrySet(std::move(result));
    }

    // Makes this promise follow `future`: its result is set to the future's, and
    // cancelation of this promise cancels the future.
    void SetFrom(const TFuture<T>& future) const;

    // Registers a cancel handler; runs it at once after an accepted cancelation; false
    // (dropping it) when the result is already set.
    bool OnCanceled(TCallback<void(const TError&)> handler) const
    {
        ZR_VERIFY(this->Impl_);
        return Impl_->OnCanceled(std::move(handler));
    }

    bool IsCanceled() const
    {
        ZR_VERIFY(this->Impl_);
        return Impl_->IsCanceled();
    }

    bool IsSet() const
    {
        ZR_VERIFY(this->Impl_);
        return Impl_->IsSet();
    }

    TFuture<T> ToFuture() const
    {
        ZR_VERIFY(this->Impl_);
        return TFuture<T>(NDetail::TFutureStatePtr<T>(Impl_.Get()));
    }

    operator TFuture<T>() const
    {
        return ToFuture();
    }

protected:
    NDetail::TPromiseStatePtr<T> Impl_;
};

template <class T>
class TPromise
    : public TPromiseBase<T>
{
public:
    TPromise() = default;

    TPromise(std::nullptr_t) noexcept
    { }

    explicit TPromise(NDetail::TPromiseStatePtr<T> impl) noexcept
        : TPromiseBase<T>(std::move(impl))
    { }

    using TPromiseBase<T>::Set;
    using TPromiseBase<T>::TrySet;

    template <class U>
        requires std::is_convertible_v<U&&, T> && (!std::is_base_of_v<TError, std::decay_t<U>>)
    void Set(U&& value) const
    {
        ZR_VERIFY(this->Impl_);
        this->Impl_->Set(T(std::forward<U>(value)));
    }

    template <class U>
        requires std::is_convertible_v<U&&, T> && (!std::is_base_of_v<TError, std::decay_t<U>>)
    bool TrySet(U&& value) const
    {
        ZR_VERIFY(this->Impl_);
        return this->Impl_->TrySet(T(std::forward<U>(value)));
    }
};

template <>
class TPromise<void>
    : public TPromiseBase<void>
{
public:
    TPromise() = default;

    TPromise(std::nullptr_t) noexcept
    { }

    explicit TPromise(NDetail::TPromiseStatePtr<void> impl) noexcept
        : TPromiseBase<void>(std::move(impl))
    { }

    using TPromiseBase<void>::Set;
    using TPromiseBase<void>::TrySet;

    void Set() const
    {
        Set(TError());
    }

    bool TrySet() const
    {
        return TrySet(TError());
    }
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
TPromise<T> NewPromise()
{
    auto* state = NDetail::NewPromiseState<T>(1, 1, 1);
    return TPromise<T>(NDetail::TPromiseStatePtr<T>(state, /*addReference*/ false));
}

template <class T>
TFuture<T> MakeFuture(TErrorOr<T> value)
{
    auto* state = NDetail::NewPromiseState<T>(false, 0, 1, 1, std::move(value));
    return TFuture<T>(NDetail::TFutureStatePtr<T>(state, /*addReference*/ false));
}

template <class T>
    requires (!std::is_base_of_v<TError, std::decay_t<T>>)
TFuture<std::decay_t<T>> MakeFuture(T&& value)
{
    using TValue = std::decay_t<T>;
    return MakeFuture<TValue>(TErrorOr<TValue>(std::forward<T>(value)));
}

inline TFuture<void> MakeFuture(TError error)
{
    return MakeFuture<void>(std::move(error));
}

// A set future whose state is never counted nor freed.
template <class T>
TFuture<T> MakeWellKnownFuture(TErrorOr<T> value)
{
    auto* state = NDetail::NewPromiseState<T>(true, -1, -1, -1, std::move(value));
    return TFuture<T>(NDetail::TFutureStatePtr<T>(state, /*addReference*/ false));
}

extern const TFuture<void> VoidFuture;
extern const TFuture<bool> TrueFuture;
extern const TFuture<bool> FalseFuture;

////////////////////////////////////////////////////////////////////////////////

struct TFutureCombinerOptions
{
    // Cancelation of the combined future is passed on to the inputs.
    bool CancelInputsOnCancel = true;
    // The first failing input cancels the others.
    bool CancelInputsOnFailure = true;
};

// A future of all the inputs' values, in input order; the first failure decides.
template <class T>
TFuture<std::vector<T>> AllSucceeded(std::vector<TFuture<T>> futures, TFutureCombinerOptions options = {});

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

#define FUTURE_INL_H_
#include "future-inl.h"
#undef FUTURE_INL_H_

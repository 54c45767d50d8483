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

#include "callback.h"
#include "event_count.h"
#include "invoker.h"

#include <zr/zr/core/concurrency/public.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/datetime/base.h>
#include <util/system/guard.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFuture;

template <class T>
class TPromise;

namespace NDetail {

// "Operation canceled" (code Canceled) with `error` as its one inner error.
TError MakeCanceledError(const TError& error);
// "Promise abandoned" (code Canceled).
TError MakeAbandonedError();

////////////////////////////////////////////////////////////////////////////////

// What a cancelable handle points to: the object's lifetime (the cancelable count) and the
// cancel operation. The count holds one reference for all future references together.
class TCancelableStateBase
    : public TRefCountedBase
{
public:
    TCancelableStateBase(bool wellKnown, int cancelableRefCount) noexcept
        : WellKnown_(wellKnown)
        , CancelableRefCount_(cancelableRefCount)
    { }

    ~TCancelableStateBase() noexcept override = default;

    // Requests cancelation; true when accepted and either handed to the producer's cancel
    // handlers or turned into the result. Never throws.
    virtual bool Cancel(const TError& error) noexcept = 0;

    void RefCancelable() noexcept
    {
        if (WellKnown_) {
            return;
        }
        auto oldCount = CancelableRefCount_.fetch_add(1);
        ZR_ASSERT(oldCount > 0);
    }

    void UnrefCancelable() noexcept
    {
        if (WellKnown_) {
            return;
        }
        auto oldCount = CancelableRefCount_.fetch_sub(1);
        ZR_ASSERT(oldCount > 0);
        if (oldCount == 1) {
            DestroyRefCounted();
        }
    }

    // States have no weak references: destruction frees the memory at once.
    template <class T>
    static void DestroyRefCountedImpl(T* ptr) noexcept
    {
        ptr->~T();
        TFreeMemory<T>::Do(ptr);
    }

protected:
    const bool WellKnown_;
    std::atomic<int> CancelableRefCount_;
};

////////////////////////////////////////////////////////////////////////////////

// Subscribers of one result list. Slot i holds the subscriber with cookie MinCookie + i (or
// nothing once removed); freed slots are reused last-freed-first. Not synchronised: the
// owning state guards it with its spin lock until the result is set, after which only the
// setting thread touches it.
template <class TCallback, int MinCookie, int MaxCookie>
class TFutureCallbackList
{
public:
    int Add(TCallback callback)
    {
        ZR_ASSERT(callback);
        // The slot index first, then the cookie (wide enough not to wrap past MaxCookie).
        int64_t cookie;
        if (FreeCookies_.empty()) {
            cookie = static_cast<int64_t>(Callbacks_.size());
            Callbacks_.push_back(std::move(callback));
        } else {
            cookie = FreeCookies_.back();
            FreeCookies_.pop_back();
            ZR_ASSERT(!Callbacks_[cookie]);
            Callbacks_[cookie] = std::move(callback);
        }
        cookie += MinCookie;
        ZR_ASSERT(cookie <= MaxCookie);
        return static_cast<int>(cookie);
    }

    // Releases the state's lock through `guard` before the removed callback is destroyed.
    bool TryRemove(int cookie, TGuard<NThreading::TSpinLock>* guard)
    {
        if (!IsValidCookie(cookie)) {
            return false;
        }
        cookie -= MinCookie;
        ZR_ASSERT(cookie >= 0 && cookie < static_cast<int>(Callbacks_.size()));
        ZR_ASSERT(Callbacks_[cookie]);
        FreeCookies_.push_back(cookie);
        auto callback = std::move(Callbacks_[cookie]);
        Callbacks_[cookie] = TCallback();
        guard->Release();
        return true;
    }

    template <class... TArgs>
    void RunAndClear(TArgs&&... args)
    {
        for (const auto& callback : Callbacks_) {
            if (callback) {
                callback(args...);
            }
        }
        Callbacks_.clear();
        FreeCookies_.clear();
    }

    bool IsEmpty() const noexcept
    {
        return Callbacks_.size() == FreeCookies_.size();
    }

    static bool IsValidCookie(int cookie) noexcept
    {
        return MinCookie <= cookie && cookie <= MaxCookie;
    }

private:
    TCompactVector<TCallback, 8> Callbacks_;
    TCompactVector<int, 8> FreeCookies_;
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFutureState;

template <class T>
class TPromiseState;

// The state of a future without a value; the base of every typed state.
template <>
class TFutureState<void>
    : public TCancelableStateBase
{
public:
    using TVoidResultHandler = TCallback<void(const TError&)>;
    using TCancelHandler = TCallback<void(const TError&)>;

    static constexpr int VoidCookieMin = 0;
    static constexpr int VoidCookieMax = 1073741823;

    // An unset state.
    TFutureState(int promiseRefCount, int futureRefCount, int cancelableRefCount) noexcept;
    // A state that is already set.
    TFutureState(bool wellKnown, int promiseRefCount, int futureRefCount, int cancelableRefCount, TError&& value) noexcept;

    ~TFutureState() noexcept override = default;

    // Reference counting; the strong state pointers call these.
    void RefFuture() noexcept;
    void UnrefFuture() noexcept;
    bool TryRefFuture() noexcept;
    void RefPromise() noexcept;
    void UnrefPromise() noexcept;

    // Setting.
    void Set(const TError& error) noexcept;
    bool TrySet(const TError& error) noexcept;
    virtual bool TrySetError(const TError& error) noexcept;

    // Reading.
    bool IsSet() const noexcept
    {
        return Set_ || AbandonedUnset_;
    }

    bool IsCanceled() const noexcept
    {
        return Canceled_;
    }

    bool CheckIfSet() noexcept;
    std::optional<TError> TryGet() noexcept;
    std::optional<TError> TryGetUnique() noexcept;
    // Blocks the calling thread until the result is there.
    const TError& Get() noexcept;

    bool Wait(TInstant deadline) noexcept;
    bool Wait(TDuration timeout) noexcept;
    void WaitUntilSet() noexcept;

    // Subscribing; -1 when the callback ran at once.
    int Subscribe(TVoidResultHandler callback) noexcept;
    // Removes a subscriber registered under `cookie` unless the result is already set
    // (then the setting thread owns the lists and the subscriber runs or has run).
    bool Unsubscribe(int cookie) noexcept;

    // Cancelation.
    bool OnCanceled(TCancelHandler handler) noexcept;
    bool Cancel(const TError& error) noexcept override;

protected:
    std::atomic<int> PromiseRefCount_;
    std::atomic<int> FutureRefCount_;
    NThreading::TSpinLock SpinLock_;
    std::atomic<bool> Canceled_ = false;
    TError CancelationError_;
    std::atomic<bool> Set_;
    std::atomic<bool> AbandonedUnset_ = false;
    TError VoidResult_;
    bool HasHandlers_ = false;
    TFutureCallbackList<TVoidResultHandler, VoidCookieMin, VoidCookieMax> VoidResultHandlers_;
    TCompactVector<TCancelHandler, 8> CancelHandlers_;
    std::unique_ptr<NThreading::TEvent> ReadyEvent_;

    virtual void ResetResult() noexcept;
    virtual void SetResultError(const TError& error) noexcept;
    virtual bool DoUnsubscribe(int cookie, TGuard<NThreading::TSpinLock>* guard) noexcept;

    // Under SpinLock_: completes a lazy abandonment.
    void InstallAbandonedError() noexcept;

    // The set procedure: `store` puts the result in place under the lock, `runTyped` runs
    // the typed subscribers after the void ones. False when the result was there already
    // (fatal in the must-set mode unless a cancelation came first).
    template <bool MustSet, class TStore, class TRunTyped>
    bool DoSet(const TStore& store, const TRunTyped& runTyped) noexcept;

private:
    void OnLastFutureRefLost() noexcept;
    void OnLastPromiseRefLost() noexcept;
    NThreading::TEvent* GetOrCreateReadyEvent() noexcept;
};

template <bool MustSet, class TStore, class TRunTyped>
bool TFutureState<void>::DoSet(const TStore& store, const TRunTyped& runTyped) noexcept
{
    // Keeps the state alive while waiters wake and handlers run, whatever they drop.
    RefFuture();
    bool canceled;
    NThreading::TEvent* readyEvent;
    {
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        ZR_ASSERT(!AbandonedUnset_);
        if (Set_) {
            if constexpr (MustSet) {
                if (!Canceled_) {
                    ZR_ASSERT(!Set_);
                }
            }
            guard.Release();
            UnrefFuture();
            return false;
        }
        store();
        Set_ = true;
        canceled = Canceled_;
        readyEvent = ReadyEvent_.get();
    }

    if (readyEvent) {
        readyEvent->NotifyAll();
    }
    if (!canceled) {
        CancelHandlers_.clear();
    }
    VoidResultHandlers_.RunAndClear(VoidResult_);
    runTyped();

    UnrefFuture();
    return true;
}

////////////////////////////////////////////////////////////////////////////////

// The state of a future with a value.
template <class T>
class TFutureState
    : public TFutureState<void>
{
public:
    using TResultHandler = TCallback<void(const TErrorOr<T>&)>;
    using TUniqueResultHandler = TCallback<void(TErrorOr<T>&&)>;

    static constexpr int CookieMin = 1073741824;
    static constexpr int CookieMax = 2147483647;

    TFutureState(int promiseRefCount, int futureRefCount, int cancelableRefCount) noexcept
        : TFutureState<void>(promiseRefCount, futureRefCount, cancelableRefCount)
    { }

    TFutureState(bool wellKnown, int promiseRefCount, int futureRefCount, int cancelableRefCount, TErrorOr<T>&& value)
        : TFutureState<void>(wellKnown, promiseRefCount, futureRefCount, cancelableRefCount, TError(static_cast<const TError&>(value)))
        , Result_(std::move(value))
    { }

    // Setting: `value` is a T, a TErrorOr<T> or a failed TError.
    template <class U>
    void Set(U&& value) noexcept
    {
        DoSetTyped</*MustSet*/ true>(std::forward<U>(value));
    }

    template <class U>
    bool TrySet(U&& value) noexcept
    {
        if (Set_) {
            return false;
        }
        return DoSetTyped</*MustSet*/ false>(std::forward<U>(value));
    }

    bool TrySetError(const TError& error) noexcept override
    {
        return TrySet(error);
    }

    // Reading.
    const TErrorOr<T>& GetResult() const noexcept
    {
        ZR_ASSERT(!ResultMovedOut_);
        ZR_ASSERT(Result_);
        return *Result_;
    }

    TErrorOr<T> GetUniqueResult() noexcept
    {
        ZR_ASSERT(!ResultMovedOut_.exchange(true));
        ZR_ASSERT(Result_);
        auto result = std::move(*Result_);
        Result_.reset();
        return result;
    }

    const TErrorOr<T>& Get() noexcept
    {
        WaitUntilSet();
        return GetResult();
    }

    std::optional<TErrorOr<T>> TryGet() noexcept
    {
        if (!CheckIfSet()) {
            return std::nullopt;
        }
        return GetResult();
    }

    std::optional<TErrorOr<T>> TryGetUnique() noexcept
    {
        if (!CheckIfSet()) {
            return std::nullopt;
        }
        return GetUniqueResult();
    }

    // Subscribing.
    int Subscribe(TResultHandler callback) noexcept
    {
        if (Set_) {
            callback(GetResult());
            return -1;
        }
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        if (Set_) {
            guard.Release();
            callback(GetResult());
            return -1;
        }
        HasHandlers_ = true;
        return ResultHandlers_.Add(std::move(callback));
    }

    void SubscribeUnique(TUniqueResultHandler callback) noexcept
    {
        if (Set_) {
            callback(GetUniqueResult());
            return;
        }
        TGuard<NThreading::TSpinLock> guard(SpinLock_);
        InstallAbandonedError();
        if (Set_) {
            guard.Release();
            callback(GetUniqueResult());
            return;
        }
        ZR_ASSERT(!UniqueResultHandler_);
        ZR_ASSERT(ResultHandlers_.IsEmpty());
        UniqueResultHandler_ = std::move(callback);
        HasHandlers_ = true;
    }

protected:
    void ResetResult() noexcept override
    {
        Result_.reset();
    }

    void SetResultError(const TError& error) noexcept override
    {
        ZR_ASSERT((SpinLock_).IsLocked());
        TFutureState<void>::SetResultError(error);
        Result_.emplace(error);
    }

    bool DoUnsubscribe(int cookie, TGuard<NThreading::TSpinLock>* guard) noexcept override
    {
        ZR_ASSERT((SpinLock_).IsLocked());
        if (ResultHandlers_.TryRemove(cookie, guard)) {
            return true;
        }
        return TFutureState<void>::DoUnsubscribe(cookie, guard);
    }

private:
    std::optional<TErrorOr<T>> Result_;
    std::atomic<bool> ResultMovedOut_ = false;
    TFutureCallbackList<TResultHandler, CookieMin, CookieMax> ResultHandlers_;
    TUniqueResultHandler UniqueResultHandler_;

    template <bool MustSet, class U>
    bool DoSetTyped(U&& value) noexcept
    {
        return DoSet<MustSet>(
            [&] {
                Result_.reset();
                Result_.emplace(std::forward<U>(value));
                if (!Result_->IsOK()) {
                    VoidResult_ = static_cast<const TError&>(*Result_);
                }
            },
            [&] {
                if (!ResultHandlers_.IsEmpty()) {
                    ResultHandlers_.RunAndClear(GetResult());
                }
                if (UniqueResultHandler_) {
                    UniqueResultHandler_(GetUniqueResult());
                    UniqueResultHandler_.Reset();
                }
            });
    }
};

// The type promises point to.
template <class T>
class TPromiseState
    : public TFutureState<T>
{
public:
    using TFutureState<T>::TFutureState;
};

////////////////////////////////////////////////////////////////////////////////

// Which counter of the state a strong pointer holds.
struct TFutureRefOps
{
    template <class TState>
    static void Ref(TState* state) noexcept
    {
        state->RefFuture();
    }

    template <class TState>
    static void Unref(TState* state) noexcept
    {
        state->UnrefFuture();
    }
};

struct TPromiseRefOps
{
    template <class TState>
    static void Ref(TState* state) noexcept
    {
        state->RefPromise();
    }

    template <class TState>
    static void Unref(TState* state) noexcept
    {
        state->UnrefPromise();
    }
};

struct TCancelableRefOps
{
    template <class TState>
    static void Ref(TState* state) noexcept
    {
        state->RefCancelable();
    }

    template <class TState>
    static void Unref(TState* state) noexcept
    {
        state->UnrefCancelable();
    }
};

// A strong pointer to a future state that holds one reference of the kind TOps names. A
// pointer of another kind is made from the raw state pointer and adds its own reference;
// the creators adopt the references a fresh state starts with.
template <class TState, class TOps>
class TStatePtr
{
public:
    TStatePtr() noexcept = default;

    TStatePtr(std::nullptr_t) noexcept
    { }

    // Adds a reference when `addReference` is set; otherwise adopts one the caller holds.
    explicit TStatePtr(TState* state, bool addReference = true) noexcept
        : State_(state)
    {
        if (State_ && addReference) {
            TOps::Ref(State_);
        }
    }

    TStatePtr(const TStatePtr& other) noexcept
        : TStatePtr(other.State_)
    { }

    TStatePtr(TStatePtr&& other) noexcept
        : State_(std::exchange(other.State_, nullptr))
    { }

    ~TStatePtr()
    {
        if (State_) {
            TOps::Unref(State_);
        }
    }

    TStatePtr& operator=(TStatePtr other) noexcept
    {
        std::swap(State_, other.State_);
        return *this;
    }

    void Reset() noexcept
    {
        TStatePtr().Swap(*this);
    }

    TState* Get() const noexcept
    {
        return State_;
    }

    TState* operator->() const noexcept
    {
        return State_;
    }

    explicit operator bool() const noexcept
    {
        return State_ != nullptr;
    }

    void Swap(TStatePtr& other) noexcept
    {
        std::swap(State_, other.State_);
    }

private:
    TState* State_ = nullptr;
};

template <class T>
using TFutureStatePtr = TStatePtr<TFutureState<T>, TFutureRefOps>;

template <class T>
using TPromiseStatePtr = TStatePtr<TPromiseState<T>, TPromiseRefOps>;

using TCancelableStatePtr = TStatePtr<TCancelableStateBase, TCancelableRefOps>;

// Allocates a promise state; the caller adopts the references the counts start with.
template <class T, class... TArgs>
TPromiseState<T>* NewPromiseState(TArgs&&... args)
{
    using TWrapper = TRefCountedWrapper<TPromiseState<T>>;
    void* ptr = AllocateForNew<sizeof(TWrapper), alignof(TWrapper)>();
    try {
        return new (ptr) TWrapper(std::forward<TArgs>(args)...);
    } catch (...) {
        TFreeMemory<TPromiseState<T>>::Do(ptr);
        throw;
    }
}

} // namespace NDetail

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

template <class T>
TFuture<void> TFutureBase<T>::AsVoid() const
{
    ZR_VERIFY(Impl_);
    return TFuture<void>(NDetail::TFutureStatePtr<void>(Impl_.Get()));
}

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

template <class T>
void TPromiseBase<T>::SetFrom(const TFuture<T>& future) const
{
    ZR_VERIFY(this->Impl_);
    future.Subscribe([promise = TPromise<T>(NDetail::TPromiseStatePtr<T>(Impl_.Get()))](const TErrorOr<T>& result) {
        promise.Set(result);
    });
    OnCanceled([cancelable = future.AsCancelable()](const TError& error) {
        cancelable.Cancel(error);
    });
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

// How an Apply callback is called with a result: whole, by value or without arguments.
template <class T, bool Unique, class F>
struct TApplyInvoker
{
    using TArg = std::conditional_t<Unique, TErrorOr<T>&&, const TErrorOr<T>&>;

    static constexpr bool TakesErrorOr = std::is_invocable_v<F&, TArg>;

    static decltype(auto) Invoke(F& callback, TArg result)
    {
        if constexpr (TakesErrorOr) {
            return callback(std::forward<TArg>(result));
        } else if constexpr (std::is_void_v<T>) {
            return callback();
        } else if constexpr (Unique) {
            return callback(std::move(result.Value()));
        } else {
            return callback(result.Value());
        }
    }

    using TRawResult = std::decay_t<decltype(Invoke(std::declval<F&>(), std::declval<TArg>()))>;
    using TResultValue = typename TFutureTraits<TRawResult>::TValue;
};

// Sets `promise` from the callback's outcome: its value, the future it returns, or the
// error of an exception it throws.
template <class R, class TInvoke>
void RunApplyCallback(const TPromise<R>& promise, const TInvoke& invoke) noexcept
{
    using TRaw = std::decay_t<decltype(invoke())>;
    try {
        if constexpr (TFutureTraits<TRaw>::IsFuture) {
            promise.SetFrom(invoke());
        } else if constexpr (std::is_void_v<R>) {
            invoke();
            promise.Set();
        } else {
            promise.Set(TErrorOr<R>(invoke()));
        }
    } catch (const NConcurrency::TFiberCanceledException&) {
        promise.Set(TErrorOr<R>(MakeAbandonedError()));
    } catch (const std::exception& ex) {
        promise.Set(TErrorOr<R>(TError(ex)));
    }
}

template <class T, bool Unique, class F>
auto ApplyImpl(const TFuture<T>& this_, F&& callback)
{
    ZR_VERIFY(this_);
    using TCallbackType = std::decay_t<F>;
    using TInvoker = TApplyInvoker<T, Unique, TCallbackType>;
    using R = typename TInvoker::TResultValue;
    using TArg = typename TInvoker::TArg;

    auto promise = NewPromise<R>();
    auto handler = [promise, callback = std::forward<F>(callback)](TArg result) mutable {
        if constexpr (!TInvoker::TakesErrorOr) {
            if (!result.IsOK()) {
                promise.Set(TErrorOr<R>(static_cast<const TError&>(result)));
                return;
            }
        }
        RunApplyCallback(promise, [&]() -> decltype(auto) {
            return TInvoker::Invoke(callback, std::forward<TArg>(result));
        });
    };
    if constexpr (Unique && !std::is_void_v<T>) {
        this_.SubscribeUnique(std::move(handler));
    } else {
        this_.Subscribe(std::move(handler));
    }
    promise.OnCanceled([cancelable = this_.AsCancelable()](const TError& error) {
        cancelable.Cancel(error);
    });
    return promise.ToFuture();
}

} // namespace NDetail

template <class T>
template <class F>
auto TFuture<T>::Apply(F&& callback) const
{
    return NDetail::ApplyImpl<T, /*Unique*/ false>(*this, std::forward<F>(callback));
}

template <class T>
template <class F>
auto TFuture<T>::ApplyUnique(F&& callback) const
{
    return NDetail::ApplyImpl<T, /*Unique*/ !std::is_void_v<T>>(*this, std::forward<F>(callback));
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
class TFutureCombinerBase
    : public TRefCounted
{
protected:
    TFutureCombinerBase(std::vector<TFuture<T>> futures, TFutureCombinerOptions options)
        : Futures_(std::move(futures))
        , Options_(options)
    { }

    const std::vector<TFuture<T>> Futures_;
    std::atomic<bool> FuturesCancelLatch_ = false;
    const TFutureCombinerOptions Options_;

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

// One value slot per input. Each slot is a separate object, so that handlers running on
// different threads never write to shared storage (as a packed std::vector<bool> would).
template <class T>
class TFutureCombinerResultHolder
{
public:
    explicit TFutureCombinerResultHolder(size_t size)
        : Slots_(size)
    { }

    void SetValue(size_t index, const T& value)
    {
        Slots_[index].Value = value;
    }

    std::vector<T> TakeValues()
    {
        std::vector<T> values;
        values.reserve(Slots_.size());
        for (auto& slot : Slots_) {
            values.push_back(std::move(slot.Value));
        }
        return values;
    }

private:
    struct TSlot
    {
        T Value{};
    };

    std::vector<TSlot> Slots_;
};

template <class T, class TResultHolder>
class TAllFutureCombiner
    : public TFutureCombinerBase<T>
{
public:
    TAllFutureCombiner(std::vector<TFuture<T>> futures, TFutureCombinerOptions options)
        : TFutureCombinerBase<T>(std::move(futures), options)
        , Promise_(NewPromise<std::vector<T>>())
        , ResultHolder_(this->Futures_.size())
    { }

    TFuture<std::vector<T>> Run()
    {
        if (this->Futures_.empty()) {
            return MakeFuture<std::vector<T>>(std::vector<T>());
        }
        for (size_t index = 0; index < this->Futures_.size(); ++index) {
            this->Futures_[index].Subscribe([this_ = TIntrusivePtr<TAllFutureCombiner>(this), index](const TErrorOr<T>& result) {
                this_->OnResult(index, result);
            });
        }
        if (this->Options_.CancelInputsOnCancel) {
            Promise_.OnCanceled([weak = MakeWeak(this)](const TError& error) {
                if (auto strong = weak.Lock()) {
                    strong->CancelInputs(error);
                }
            });
        }
        return Promise_.ToFuture();
    }

private:
    const TPromise<std::vector<T>> Promise_;
    TResultHolder ResultHolder_;
    std::atomic<int> ResponseCount_ = 0;

    void OnResult(size_t index, const TErrorOr<T>& result)
    {
        if (result.IsOK()) {
            ResultHolder_.SetValue(index, result.Value());
            if (++ResponseCount_ == static_cast<int>(this->Futures_.size())) {
                Promise_.TrySet(ResultHolder_.TakeValues());
            }
            return;
        }
        Promise_.TrySet(TErrorOr<std::vector<T>>(static_cast<const TError&>(result)));
        if (this->Options_.CancelInputsOnFailure && this->Futures_.size() > 1) {
            this->CancelInputs(TError(EErrorCode::FutureCombinerShortcut, "All-of combiner shortcut: some response failed")
                << static_cast<const TError&>(result));
        }
    }
};

} // namespace NDetail

// A future of all the inputs' values, in input order; the first failure decides.
template <class T>
TFuture<std::vector<T>> AllSucceeded(std::vector<TFuture<T>> futures, TFutureCombinerOptions options = {})
{
    using TCombiner = NDetail::TAllFutureCombiner<T, NDetail::TFutureCombinerResultHolder<T>>;
    return New<TCombiner>(std::move(futures), options)->Run();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

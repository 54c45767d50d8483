/*
 * Builds futures out of other futures by subscribing to a source and settling a fresh promise from
 * its result. Apply and ApplyUnique run a callback on the result and unwrap a future that it
 * returns; AllSucceeded gathers values by input position and fails on the first error. Results
 * travel forward through subscriptions, while cancelation travels backward through OnCanceled
 * handlers to the sources. A source that is already set may run its handler inside Subscribe, so
 * everything the handler uses must be ready before that call.
 */
#ifndef FUTURE_INL_H_
#error "Direct inclusion of this file is not allowed, include future.h"
// For the sake of sane code completion.
#include "future.h"
#endif

#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
TFuture<void> TFutureBase<T>::AsVoid() const
{
    ZR_VERIFY(Impl_);
    return TFuture<void>(NDetail::TFutureStatePtr<void>(Impl_.Get()));
}

template <class T>
void TPromiseBase<T>::SetFrom(const TFuture<T>& future) const
{
    ZR_VERIFY(this->Impl_);
    // The handler holds a real promise reference, so this state does not count as abandoned while
    // the source is pending.
    future.Subscribe([promise = TPromise<T>(NDetail::TPromiseStatePtr<T>(Impl_.Get()))](const TErrorOr<T>& result) {
        promise.Set(result);
    });
    // Canceling this promise only passes the request to the source; the source's own result then
    // comes back through the subscription above and settles the promise.
    OnCanceled([cancelable = future.AsCancelable()](const TError& error) {
        cancelable.Cancel(error);
    });
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

template <class T>
struct TFutureTraits
{
    static constexpr bool IsFuture = false;
    using TValue = T;
};

// Strips one level only, so a callback that returns TFuture<int> makes Apply return TFuture<int>
// rather than a nested future.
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

    // With T = int, a lambda taking const TErrorOr<int>& matches, and so does one taking const
    // auto&; both are therefore run on errors too.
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
            // May return while the inner future is still pending. From here on, canceling the
            // outer result reaches the inner future as well.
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
        // The function is noexcept, so an exception that fits neither handler ends the process.
        promise.Set(TErrorOr<R>(TError(ex)));
    }
}

// For an int future and a callback that doubles its argument, a result of 21 sets the new promise
// to 42, while an error goes straight to the promise and the callback is not run.
template <class T, bool Unique, class F>
auto ApplyImpl(const TFuture<T>& this_, F&& callback)
{
    ZR_VERIFY(this_);
    using TCallbackType = std::decay_t<F>;
    using TInvoker = TApplyInvoker<T, Unique, TCallbackType>;
    using R = typename TInvoker::TResultValue;
    using TArg = typename TInvoker::TArg;

    auto promise = NewPromise<R>();
    // The lambda is mutable because TApplyInvoker takes the stored callback as a non-const F&.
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
    // Registered before the future is handed out, so a Cancel on it finds a handler and leaves the
    // promise unset; the source's answer then settles it through the subscription.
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
    // A void future has no value to move out, so it takes the shared path.
    return NDetail::ApplyImpl<T, /*Unique*/ !std::is_void_v<T>>(*this, std::forward<F>(callback));
}

////////////////////////////////////////////////////////////////////////////////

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
        // Several failing inputs and a canceled result can all lead here, and canceling one input
        // may itself produce another failure. Only the first caller goes on to the loop.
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

    // Takes no lock: each index belongs to one handler, and the combiner's atomic response count
    // makes the writes visible to the thread that takes the values.
    void SetValue(size_t index, const T& value)
    {
        Slots_[index].Value = value;
    }

    // Moves the values out in input order, so it may run only once and after the last SetValue.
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
        // Slots exist before their values arrive, so T must be default constructible.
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
            // With no inputs, no handler would ever run to settle Promise_.
            return MakeFuture<std::vector<T>>(std::vector<T>());
        }
        for (size_t index = 0; index < this->Futures_.size(); ++index) {
            // These references keep the combiner alive after AllSucceeded returns.
            this->Futures_[index].Subscribe([this_ = TIntrusivePtr<TAllFutureCombiner>(this), index](const TErrorOr<T>& result) {
                this_->OnResult(index, result);
            });
        }
        if (this->Options_.CancelInputsOnCancel) {
            // The combiner owns Promise_, whose state owns this handler; a strong pointer here
            // would close a reference cycle.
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
            // With three inputs the count goes 1, 2, 3, and only the handler that reaches 3 takes
            // the values. Failures are not counted, so one failed input keeps the count below the
            // size.
            if (++ResponseCount_ == static_cast<int>(this->Futures_.size())) {
                Promise_.TrySet(ResultHolder_.TakeValues());
            }
            return;
        }
        // An earlier failure or a cancelation may have settled the promise already; this error is
        // then dropped.
        Promise_.TrySet(TErrorOr<std::vector<T>>(static_cast<const TError&>(result)));
        // A sole input has just answered, so there is nothing left to cancel.
        if (this->Options_.CancelInputsOnFailure && this->Futures_.size() > 1) {
            this->CancelInputs(TError(EErrorCode::FutureCombinerShortcut, "All-of combiner shortcut: some response failed")
                << static_cast<const TError&>(result));
        }
    }
};

} // namespace NDetail

template <class T>
TFuture<std::vector<T>> AllSucceeded(std::vector<TFuture<T>> futures, TFutureCombinerOptions options)
{
    using TCombiner = NDetail::TAllFutureCombiner<T, NDetail::TFutureCombinerResultHolder<T>>;
    // The temporary pointer lives until Run returns, which covers inputs that answer during the
    // subscribe loop.
    return New<TCombiner>(std::move(futures), options)->Run();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

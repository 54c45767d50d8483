#pragma once

// TCallback<R(TArgs...)>: a bound, ref-counted, copyable action; Bind makes one from a
// functor, a method with its receiver and leading arguments. A method bound through a
// weak pointer is a silent no-op once the object is gone; Passed(x) moves x into the run
// (such a callback runs once). Copies share the bound state; running the same callback on
// several threads at once is safe when the functor is.

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/memory/weak_ptr.h>

#include <zr/zr/core/misc/assert.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <atomic>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFuture;

class IInvoker;

template <class TSignature>
class TCallback;

namespace NDetail {

class TBindStateBase
    : public TRefCounted
{ };

template <class R, class... TArgs>
class TBindState
    : public TBindStateBase
{
public:
    virtual R Run(TArgs... args) = 0;
};

// Every callback propagates the trace context: the one current where the callback was
// made is installed around each run (and restored afterwards, also on a throw).
template <class F, class R, class... TArgs>
class TFunctorBindState
    : public TBindState<R, TArgs...>
    , private NTracing::TTraceContextHandler
{
public:
    explicit TFunctorBindState(F functor)
        : Functor_(std::move(functor))
    { }

    R Run(TArgs... args) override
    {
        auto traceContextGuard = this->GetTraceContextGuard();
        if constexpr (std::is_void_v<R>) {
            Functor_(std::forward<TArgs>(args)...);
        } else {
            return Functor_(std::forward<TArgs>(args)...);
        }
    }

private:
    F Functor_;
};

template <class T>
struct TIsCallback
    : std::false_type
{ };

template <class S>
struct TIsCallback<TCallback<S>>
    : std::true_type
{ };

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class R, class... TArgs>
class TCallback<R(TArgs...)>
{
public:
    using TResult = R;

    TCallback() = default;
    TCallback(std::nullptr_t)
    { }

    // Any callable of the signature becomes a callback.
    template <class F>
        requires (!NDetail::TIsCallback<std::decay_t<F>>::value) &&
            (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) &&
            std::is_invocable_r_v<R, std::decay_t<F>&, TArgs...>
    TCallback(F&& functor)
        : State_(New<NDetail::TFunctorBindState<std::decay_t<F>, R, TArgs...>>(std::forward<F>(functor)))
    { }

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(State_);
    }

    void Reset() noexcept
    {
        State_.Reset();
    }

    R Run(TArgs... args) const
    {
        ZR_VERIFY(State_);
        return State_->Run(std::forward<TArgs>(args)...);
    }

    R operator()(TArgs... args) const
    {
        return Run(std::forward<TArgs>(args)...);
    }

    const void* GetHandle() const noexcept
    {
        return State_.Get();
    }

    // Defined in callback_via.h: a callback that runs this one on the invoker.
    TCallback Via(TIntrusivePtr<IInvoker> invoker) const;
    // Defined in callback_via.h: runs this one on the invoker and gives a future of its result.
    TCallback<TFuture<R>(TArgs...)> AsyncVia(TIntrusivePtr<IInvoker> invoker) const;

    friend bool operator==(const TCallback& lhs, const TCallback& rhs) noexcept
    {
        return lhs.State_ == rhs.State_;
    }

private:
    TIntrusivePtr<NDetail::TBindState<R, TArgs...>> State_;
};

////////////////////////////////////////////////////////////////////////////////

// Moves a value into the run; a callback holding one may run at most once.
template <class T>
class TPassedWrapper
{
public:
    explicit TPassedWrapper(T&& value)
        : Value_(std::move(value))
    { }

    T Take()
    {
        ZR_VERIFY(!Taken_.exchange(true));
        return std::move(Value_);
    }

private:
    T Value_;
    std::atomic<bool> Taken_ = false;
};

template <class T>
struct TPassedTag
{
    std::shared_ptr<TPassedWrapper<T>> Wrapper;
};

template <class T>
TPassedTag<std::decay_t<T>> Passed(T&& value)
{
    return {std::make_shared<TPassedWrapper<std::decay_t<T>>>(std::move(value))};
}

namespace NDetail {

template <class T>
decltype(auto) Unwrap(T& value)
{
    return (value);
}

template <class T>
T Unwrap(TPassedTag<T>& tag)
{
    return tag.Wrapper->Take();
}

template <class T>
struct TIsWeakPtr
    : std::false_type
{ };

template <class T>
struct TIsWeakPtr<TWeakPtr<T>>
    : std::true_type
{ };

template <class T>
struct TIsRawRefCounted
    : std::false_type
{ };

template <class T>
    requires std::is_base_of_v<TRefCountedBase, T>
struct TIsRawRefCounted<T*>
    : std::true_type
{ };

} // namespace NDetail

namespace NDetail {

template <class F, class... TBound>
class TBoundFunctor
{
public:
    template <class G, class... TArgs>
    explicit TBoundFunctor(G&& functor, TArgs&&... bound)
        : Functor_(std::forward<G>(functor))
        , Bound_(std::forward<TArgs>(bound)...)
    { }

    template <class... TRest>
    decltype(auto) operator()(TRest&&... rest)
    {
        return Call(std::index_sequence_for<TBound...>(), std::forward<TRest>(rest)...);
    }

private:
    F Functor_;
    std::tuple<TBound...> Bound_;

    template <size_t... Indexes, class... TRest>
    decltype(auto) Call(std::index_sequence<Indexes...>, TRest&&... rest)
    {
        if constexpr (std::is_member_function_pointer_v<F>) {
            return CallMethod(std::get<Indexes>(Bound_)..., std::forward<TRest>(rest)...);
        } else {
            return std::invoke(Functor_, Unwrap(std::get<Indexes>(Bound_))..., std::forward<TRest>(rest)...);
        }
    }

    template <class TReceiver, class... TOthers>
    decltype(auto) CallMethod(TReceiver& receiver, TOthers&&... others)
    {
        if constexpr (TIsWeakPtr<TReceiver>::value) {
            auto strong = receiver.Lock();
            using TInvokeResult = decltype(std::invoke(Functor_, strong.Get(), Unwrap(others)...));
            static_assert(std::is_void_v<TInvokeResult>, "Methods bound through weak pointers return void");
            if (strong) {
                std::invoke(Functor_, strong.Get(), Unwrap(others)...);
            }
        } else if constexpr (requires { receiver.Get(); }) {
            return std::invoke(Functor_, receiver.Get(), Unwrap(others)...);
        } else {
            return std::invoke(Functor_, receiver, Unwrap(others)...);
        }
    }
};

} // namespace NDetail

// Binds a callable (or a method and its receiver) with leading arguments. The result is
// a callable object; assign it to a TCallback of the remaining signature. Arguments given
// at run time follow the bound ones.
template <class F, class... TBound>
auto Bind(F&& functor, TBound&&... bound)
{
    static_assert(
        !(NDetail::TIsRawRefCounted<std::decay_t<TBound>>::value || ...),
        "Binding a raw pointer to a ref-counted object is not allowed; bind a strong or weak pointer");
    return NDetail::TBoundFunctor<std::decay_t<F>, std::decay_t<TBound>...>(
        std::forward<F>(functor),
        std::forward<TBound>(bound)...);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

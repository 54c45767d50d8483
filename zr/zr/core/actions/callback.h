#pragma once

// TCallback<R(TArgs...)>: the unit of deferred work. A small copyable handle to an
// immutable ref-counted bind state (functor plus bound arguments) and the one function
// that knows how to call it. Bind makes callbacks: by default a bind captures the trace
// context and the propagating storage current on the binding thread and reinstalls both
// around every run (Bind<false> captures neither, and the run sees the runner's own).
// A method bound to a weak receiver is a silent no-op once the object is gone;
// Passed(x) moves x into the run, so such a callback runs once.
// Copies of one callback may be used on any threads; one handle object must not be
// changed by two threads at once. A callback without Passed arguments may run on several
// threads at once when its functor allows it.

#include <zr/zr/core/tracing/propagating_storage.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/memory/weak_ptr.h>
#include <library/cpp/zr/misc/source_location.h>

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <atomic>
#include <cstdint>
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

template <class TSignature>
class TExtendedCallback;

namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

// The place a Bind or a conversion to TCallback is written: as a defaulted trailing
// argument it takes the caller's file and line (the builtins work in every compiler
// the tree is built with, including the clang of the fuzzing tree).
struct TCallSite
{
    const char* File;
    int Line;

    constexpr TCallSite(const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept
        : File(file)
        , Line(line)
    { }
};

////////////////////////////////////////////////////////////////////////////////

// The state behind every callback: where the Bind that made it is written.
class TBindStateBase
    : public TRefCounted
{
public:
    explicit TBindStateBase(TSourceLocation bindLocation) noexcept
        : BindLocation_(bindLocation)
    { }

    const TSourceLocation& GetBindLocation() const noexcept
    {
        return BindLocation_;
    }

private:
    const TSourceLocation BindLocation_;
};

// By-value parameters travel as movable references, reference parameters unchanged.
template <class T>
using TCallArg = std::conditional_t<std::is_reference_v<T>, T, T&&>;

// The untyped part of every callback.
class TCallbackBase
{
public:
    explicit operator bool() const noexcept
    {
        return static_cast<bool>(State_);
    }

    void Reset() noexcept
    {
        State_.Reset();
        InvokeFunction_ = nullptr;
    }

    // Names a callback in log messages: copies have equal handles.
    uint64_t GetHandle() const noexcept
    {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(State_.Get())) ^
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(InvokeFunction_));
    }

    // The place of the Bind that made this callback; empty for an empty callback.
    TSourceLocation GetBindLocation() const noexcept
    {
        return State_ ? State_->GetBindLocation() : TSourceLocation();
    }

protected:
    using TUntypedInvokeFunction = void (*)();

    TCallbackBase() noexcept = default;

    TCallbackBase(TIntrusivePtr<TBindStateBase>&& state, TUntypedInvokeFunction invokeFunction) noexcept
        : State_(std::move(state))
        , InvokeFunction_(invokeFunction)
    { }

    TCallbackBase(const TCallbackBase& other) = default;

    TCallbackBase(TCallbackBase&& other) noexcept
        : State_(std::move(other.State_))
        , InvokeFunction_(std::exchange(other.InvokeFunction_, nullptr))
    { }

    TCallbackBase& operator=(const TCallbackBase& other) = default;

    TCallbackBase& operator=(TCallbackBase&& other) noexcept
    {
        TCallbackBase temporary(std::move(other));
        Swap(temporary);
        return *this;
    }

    ~TCallbackBase() = default;

    void Swap(TCallbackBase& other) noexcept
    {
        State_.Swap(other.State_);
        std::swap(InvokeFunction_, other.InvokeFunction_);
    }

    TIntrusivePtr<TBindStateBase> State_;
    TUntypedInvokeFunction InvokeFunction_ = nullptr;
};

////////////////////////////////////////////////////////////////////////////////

// Propagation of the trace context and the propagating storage into a bound run.
template <bool Propagate>
class TPropagateMixin;

template <>
class TPropagateMixin<true>
    : public NTracing::TTraceContextHandler
{
public:
    TPropagateMixin()
        : CapturedStorage_(NConcurrency::GetCurrentPropagatingStorage())
    { }

    NConcurrency::TPropagatingStorageGuard GetPropagatingStorageGuard() const
    {
        return NConcurrency::TPropagatingStorageGuard(CapturedStorage_);
    }

private:
    const NConcurrency::TPropagatingStorage CapturedStorage_;
};

template <>
class TPropagateMixin<false>
{
public:
    struct TNoopGuard
    { };

    TNoopGuard GetTraceContextGuard() const noexcept
    {
        return {};
    }

    TNoopGuard GetPropagatingStorageGuard() const noexcept
    {
        return {};
    }
};

////////////////////////////////////////////////////////////////////////////////

// Carries a move-only value into a bind state; the run takes it out once.
template <class T>
class TPassedWrapper
{
public:
    explicit TPassedWrapper(T&& value)
        : IsValid_(true)
        , Payload_(std::move(value))
    { }

    TPassedWrapper(TPassedWrapper&& other)
        : IsValid_(other.IsValid_)
        , Payload_(std::move(other.Payload_))
    {
        other.IsValid_ = false;
    }

    TPassedWrapper(const TPassedWrapper&) = delete;
    TPassedWrapper& operator=(const TPassedWrapper&) = delete;
    TPassedWrapper& operator=(TPassedWrapper&&) = delete;

    T Take() const
    {
        ZR_ASSERT(IsValid_);
        IsValid_ = false;
        return std::move(Payload_);
    }

private:
    mutable bool IsValid_;
    mutable T Payload_;
};

// A stored value reaches the functor as a const reference to the copy in the bind state;
// a passed value is moved out.
template <class T>
const T& Unwrap(const T& value) noexcept
{
    return value;
}

template <class T>
T Unwrap(const TPassedWrapper<T>& wrapper)
{
    return wrapper.Take();
}

////////////////////////////////////////////////////////////////////////////////

template <class T>
struct TIsRawPtrToRefCounted
    : std::false_type
{ };

template <class T>
struct TIsRawPtrToRefCounted<T*>
    : std::bool_constant<std::is_base_of_v<TRefCountedBase, std::remove_cv_t<T>>>
{ };

// Refuses, when the program is built, raw pointers to ref-counted objects among the bound
// arguments: bind a strong or a weak pointer instead.
template <class... TBound>
struct TCheckParamsNoRawPtrToRefCountedType
{
    static constexpr bool Value = !(TIsRawPtrToRefCounted<TBound>::value || ...);
    static_assert(Value, "Binding a raw pointer to a ref-counted object is not allowed; bind a strong or weak pointer");
};

////////////////////////////////////////////////////////////////////////////////

template <class... T>
struct TTypeList
{ };

// Result and parameters of a function pointer, a member-function pointer, a callback or
// a callable object with one operator().
template <class F, class = void>
struct TFunctorTraits
{ };

template <class R, class... TArgs>
struct TFunctorTraits<R (*)(TArgs...)>
{
    using TResult = R;
    using TParams = TTypeList<TArgs...>;
    static constexpr bool IsMethod = false;
};

template <class R, class... TArgs>
struct TFunctorTraits<R (*)(TArgs...) noexcept>
    : TFunctorTraits<R (*)(TArgs...)>
{ };

#define ZR_DETAIL_METHOD_TRAITS(QUALIFIERS) \
    template <class R, class C, class... TArgs> \
    struct TFunctorTraits<R (C::*)(TArgs...) QUALIFIERS> \
    { \
        using TResult = R; \
        using TParams = TTypeList<TArgs...>; \
        static constexpr bool IsMethod = true; \
    };

ZR_DETAIL_METHOD_TRAITS()
ZR_DETAIL_METHOD_TRAITS(const)
ZR_DETAIL_METHOD_TRAITS(noexcept)
ZR_DETAIL_METHOD_TRAITS(const noexcept)

#undef ZR_DETAIL_METHOD_TRAITS

template <class F>
struct TFunctorTraits<F, std::enable_if_t<std::is_class_v<F> && std::is_base_of_v<TCallbackBase, F>>>
    : TFunctorTraits<typename F::TSignature*>
{ };

template <class F>
struct TFunctorTraits<F, std::enable_if_t<std::is_class_v<F> && !std::is_base_of_v<TCallbackBase, F>, std::void_t<decltype(&F::operator())>>>
{
    using TResult = typename TFunctorTraits<decltype(&F::operator())>::TResult;
    using TParams = typename TFunctorTraits<decltype(&F::operator())>::TParams;
    static constexpr bool IsMethod = false;
};

template <size_t Count, class TList>
struct TDropFront;

template <class... TArgs>
struct TDropFront<0, TTypeList<TArgs...>>
{
    using TType = TTypeList<TArgs...>;
};

template <size_t Count, class THead, class... TTail>
    requires (Count > 0)
struct TDropFront<Count, TTypeList<THead, TTail...>>
{
    using TType = typename TDropFront<Count - 1, TTypeList<TTail...>>::TType;
};

template <class R, class TList>
struct TMakeSignature;

template <class R, class... TArgs>
struct TMakeSignature<R, TTypeList<TArgs...>>
{
    using TType = R(TArgs...);
};

// The signature left after binding `BoundCount` leading arguments (the receiver of a
// method included) to F.
template <class F, size_t BoundCount>
struct TBindSignature
{
    using TTraits = TFunctorTraits<F>;
    static_assert(!TTraits::IsMethod || BoundCount > 0, "A method is bound with its receiver");
    static constexpr size_t ParamsBound = TTraits::IsMethod ? BoundCount - 1 : BoundCount;
    using TType = typename TMakeSignature<
        typename TTraits::TResult,
        typename TDropFront<ParamsBound, typename TTraits::TParams>::TType>::TType;
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
concept CWeakReceiver = requires (const T& receiver) { receiver.Lock(); };

template <class T>
concept CStrongReceiver = !CWeakReceiver<T> && requires (const T& receiver) { receiver.Get(); };

// Calls a member function on a strong, weak or raw receiver.
template <class TMethod>
struct TMethodInvoker
{
    template <class TReceiver, class... TArgs>
    static decltype(auto) Call(TMethod method, const TReceiver& receiver, TArgs&&... args)
    {
        if constexpr (CWeakReceiver<TReceiver>) {
            static_assert(
                std::is_void_v<typename TFunctorTraits<TMethod>::TResult>,
                "Only methods that return nothing may be bound to a weak receiver");
            if (auto strongReceiver = receiver.Lock()) {
                (strongReceiver.Get()->*method)(std::forward<TArgs>(args)...);
            }
        } else if constexpr (CStrongReceiver<TReceiver>) {
            return (receiver.Get()->*method)(std::forward<TArgs>(args)...);
        } else if constexpr (std::is_pointer_v<TReceiver>) {
            return (receiver->*method)(std::forward<TArgs>(args)...);
        } else {
            return std::invoke(method, receiver, std::forward<TArgs>(args)...);
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

template <bool Propagate, class TFunctor, class... TBound>
class TBindState
    : public TBindStateBase
    , public TPropagateMixin<Propagate>
{
public:
    template <class F, class... TArgs>
    explicit TBindState(TSourceLocation location, F&& functor, TArgs&&... bound)
        : TBindStateBase(location)
        , TPropagateMixin<Propagate>()
        , Target_(std::forward<F>(functor))
        , Bound_(std::forward<TArgs>(bound)...)
    { }

    template <class... TRunArgs>
    decltype(auto) Call(TRunArgs&&... args)
    {
        return CallImpl(std::index_sequence_for<TBound...>(), std::forward<TRunArgs>(args)...);
    }

private:
    TFunctor Target_;
    std::tuple<TBound...> Bound_;

    template <size_t... Indexes, class... TRunArgs>
    decltype(auto) CallImpl(std::index_sequence<Indexes...>, TRunArgs&&... args)
    {
        if constexpr (std::is_member_function_pointer_v<TFunctor> && sizeof...(TBound) > 0) {
            return CallMethod(std::index_sequence<Indexes...>(), std::forward<TRunArgs>(args)...);
        } else {
            return std::invoke(Target_, Unwrap(std::get<Indexes>(Bound_))..., std::forward<TRunArgs>(args)...);
        }
    }

    // The first bound argument is the receiver; the others are unwrapped as usual.
    template <size_t ReceiverIndex, size_t... Indexes, class... TRunArgs>
    decltype(auto) CallMethod(std::index_sequence<ReceiverIndex, Indexes...>, TRunArgs&&... args)
    {
        return TMethodInvoker<TFunctor>::Call(
            Target_,
            std::get<ReceiverIndex>(Bound_),
            Unwrap(std::get<Indexes>(Bound_))...,
            std::forward<TRunArgs>(args)...);
    }
};

template <class TState, class TSignature>
struct TBindHelper;

template <class TState, class R, class... TArgs>
struct TBindHelper<TState, R(TArgs...)>
{
    using TInvokeFunction = R (*)(TBindStateBase*, TCallArg<TArgs>...);

    static R Run(TBindStateBase* base, TCallArg<TArgs>... args)
    {
        auto* state = static_cast<TState*>(base);
        // The trace context goes in first and comes back last; both come back also when
        // the functor throws.
        [[maybe_unused]] auto traceContextGuard = state->GetTraceContextGuard();
        [[maybe_unused]] auto propagatingStorageGuard = state->GetPropagatingStorageGuard();
        if constexpr (std::is_void_v<R>) {
            state->Call(std::forward<TCallArg<TArgs>>(args)...);
        } else {
            return state->Call(std::forward<TCallArg<TArgs>>(args)...);
        }
    }

    static TInvokeFunction GetInvokeFunction() noexcept
    {
        return &Run;
    }
};

// Allocates the bind state in one block with its tracker cookie, fetched from the call
// site's slot (the tracker is asked once per call site).
template <class TState, class... TArgs>
TIntrusivePtr<TBindStateBase> NewBindState(
    std::atomic<TRefCountedTypeCookie>* cookieSlot,
    TSourceLocation location,
    TArgs&&... args)
{
    using TWrapper = TRefCountedWrapperWithCookie<TState>;
    void* ptr = AllocateForNew<sizeof(TWrapper), alignof(TWrapper)>();
    auto state = ConstructInPlace<TWrapper, TState>(ptr, location, std::forward<TArgs>(args)...);
    auto cookie = cookieSlot->load(std::memory_order_relaxed);
    if (cookie == NullRefCountedTypeCookie) [[unlikely]] {
        cookie = TRefCountedTrackerFacade::GetCookie(GetRefCountedTypeKey<TState>(), sizeof(TState), location);
        cookieSlot->store(cookie, std::memory_order_relaxed);
    }
    static_cast<TWrapper*>(state.Get())->InitializeTracking(cookie);
    return state;
}

template <bool Propagate, class TFunctor, class... TBound>
auto DoBind(
    std::atomic<TRefCountedTypeCookie>* cookieSlot,
    NDetail::TCallSite location,
    TFunctor&& functor,
    TBound&&... bound)
{
    static_assert(TCheckParamsNoRawPtrToRefCountedType<std::decay_t<TBound>...>::Value);
    using TState = TBindState<Propagate, std::decay_t<TFunctor>, std::decay_t<TBound>...>;
    using TSignature = typename TBindSignature<std::decay_t<TFunctor>, sizeof...(TBound)>::TType;
    auto state = NewBindState<TState>(
        cookieSlot,
        TSourceLocation(location.File, location.Line),
        std::forward<TFunctor>(functor),
        std::forward<TBound>(bound)...);
    return TExtendedCallback<TSignature>(
        std::move(state),
        TBindHelper<TState, TSignature>::GetInvokeFunction());
}

template <class T>
struct TIsCallback
    : std::bool_constant<std::is_base_of_v<TCallbackBase, T>>
{ };

////////////////////////////////////////////////////////////////////////////////

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class R, class... TArgs>
class TCallback<R(TArgs...)>
    : public NDetail::TCallbackBase
{
public:
    using TSignature = R(TArgs...);
    using TResult = R;
    using TInvokeFunction = R (*)(NDetail::TBindStateBase*, NDetail::TCallArg<TArgs>...);

    TCallback() noexcept = default;

    TCallback(std::nullptr_t) noexcept
    { }

    TCallback(TIntrusivePtr<NDetail::TBindStateBase>&& state, TInvokeFunction invokeFunction) noexcept
        : TCallbackBase(std::move(state), reinterpret_cast<TUntypedInvokeFunction>(invokeFunction))
    { }

    // Any other callable of the signature becomes a callback bound with propagation,
    // tracked per functor type.
    template <class F>
        requires (!NDetail::TIsCallback<std::decay_t<F>>::value) &&
        (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) &&
        std::is_invocable_r_v<R, std::decay_t<F>&, TArgs...>
    TCallback(F&& functor, NDetail::TCallSite location = {})
        : TCallback(MakeFromFunctor(std::forward<F>(functor), location))
    { }

    TCallback(const TCallback& other) = default;
    TCallback(TCallback&& other) noexcept = default;
    TCallback& operator=(const TCallback& other) = default;
    TCallback& operator=(TCallback&& other) noexcept = default;

    R Run(TArgs... args) const
    {
        return reinterpret_cast<TInvokeFunction>(InvokeFunction_)(State_.Get(), std::forward<TArgs>(args)...);
    }

    R operator()(TArgs... args) const
    {
        return Run(std::forward<TArgs>(args)...);
    }

    void Swap(TCallback& other) noexcept
    {
        TCallbackBase::Swap(other);
    }

    // A callback of another function type whose arguments can be passed on to this one.
    template <class R2, class... TArgs2>
        requires (!std::is_same_v<R2(TArgs2...), R(TArgs...)>) &&
        std::is_invocable_r_v<R2, const TCallback&, TArgs2...>
    operator TCallback<R2(TArgs2...)>() const
    {
        return CastImpl<R2, TArgs2...>();
    }

    friend bool operator==(const TCallback& lhs, const TCallback& rhs) noexcept
    {
        return lhs.State_ == rhs.State_ && lhs.InvokeFunction_ == rhs.InvokeFunction_;
    }

private:
    template <class R2, class... TArgs2>
    TCallback<R2(TArgs2...)> CastImpl() const;

    template <class F>
    static TCallback MakeFromFunctor(F&& functor, NDetail::TCallSite location)
    {
        using TState = NDetail::TBindState<true, std::decay_t<F>>;
        static std::atomic<TRefCountedTypeCookie> CookieSlot{NullRefCountedTypeCookie};
        auto state = NDetail::NewBindState<TState>(
            &CookieSlot,
            TSourceLocation(location.File, location.Line),
            std::forward<F>(functor));
        return TCallback(std::move(state), NDetail::TBindHelper<TState, R(TArgs...)>::GetInvokeFunction());
    }
};

////////////////////////////////////////////////////////////////////////////////

// What Bind returns: a callback that can also be handed to an invoker (Via, AsyncVia;
// defined in callback_via.h). Converts to TCallback by dropping those operations.
template <class R, class... TArgs>
class TExtendedCallback<R(TArgs...)>
    : public TCallback<R(TArgs...)>
{
public:
    using TCallback<R(TArgs...)>::TCallback;

    TExtendedCallback() noexcept = default;

    TExtendedCallback(const TCallback<R(TArgs...)>& callback)
        : TCallback<R(TArgs...)>(callback)
    { }

    TExtendedCallback(TCallback<R(TArgs...)>&& callback) noexcept
        : TCallback<R(TArgs...)>(std::move(callback))
    { }

    // A callback that, when run, binds this one (without propagation) to the arguments
    // and hands the result to the invoker. For callbacks that return nothing.
    TExtendedCallback Via(TIntrusivePtr<IInvoker> invoker) const;

    // A callback that, when run, hands this one to the invoker and returns a future of its
    // result; canceling the future cancels the work.
    TExtendedCallback<TFuture<R>(TArgs...)> AsyncVia(TIntrusivePtr<IInvoker> invoker) const;
};

////////////////////////////////////////////////////////////////////////////////

// The bind state of a callback converted to another function type; tracked per type.
template <class TSourceSignature, class TTargetSignature>
class TCallableBindState;

template <class R, class... TArgs, class R2, class... TArgs2>
class TCallableBindState<R(TArgs...), R2(TArgs2...)>
    : public NDetail::TBindStateBase
{
public:
    TCallableBindState(TSourceLocation location, TCallback<R(TArgs...)> inner)
        : TBindStateBase(location)
        , Inner_(std::move(inner))
    { }

    static R2 Run(NDetail::TBindStateBase* base, NDetail::TCallArg<TArgs2>... args)
    {
        auto* state = static_cast<TCallableBindState*>(base);
        if constexpr (std::is_void_v<R2>) {
            state->Inner_.Run(std::forward<NDetail::TCallArg<TArgs2>>(args)...);
        } else {
            return state->Inner_.Run(std::forward<NDetail::TCallArg<TArgs2>>(args)...);
        }
    }

private:
    const TCallback<R(TArgs...)> Inner_;
};

template <class R, class... TArgs>
template <class R2, class... TArgs2>
TCallback<R2(TArgs2...)> TCallback<R(TArgs...)>::CastImpl() const
{
    ZR_ASSERT(State_);
    using TState = TCallableBindState<R(TArgs...), R2(TArgs2...)>;
    auto state = New<TState>(State_->GetBindLocation(), *this);
    return TCallback<R2(TArgs2...)>(
        TIntrusivePtr<NDetail::TBindStateBase>(std::move(state)),
        &TState::Run);
}

////////////////////////////////////////////////////////////////////////////////

// Wraps a move-only value for Bind: the run receives it by move, once.
template <class T>
NDetail::TPassedWrapper<std::decay_t<T>> Passed(T&& value)
{
    static_assert(!std::is_lvalue_reference_v<T>, "Passed takes its value by move");
    return NDetail::TPassedWrapper<std::decay_t<T>>(std::move(value));
}

////////////////////////////////////////////////////////////////////////////////

// Bind(functor, boundArgs...): a callback of the functor with its leading parameters
// bound (for a member function, the first bound argument is the receiver: a strong
// pointer, a weak pointer or a raw pointer to a type that is not ref-counted). Returns
// TExtendedCallback<R(Rest...)>. Bind<false>(...) binds without propagation.
//
// Each call site has its own tracker cookie slot: the defaulted TSite parameter is a
// distinct closure type at every place Bind is written; the location comes from the
// trailing defaulted argument.
#define ZR_DETAIL_BIND_OVERLOAD(TEMPLATE_PARAMS, PARAMS, ARGS) \
    template <bool Propagate = true, class TSite = decltype([] {}), class TFunctor TEMPLATE_PARAMS> \
    auto Bind( \
        TFunctor&& functor PARAMS, \
        NDetail::TCallSite location = {}) \
    { \
        static std::atomic<TRefCountedTypeCookie> CookieSlot{NullRefCountedTypeCookie}; \
        return NDetail::DoBind<Propagate>(&CookieSlot, location, std::forward<TFunctor>(functor) ARGS); \
    }

#define ZR_DETAIL_COMMA ,

ZR_DETAIL_BIND_OVERLOAD(, , )
ZR_DETAIL_BIND_OVERLOAD(
    ZR_DETAIL_COMMA class T1,
    ZR_DETAIL_COMMA T1&& a1,
    ZR_DETAIL_COMMA std::forward<T1>(a1))
ZR_DETAIL_BIND_OVERLOAD(
    ZR_DETAIL_COMMA class T1 ZR_DETAIL_COMMA class T2,
    ZR_DETAIL_COMMA T1&& a1 ZR_DETAIL_COMMA T2&& a2,
    ZR_DETAIL_COMMA std::forward<T1>(a1) ZR_DETAIL_COMMA std::forward<T2>(a2))
ZR_DETAIL_BIND_OVERLOAD(
    ZR_DETAIL_COMMA class T1 ZR_DETAIL_COMMA class T2 ZR_DETAIL_COMMA class T3,
    ZR_DETAIL_COMMA T1&& a1 ZR_DETAIL_COMMA T2&& a2 ZR_DETAIL_COMMA T3&& a3,
    ZR_DETAIL_COMMA std::forward<T1>(a1) ZR_DETAIL_COMMA std::forward<T2>(a2) ZR_DETAIL_COMMA std::forward<T3>(a3))
ZR_DETAIL_BIND_OVERLOAD(
    ZR_DETAIL_COMMA class T1 ZR_DETAIL_COMMA class T2 ZR_DETAIL_COMMA class T3 ZR_DETAIL_COMMA class T4,
    ZR_DETAIL_COMMA T1&& a1 ZR_DETAIL_COMMA T2&& a2 ZR_DETAIL_COMMA T3&& a3 ZR_DETAIL_COMMA T4&& a4,
    ZR_DETAIL_COMMA std::forward<T1>(a1) ZR_DETAIL_COMMA std::forward<T2>(a2) ZR_DETAIL_COMMA std::forward<T3>(a3)
        ZR_DETAIL_COMMA std::forward<T4>(a4))
ZR_DETAIL_BIND_OVERLOAD(
    ZR_DETAIL_COMMA class T1 ZR_DETAIL_COMMA class T2 ZR_DETAIL_COMMA class T3 ZR_DETAIL_COMMA class T4
        ZR_DETAIL_COMMA class T5,
    ZR_DETAIL_COMMA T1&& a1 ZR_DETAIL_COMMA T2&& a2 ZR_DETAIL_COMMA T3&& a3 ZR_DETAIL_COMMA T4&& a4
        ZR_DETAIL_COMMA T5&& a5,
    ZR_DETAIL_COMMA std::forward<T1>(a1) ZR_DETAIL_COMMA std::forward<T2>(a2) ZR_DETAIL_COMMA std::forward<T3>(a3)
        ZR_DETAIL_COMMA std::forward<T4>(a4) ZR_DETAIL_COMMA std::forward<T5>(a5))
ZR_DETAIL_BIND_OVERLOAD(
    ZR_DETAIL_COMMA class T1 ZR_DETAIL_COMMA class T2 ZR_DETAIL_COMMA class T3 ZR_DETAIL_COMMA class T4
        ZR_DETAIL_COMMA class T5 ZR_DETAIL_COMMA class T6,
    ZR_DETAIL_COMMA T1&& a1 ZR_DETAIL_COMMA T2&& a2 ZR_DETAIL_COMMA T3&& a3 ZR_DETAIL_COMMA T4&& a4
        ZR_DETAIL_COMMA T5&& a5 ZR_DETAIL_COMMA T6&& a6,
    ZR_DETAIL_COMMA std::forward<T1>(a1) ZR_DETAIL_COMMA std::forward<T2>(a2) ZR_DETAIL_COMMA std::forward<T3>(a3)
        ZR_DETAIL_COMMA std::forward<T4>(a4) ZR_DETAIL_COMMA std::forward<T5>(a5) ZR_DETAIL_COMMA std::forward<T6>(a6))

#undef ZR_DETAIL_COMMA
#undef ZR_DETAIL_BIND_OVERLOAD

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

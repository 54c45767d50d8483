#pragma once

// TCoroutine<R(TArgs...)>: runs a callee on an execution stack of its own so that it can
// hand values back to its caller (Yield) and receive new arguments in between (Run).
// Everything runs synchronously on the calling thread; switching in or out touches no
// fiber state. An exception that escapes the callee ends the coroutine and is rethrown
// from the Run that resumed it. Destroying a suspended coroutine unwinds its stack: the
// pending Yield throws TCoroutineAbandonedException so every object the callee holds is
// destroyed before the stack is reused. A coroutine is used by one thread at a time and
// is not locked.

#include "execution_stack.h"

#include <zr/zr/core/actions/callback.h>

#include <util/system/context.h>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

// Thrown out of Yield when the coroutine is destroyed while suspended. It derives from no
// standard exception so that handlers for std::exception let it pass; a callee that
// catches it with catch (...) must rethrow it (a later Yield throws it again anyway).
class TCoroutineAbandonedException
{ };

namespace NDetail {

class TCoroutineBase
    : public ITrampoLine
{
public:
    TCoroutineBase(const TCoroutineBase&) = delete;
    TCoroutineBase& operator=(const TCoroutineBase&) = delete;

    bool IsCompleted() const;

protected:
    explicit TCoroutineBase(EExecutionStackKind kind);
    ~TCoroutineBase() override;

    void DoRun() override;
    virtual void Invoke() = 0;

    // In the caller: continues the callee; rethrows what escaped it.
    void JumpToCoroutine();
    // On the coroutine's stack: back to the caller.
    void JumpToCaller();
    // On the coroutine's stack: back to the caller and, when resumed, throws if the
    // coroutine is being destroyed meanwhile.
    void Suspend();

    // Unwinds a suspended callee; derived destructors call it while the callee's state
    // still exists.
    void Unwind() noexcept;

private:
    bool Completed_ = false;
    TExceptionSafeContext CallerContext_;
    std::shared_ptr<TExecutionStack> CoroutineStack_;
    TExceptionSafeContext CoroutineContext_;
    std::exception_ptr CoroutineException_;
    bool Started_ = false;
    bool Unwinding_ = false;
};

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class TSignature>
class TCoroutine;

template <class R, class... TArgs>
class TCoroutine<R(TArgs...)>
    : public NDetail::TCoroutineBase
{
public:
    using TCallee = TCallback<void(TCoroutine&, TArgs...)>;
    using TArguments = std::tuple<TArgs...>;
    // A value while the callee yields; empty once it has completed.
    using TResult = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

    explicit TCoroutine(TCallee&& callee, EExecutionStackKind kind = EExecutionStackKind::Small)
        : TCoroutineBase(kind)
        , Callee_(std::move(callee))
    { }

    ~TCoroutine() override
    {
        Unwind();
    }

    // Resumes the callee with these arguments until it yields (a value, or true) or
    // completes (an empty result, or false). Running a completed coroutine is fatal.
    const TResult& Run(TArgs... args)
    {
        Arguments_ = TArguments(std::forward<TArgs>(args)...);
        JumpToCoroutine();
        return Result_;
    }

    // Called by the callee: hands `value` to the caller; returns the arguments of the
    // Run that resumes it.
    template <class T = R>
        requires (!std::is_void_v<T>)
    TArguments&& Yield(T value)
    {
        Result_ = std::move(value);
        Suspend();
        return std::move(Arguments_);
    }

    template <class T = R>
        requires std::is_void_v<T>
    TArguments&& Yield()
    {
        Result_ = true;
        Suspend();
        return std::move(Arguments_);
    }

private:
    TCallee Callee_;
    TArguments Arguments_;
    TResult Result_{};

    void Invoke() override
    {
        try {
            std::apply(
                [this](auto&&... args) {
                    Callee_.Run(*this, std::move(args)...);
                },
                std::move(Arguments_));
        } catch (...) {
            Result_ = TResult{};
            throw;
        }
        Result_ = TResult{};
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

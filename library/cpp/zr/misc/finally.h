#pragma once

// Finally(callable): a scope guard that calls `callable` when it goes out of scope, on a
// normal exit and while an exception unwinds the scope, unless Release() was called
// before. The callable must not throw: the guard's destructor is noexcept.
//
//   ++NestingLevel_;
//   auto nestingGuard = Finally([this] { --NestingLevel_; });

#include <type_traits>
#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class TCallable>
class TFinallyGuard
{
public:
    explicit TFinallyGuard(TCallable callable)
        : Callable_(std::move(callable))
    { }

    // Bound to one scope: made in place (Finally returns it by guaranteed elision).
    TFinallyGuard(const TFinallyGuard&) = delete;
    TFinallyGuard& operator=(const TFinallyGuard&) = delete;

    ~TFinallyGuard()
    {
        if (!Released_) {
            Callable_();
        }
    }

    void Release() noexcept
    {
        Released_ = true;
    }

private:
    bool Released_ = false;
    TCallable Callable_;
};

template <class TCallable>
[[nodiscard]] TFinallyGuard<std::decay_t<TCallable>> Finally(TCallable&& callable)
{
    return TFinallyGuard<std::decay_t<TCallable>>(std::forward<TCallable>(callable));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

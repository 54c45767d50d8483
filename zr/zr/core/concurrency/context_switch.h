#pragma once

// Fiber contexts: every callback a fiber runs gets a fresh fiber id, a fresh fiber-local
// holder and a switch handler. When the fiber parks, its handler takes the per-fiber state
// (trace context, memory tag, fiber-local holder, fiber id, propagating storage, the
// current handler itself) off the thread and puts it back, exchanged with the resuming
// thread's, when it resumes. A context must end with no trace context, memory tag or
// propagating storage installed. TContextSwitchGuard hooks user actions on those
// switches. TCanceler cancels a fiber context from any thread. Everything but the
// canceler and the id generator is per thread and used only by the thread running the
// fiber at that moment.

#include "propagating_storage.h"
#include "public.h"

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/threading/spin_lock.h>
#include <library/cpp/zralloc/api/zralloc.h>

#include <atomic>
#include <functional>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {
class TFsdHolder;
} // namespace NDetail

void SetCurrentFiberId(TFiberId id);

// Ids of fiber contexts: a counter started at the process start time (seconds), each value
// multiplied by an odd constant; never 0, never repeated.
class TFiberIdGenerator
{
public:
    TFiberIdGenerator();

    TFiberId Generate();

private:
    std::atomic<uint64_t> Counter_;
};

TFiberIdGenerator* GetFiberIdGenerator();

////////////////////////////////////////////////////////////////////////////////

class TCanceler
    : public TRefCounted
{
public:
    explicit TCanceler(TFiberId fiberId);

    // Only the first call has an effect: it records the error and cancels the awaited
    // future, if any.
    void Cancel(const TError& error);
    void Run(const TError& error);

    bool IsCanceled() const;
    TError GetCancelationError() const;

    void SetFuture(TFuture<void> future);
    void ResetFuture();

    TFiberId GetId() const;

private:
    std::atomic<bool> Canceled_ = false;
    mutable NThreading::TSpinLock Lock_;
    TError CancelationError_;
    TFuture<void> Future_;
    const TFiberId FiberId_;
};

using TCancelerPtr = TIntrusivePtr<TCanceler>;

////////////////////////////////////////////////////////////////////////////////

struct TContextSwitchHandlers
{
    std::function<void()> Out;
    std::function<void()> In;
};

// The per-fiber state kept while it is not on a thread.
class TBaseSwitchHandler
{
public:
    ~TBaseSwitchHandler();

    void OnSwitch();

    // Installs the tag as the thread's current memory tag; returns the one it replaces.
    static NZRAlloc::TMemoryTag SwapMemoryTag(NZRAlloc::TMemoryTag tag);
    static TFiberId SwapFiberId(TFiberId fiberId);

protected:
    NZRAlloc::TMemoryTag MemoryTag_ = NZRAlloc::NullMemoryTag;
    NTracing::TTraceContextPtr TraceContext_;
    NDetail::TFsdHolder* FsdHolder_ = nullptr;
    TFiberId FiberId_ = InvalidFiberId;
    TPropagatingStorage PropagatingStorage_;
};

class TSwitchHandler
    : public TBaseSwitchHandler
{
public:
    TSwitchHandler();
    ~TSwitchHandler();

    TSwitchHandler(const TSwitchHandler&) = delete;
    TSwitchHandler& operator=(const TSwitchHandler&) = delete;

    void OnSwitch();
    void OnOut();
    void OnIn();

    // Brackets a fiber switch: takes the fiber's state off the thread on construction and
    // puts it back on destruction.
    class TGuard
    {
    public:
        TGuard();
        ~TGuard();

        TGuard(const TGuard&) = delete;
        TGuard& operator=(const TGuard&) = delete;

    private:
        TSwitchHandler* const SwitchHandler_;
    };

private:
    friend void PushContextHandler(std::function<void()> out, std::function<void()> in);
    friend void PopContextHandler();
    friend TCancelerPtr& GetCanceler();
    friend TCallback<void(const TError&)> GetCurrentFiberCanceler();

    TCompactVector<TContextSwitchHandlers, 16> UserHandlers_;
    TSwitchHandler* Next_ = nullptr;
    TCancelerPtr Canceler_;
};

// The current switch handler of the calling thread; null outside fiber contexts.
TSwitchHandler* GetSwitchHandler();

// Runs the callback in a new fiber context (fresh id, fresh fiber-local holder).
void RunInFiberContext(TCallback<void()> callback);

// Outside fiber contexts both do nothing.
void PushContextHandler(std::function<void()> out, std::function<void()> in);
void PopContextHandler();

// Runs `out` at every switch out of the fiber and `in` at every switch back in, while it
// lives. Guards must be strictly nested.
class TContextSwitchGuard
{
public:
    TContextSwitchGuard(std::function<void()> out, std::function<void()> in);
    ~TContextSwitchGuard();

    TContextSwitchGuard(const TContextSwitchGuard&) = delete;
    TContextSwitchGuard& operator=(const TContextSwitchGuard&) = delete;
};

// Runs `handler` at most once: at the first switch out of the fiber while it lives.
class TOneShotContextSwitchGuard
    : public TContextSwitchGuard
{
public:
    explicit TOneShotContextSwitchGuard(std::function<void()> handler);

private:
    bool Active_ = false;
};

// A callback that cancels the current fiber context (creating its canceler on first use);
// a null callback outside fiber contexts.
TCallback<void(const TError&)> GetCurrentFiberCanceler();

// The canceler slot of the current switch handler (null until first asked for).
TCancelerPtr& GetCanceler();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

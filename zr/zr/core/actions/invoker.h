#pragma once

// IInvoker: where callbacks run. Invoke hands a callback over; an invoker that drops a
// callback destroys it unrun and reports nothing (GuardedInvoke tells the caller). The
// current invoker is per thread: queues set it around each callback they run.
// Implementations are thread-safe: Invoke may be called from any thread.

#include "callback.h"

#include <cstdint>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

using TThreadId = uint64_t;

class IInvoker
    : public virtual TRefCounted
{
public:
    virtual void Invoke(TCallback<void()> callback) = 0;
    // The id of the thread that runs the callbacks; 0 when there is no single one.
    virtual TThreadId GetThreadId() const = 0;
    virtual bool CheckAffinity(const TIntrusivePtr<IInvoker>& invoker) const = 0;
};

using IInvokerPtr = TIntrusivePtr<IInvoker>;

class IPrioritizedInvoker
    : public virtual IInvoker
{
public:
    using IInvoker::Invoke;
    virtual void Invoke(TCallback<void()> callback, int64_t priority) = 0;
};

using IPrioritizedInvokerPtr = TIntrusivePtr<IPrioritizedInvoker>;

////////////////////////////////////////////////////////////////////////////////

// An invoker that forwards to an underlying one.
class TInvokerWrapper
    : public virtual IInvoker
{
public:
    explicit TInvokerWrapper(IInvokerPtr underlyingInvoker);

    void Invoke(TCallback<void()> callback) override;
    TThreadId GetThreadId() const override;
    bool CheckAffinity(const IInvokerPtr& invoker) const override;

protected:
    const IInvokerPtr UnderlyingInvoker_;
};

////////////////////////////////////////////////////////////////////////////////

// The synchronous invoker: runs a callback at once on the calling fiber (or thread). A
// callback handed to it from inside a synchronous run on the same fiber runs after the
// outer callback returns, in the order of hand-over, before the outermost Invoke returns;
// an exception from a callback leaves that Invoke and drops what is still pending.
// Created on first use, never destroyed.
IInvokerPtr GetSyncInvoker();

// The invoker of the process-wide finalizer thread "Finalizer": callbacks run there one at
// a time, in order. Created on first use, never destroyed.
IInvokerPtr GetFinalizerInvoker();

// The invoker whose callback the calling thread is running (the sync invoker when none).
IInvokerPtr GetCurrentInvoker();
void SetCurrentInvoker(IInvokerPtr invoker);

// Makes an invoker current for a scope and restores the previous one, once: at the end of
// the scope or, on a fiber, at the first switch out of the fiber, whichever comes first.
class TCurrentInvokerGuard
{
public:
    explicit TCurrentInvokerGuard(IInvokerPtr invoker);
    ~TCurrentInvokerGuard();

    TCurrentInvokerGuard(const TCurrentInvokerGuard&) = delete;
    TCurrentInvokerGuard& operator=(const TCurrentInvokerGuard&) = delete;

private:
    IInvokerPtr SavedInvoker_;
    IInvokerPtr Holder_;
    bool Active_ = false;

    void Restore();
};

// Hands `onSuccess` to the invoker; if the invoker drops it without running it, `onCancel`
// runs instead, on whatever thread destroys it. Exactly one of the two runs, once; the
// hand-off binds without propagation, so `onSuccess` runs in whatever context its own
// bind state installs. `onCancel` must not throw.
void GuardedInvoke(const IInvokerPtr& invoker, TCallback<void()> onSuccess, TCallback<void()> onCancel);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

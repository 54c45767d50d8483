#pragma once

// TFiber: a ref-counted machine context with its own execution stack that runs the fiber
// main loop of a scheduler thread. Every live fiber is listed in the fiber registry; fibers
// that finished a resumed callback wait in the process-wide idle pool (TFiberManager) for
// the next wait on any scheduler thread, and are destroyed on an "IdleFiberDtor" thread at
// shutdown. TFiberProfiler counts fiber stacks; TRefCountedGauge counts waiting fibers.
// The registry, the pool and the statistics are thread-safe; a fiber runs on one thread
// at a time.

#include "execution_stack.h"

#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/system/context.h>

#include <atomic>
#include <list>
#include <memory>
#include <vector>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TFiberRegistry;

class TFiber
    : public TRefCounted
    , public ITrampoLine
{
public:
    explicit TFiber(EExecutionStackKind stackKind = EExecutionStackKind::Small);
    ~TFiber();

    TExceptionSafeContext* GetContext();
    size_t GetStackSize() const;
    bool IsTerminated() const;

    // The entry of the fiber: the main loop of the scheduler (fiber_scheduler.cpp).
    [[noreturn]] void DoRunNaked() override;

private:
    const std::shared_ptr<TExecutionStack> Stack_;
    TExceptionSafeContext Context_;
    TFiberRegistry* const Registry_;
    std::list<TFiber*>::iterator RegistryPosition_;
    bool Terminated_ = false;
};

using TFiberPtr = TIntrusivePtr<TFiber>;

////////////////////////////////////////////////////////////////////////////////

// Every live fiber, newest first.
class TFiberRegistry
{
public:
    std::list<TFiber*>::iterator Register(TFiber* fiber);
    void Unregister(std::list<TFiber*>::iterator position);

    // A snapshot of the list, newest first.
    std::vector<TFiber*> List();

private:
    std::atomic_flag Lock_ = ATOMIC_FLAG_INIT;
    std::list<TFiber*> Fibers_;

    void Acquire();
    void Release();
};

TFiberRegistry* GetFiberRegistry();

////////////////////////////////////////////////////////////////////////////////

// The pool of idle fibers shared by all scheduler threads.
class TFiberManager
{
public:
    static TFiberManager* Get();

    // Pools the fiber; once shutdown has destroyed the pool, destroys it at once.
    void EnqueueIdleFiber(TFiberPtr fiber);
    // The most recently pooled fiber; null when none.
    TFiberPtr TryDequeueIdleFiber();
    // The shutdown callback: from now on idle fibers are destroyed.
    void DestroyIdleFibers();

    int GetIdleFiberCount();

private:
    TFiberManager();

    TIntrusivePtr<TRefCounted> ShutdownCookie_;
    NThreading::TSpinLock Lock_;
    std::vector<TFiberPtr> IdleFibers_;
    std::atomic<bool> DestroyingIdleFibers_ = false;

    void DoDestroyIdleFibers();

    DECLARE_LEAKY_SINGLETON_FRIEND()
};

////////////////////////////////////////////////////////////////////////////////

// Stack memory and fiber counts of the process: a sensor producer of the stack totals,
// registered under "/fiber_execution_stack" when first used and never destroyed.
class TFiberProfiler
    : public NProfiling::ISensorProducer
{
public:
    static TFiberProfiler* Get();

    void OnFiberCreated();
    void OnStackAllocated(int64_t size);
    void OnStackFreed(int64_t size);

    // "/bytes_allocated" and "/bytes_freed" as counters, then "/bytes_alive" as a gauge.
    void CollectSensors(NProfiling::ISensorWriter* writer) override;

    int64_t GetBytesAllocated() const;
    int64_t GetBytesFreed() const;
    int64_t GetBytesAlive() const;
    int64_t GetCreatedFibers() const;

private:
    std::atomic<int64_t> BytesAllocated_ = 0;
    std::atomic<int64_t> BytesFreed_ = 0;
    std::atomic<int64_t> BytesAlive_ = 0;
    std::atomic<int64_t> CreatedFibers_ = 0;
    NProfiling::TCounter CreatedFibersCounter_ = NProfiling::TProfiler("/action_queue", "zr").Counter("/created_fibers");

    TFiberProfiler();

    DECLARE_NEW_FRIEND()
};

// The number of fibers parked in a wait that began on one scheduler thread.
class TRefCountedGauge
    : public TRefCounted
{
public:
    explicit TRefCountedGauge(const NProfiling::TProfiler& profiler);

    void Increment(int64_t delta);
    int64_t GetValue() const;

private:
    NProfiling::TGauge Gauge_;
    std::atomic<int64_t> Value_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

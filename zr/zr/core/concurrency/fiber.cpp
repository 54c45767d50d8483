/*
 * Keeps track of fibers and recycles them: a registry lists the live ones, a manager pools the
 * idle ones, and a profiler counts the bytes of their stacks. A fiber registers itself and reports
 * its stack on construction, and undoes both on destruction, which it allows only once terminated.
 * Idle fibers are handed out again until shutdown raises a flag; from then on a returned fiber is
 * swept away by the thread that returns it. The registry and the pool have separate locks, and the
 * counters are relaxed atomics.
 */
#include "fiber.h"
#include "fiber_scheduler.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/memory/leaky_ref_counted_singleton.h>

#include <util/system/guard.h>
#include <util/system/thread.h>

#include <thread>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

TFiber::TFiber(EExecutionStackKind stackKind)
    : Stack_(CreateExecutionStack(stackKind))
    , Context_(TContClosure{this, TArrayRef<char>(Stack_->GetStack(), Stack_->GetSize())})
    , Registry_(GetFiberRegistry())
    , RegistryPosition_(Registry_->Register(this))
{
    // The destructor reports the same GetSize(), so a fiber's contribution to the alive bytes
    // returns to zero.
    TFiberProfiler::Get()->OnStackAllocated(Stack_->GetSize());
}

TFiber::~TFiber()
{
    ZR_VERIFY(Terminated_);
    TFiberProfiler::Get()->OnStackFreed(Stack_->GetSize());
    // List iterators survive insertions and removals of other elements, so the position saved at
    // construction is still valid here and no search is needed.
    Registry_->Unregister(RegistryPosition_);
}

TExceptionSafeContext* TFiber::GetContext()
{
    return &Context_;
}

size_t TFiber::GetStackSize() const
{
    return Stack_->GetSize();
}

bool TFiber::IsTerminated() const
{
    return Terminated_;
}

////////////////////////////////////////////////////////////////////////////////

void TFiberRegistry::Acquire()
{
    // Spins without sleeping and is not recursive: a thread that calls it again before Release
    // hangs.
    while (Lock_.test_and_set(std::memory_order_acquire)) {
    }
}

void TFiberRegistry::Release()
{
    Lock_.clear(std::memory_order_release);
}

std::list<TFiber*>::iterator TFiberRegistry::Register(TFiber* fiber)
{
    Acquire();
    Fibers_.push_front(fiber);
    // Read under the lock, since another registration would put its own fiber at the front.
    auto position = Fibers_.begin();
    Release();
    return position;
}

void TFiberRegistry::Unregister(std::list<TFiber*>::iterator position)
{
    Acquire();
    Fibers_.erase(position);
    Release();
}

std::vector<TFiber*> TFiberRegistry::List()
{
    Acquire();
    // A snapshot, newest fiber first. The pointers own nothing, so they do not keep a fiber alive
    // after the lock is released.
    std::vector<TFiber*> result(Fibers_.begin(), Fibers_.end());
    Release();
    return result;
}

TFiberRegistry* GetFiberRegistry()
{
    // Never destroyed: fibers may still be destroyed by threads that outlive main.
    static auto* registry = new TFiberRegistry();
    return registry;
}

////////////////////////////////////////////////////////////////////////////////

TFiberManager* TFiberManager::Get()
{
    return LeakySingleton<TFiberManager>();
}

TFiberManager::TFiberManager()
{
    ShutdownCookie_ = RegisterShutdownCallback(
        "FiberManager",
        [this] { DestroyIdleFibers(); },
        -100);
}

void TFiberManager::EnqueueIdleFiber(TFiberPtr fiber)
{
    {
        auto guard = Guard(Lock_);
        IdleFibers_.push_back(std::move(fiber));
    }
    // Checked after the push, while DestroyIdleFibers sets the flag before its sweep: a fiber
    // pushed too late for that sweep is bound to see the flag here. The guard is already gone,
    // because the sweeping thread takes Lock_ and is joined.
    if (DestroyingIdleFibers_.load()) {
        DoDestroyIdleFibers();
    }
}

TFiberPtr TFiberManager::TryDequeueIdleFiber()
{
    auto guard = Guard(Lock_);
    if (IdleFibers_.empty()) {
        return nullptr;
    }
    // Last in, first out: after A, B and C are pooled, C is handed out first.
    auto fiber = std::move(IdleFibers_.back());
    IdleFibers_.pop_back();
    return fiber;
}

void TFiberManager::DestroyIdleFibers()
{
    DestroyingIdleFibers_.store(true);
    DoDestroyIdleFibers();
}

int TFiberManager::GetIdleFiberCount()
{
    auto guard = Guard(Lock_);
    return static_cast<int>(IdleFibers_.size());
}

void TFiberManager::DoDestroyIdleFibers()
{
    // A separate thread gets its own fiber context for the switches; the join makes the call
    // return only after the sweep.
    std::thread thread([this] {
        ::TThread::SetCurrentThreadName("IdleFiberDtor");

        std::vector<TFiberPtr> fibers;
        {
            auto guard = Guard(Lock_);
            fibers.swap(IdleFibers_);
        }
        // Most recently pooled first.
        std::reverse(fibers.begin(), fibers.end());

        TFiberContext fiberContext;
        SetFiberContext(&fiberContext);

        for (const auto& fiber : fibers) {
            // The vector must hold the sole reference, so that clear() below really destroys the
            // fiber. It is resumed first because its destructor demands termination.
            ZR_VERIFY(fiber->GetRefCount() == 1);
            SwitchFromThread(fiber);
        }
        // Explicit, because fiberContext is declared later and would otherwise be gone before the
        // fibers.
        fibers.clear();

        SetFiberContext(nullptr);
    });
    thread.join();
}

////////////////////////////////////////////////////////////////////////////////

TFiberProfiler::TFiberProfiler()
{
    NProfiling::TProfiler("", "zr").AddProducer("/fiber_execution_stack", MakeStrong(this));
}

TFiberProfiler* TFiberProfiler::Get()
{
    return LeakyRefCountedSingleton<TFiberProfiler>().Get();
}

void TFiberProfiler::OnFiberCreated()
{
    CreatedFibers_.fetch_add(1, std::memory_order_relaxed);
    CreatedFibersCounter_.Increment(1);
}

void TFiberProfiler::OnStackAllocated(int64_t size)
{
    BytesAllocated_.fetch_add(size, std::memory_order_relaxed);
    BytesAlive_.fetch_add(size, std::memory_order_relaxed);
}

void TFiberProfiler::OnStackFreed(int64_t size)
{
    BytesFreed_.fetch_add(size, std::memory_order_relaxed);
    BytesAlive_.fetch_sub(size, std::memory_order_relaxed);
}

void TFiberProfiler::CollectSensors(NProfiling::ISensorWriter* writer)
{
    writer->AddCounter("/bytes_allocated", BytesAllocated_.load(std::memory_order_relaxed));
    writer->AddCounter("/bytes_freed", BytesFreed_.load(std::memory_order_relaxed));
    writer->AddGauge("/bytes_alive", static_cast<double>(BytesAlive_.load(std::memory_order_relaxed)));
}

int64_t TFiberProfiler::GetBytesAllocated() const
{
    return BytesAllocated_.load(std::memory_order_relaxed);
}

int64_t TFiberProfiler::GetBytesFreed() const
{
    return BytesFreed_.load(std::memory_order_relaxed);
}

int64_t TFiberProfiler::GetBytesAlive() const
{
    return BytesAlive_.load(std::memory_order_relaxed);
}

int64_t TFiberProfiler::GetCreatedFibers() const
{
    return CreatedFibers_.load(std::memory_order_relaxed);
}

////////////////////////////////////////////////////////////////////////////////

TRefCountedGauge::TRefCountedGauge(const NProfiling::TProfiler& profiler)
    : Gauge_(profiler.Gauge("/waiting_fibers"))
{ }

void TRefCountedGauge::Increment(int64_t delta)
{
    // fetch_add returns the old value, so delta is added again: from 5 with delta -2, the gauge
    // gets 3.
    auto value = Value_.fetch_add(delta, std::memory_order_relaxed) + delta;
    Gauge_.Update(static_cast<double>(value));
}

int64_t TRefCountedGauge::GetValue() const
{
    return Value_.load(std::memory_order_relaxed);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

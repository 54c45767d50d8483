// Fiber switching and waiting: the machine-context switch the fiber scheduler uses
// against Boost.Context's fiber, and a WaitFor round trip through a scheduler thread
// against a plain thread woken through a condition variable.

#include <zr/zr/core/concurrency/execution_stack.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/concurrency/single_queue_scheduler_thread.h>

#include <zr/zr/core/actions/future.h>

#include <util/system/context.h>

#include <benchmark/benchmark.h>

#include <boost/context/fiber.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace NZR;
using namespace NZR::NConcurrency;

////////////////////////////////////////////////////////////////////////////////

// A context on a pooled fiber stack that switches straight back on every entry.
class TPingPong
    : public ITrampoLine
{
public:
    TPingPong()
        : Stack_(CreateExecutionStack(EExecutionStackKind::Small))
        , Context_(TContClosure{this, TArrayRef<char>(Stack_->GetStack(), Stack_->GetSize())})
    { }

    void Switch()
    {
        Caller_.SwitchTo(&Context_);
    }

    void DoRun() override
    {
        while (true) {
            Context_.SwitchTo(&Caller_);
        }
    }

private:
    std::shared_ptr<TExecutionStack> Stack_;
    TExceptionSafeContext Context_;
    TExceptionSafeContext Caller_;
};

// One iteration: into the fiber and back (two switches).
void BM_FiberContextSwitch(benchmark::State& state)
{
    TPingPong pingPong;
    for (auto _ : state) {
        pingPong.Switch();
    }
}
BENCHMARK(BM_FiberContextSwitch);

void BM_BoostContextFiberSwitch(benchmark::State& state)
{
    namespace ctx = boost::context;
    ctx::fiber fiber([](ctx::fiber&& caller) {
        while (true) {
            caller = std::move(caller).resume();
        }
        return std::move(caller);
    });
    for (auto _ : state) {
        fiber = std::move(fiber).resume();
    }
}
BENCHMARK(BM_BoostContextFiberSwitch);

////////////////////////////////////////////////////////////////////////////////

class TSchedulerQueue
{
public:
    TSchedulerQueue()
        : EventCount_(New<NThreading::TEventCount>())
        , Queue_(New<TMpscInvokerQueue>(EventCount_))
        , Thread_(New<TMpscSingleQueueSchedulerThread>(Queue_, EventCount_, "Bench", "Bench"))
    {
        Thread_->Start();
    }

    ~TSchedulerQueue()
    {
        Thread_->Stop(false);
    }

    const TMpscInvokerQueuePtr& GetQueue() const
    {
        return Queue_;
    }

private:
    const NZR::TIntrusivePtr<NThreading::TEventCount> EventCount_;
    const TMpscInvokerQueuePtr Queue_;
    const TMpscSingleQueueSchedulerThreadPtr Thread_;
};

// The caller hands a callback to a scheduler thread; the callback waits for a promise
// the caller then sets (the fiber parks and is resumed through the queue) and answers
// with a second promise the caller blocks on.
void BM_WaitForRoundTrip(benchmark::State& state)
{
    TSchedulerQueue queue;
    for (auto _ : state) {
        auto ping = NewPromise<void>();
        auto pong = NewPromise<void>();
        queue.GetQueue()->Invoke([ping = ping.ToFuture(), pong] {
            WaitFor(ping).ThrowOnError();
            pong.Set();
        });
        ping.Set();
        pong.ToFuture().Get();
    }
}
BENCHMARK(BM_WaitForRoundTrip)->UseRealTime();

// The same exchange without the wait: the callback answers at once.
void BM_InvokeRoundTrip(benchmark::State& state)
{
    TSchedulerQueue queue;
    for (auto _ : state) {
        auto pong = NewPromise<void>();
        queue.GetQueue()->Invoke([pong] {
            pong.Set();
        });
        pong.ToFuture().Get();
    }
}
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

// A plain thread blocked on a condition variable: the caller wakes it and waits for the
// answer on a second condition variable.
void BM_ConditionVariableRoundTrip(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable pingReady;
    std::condition_variable pongReady;
    uint64_t ping = 0;
    uint64_t pong = 0;
    bool stop = false;

    std::thread worker([&] {
        std::unique_lock lock(mutex);
        uint64_t seen = 0;
        while (true) {
            pingReady.wait(lock, [&] { return stop || ping != seen; });
            if (stop) {
                return;
            }
            seen = ping;
            pong = seen;
            pongReady.notify_one();
        }
    });

    for (auto _ : state) {
        std::unique_lock lock(mutex);
        auto round = ++ping;
        pingReady.notify_one();
        pongReady.wait(lock, [&] { return pong == round; });
    }

    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    pingReady.notify_one();
    worker.join();
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();

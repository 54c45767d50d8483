// Coroutine switches, serialized and prioritized invokers, the delayed executor's submit
// and cancel path, and a fair-share pool against a mutex + condition-variable queue.

#include <zr/zr/core/concurrency/coroutine.h>
#include <zr/zr/core/concurrency/delayed_executor.h>
#include <zr/zr/core/concurrency/fair_share_thread_pool.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>

#include <zr/zr/core/actions/event_count.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

using namespace NZR;
using namespace NZR::NConcurrency;

namespace {

////////////////////////////////////////////////////////////////////////////////

// One Run/Yield round trip (two context switches).
void BM_CoroutineRoundTrip(benchmark::State& state)
{
    using TIntCoroutine = TCoroutine<int(int)>;
    // The body never returns, so each Run gets a value. Yield hands value + 1 to the caller and,
    // when resumed, returns the argument of the next Run as a one-element tuple, which std::tie
    // unpacks.
    TIntCoroutine coroutine([](TIntCoroutine& self, int value) {
        while (true) {
            std::tie(value) = self.Yield(value + 1);
        }
    });
    int value = 0;
    for (auto _ : state) {
        // The result is fed back in, so the value goes 0, 1, 2 and so on, and no round trip can be
        // computed without the one before it.
        value = *coroutine.Run(value);
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_CoroutineRoundTrip);

// Serialized invoker over the synchronous invoker: enqueue, take the turn, run, release.
void BM_SerializedInvokerSync(benchmark::State& state)
{
    auto invoker = CreateSerializedInvoker(GetSyncInvoker());
    int counter = 0;
    for (auto _ : state) {
        // The counter is a plain int captured by reference; this relies on the synchronous invoker
        // running the callback on the calling thread.
        invoker->Invoke([&counter] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerializedInvokerSync);

void BM_PrioritizedInvokerSync(benchmark::State& state)
{
    auto invoker = CreatePrioritizedInvoker(GetSyncInvoker());
    int counter = 0;
    int64_t priority = 0;
    for (auto _ : state) {
        // The increment comes first and the remainder after it, so the priorities run 1, 2, 3, 4,
        // 5, 6, 0 and repeat.
        invoker->Invoke([&counter] { ++counter; }, ++priority % 7);
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PrioritizedInvokerSync);

// Submit plus cancel of a far timer: the producer side of the delayed executor.
void BM_DelayedExecutorSubmitCancel(benchmark::State& state)
{
    for (auto _ : state) {
        // An hour is far longer than the benchmark runs, so the timer doesn't come due. Cancelling
        // it in the same iteration keeps pending timers from piling up and changing the cost of
        // later submits.
        auto cookie = TDelayedExecutor::Submit([](bool) {}, TDuration::Hours(1), GetSyncInvoker());
        TDelayedExecutor::CancelAndClear(cookie);
    }
}
BENCHMARK(BM_DelayedExecutorSubmitCancel);

// Batches of callbacks through one bucket of a fair-share pool of N workers, waiting for
// the whole batch.
void BM_FairSharePoolThroughput(benchmark::State& state)
{
    constexpr int Batch = 1000;
    auto pool = CreateFairShareThreadPool(static_cast<int>(state.range(0)), "FSBench");
    auto invoker = pool->GetInvoker("bench");
    for (auto _ : state) {
        std::atomic<int> left = Batch;
        NThreading::TEvent done;
        for (int index = 0; index < Batch; ++index) {
            invoker->Invoke([&] {
                // The decrement is atomic and yields the new value, so exactly one of the 1,000
                // callbacks sees zero and signals the end of the batch, whichever worker runs it.
                if (--left == 0) {
                    done.NotifyAll();
                }
            });
        }
        done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
    pool->Shutdown();
}
// The work is done on the pool's threads, so wall time is used; the CPU time of the benchmark
// thread would leave most of it out.
BENCHMARK(BM_FairSharePoolThroughput)->Arg(1)->Arg(4)->UseRealTime();

// The same with a plain mutex + condition-variable queue of std::function.
void BM_MutexQueuePoolThroughput(benchmark::State& state)
{
    constexpr int Batch = 1000;
    std::mutex lock;
    std::condition_variable wakeUp;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
    for (int index = 0; index < state.range(0); ++index) {
        threads.emplace_back([&] {
            while (true) {
                std::function<void()> task;
                {
                    std::unique_lock guard(lock);
                    // The predicate is checked under the lock before sleeping and after each
                    // wakeup, so spurious wakeups and tasks queued before the worker began to wait
                    // are both handled.
                    wakeUp.wait(guard, [&] { return stopping || !queue.empty(); });
                    // After the wait, an empty queue means that stopping is set. While tasks
                    // remain the worker goes on, so the queue is drained before the threads leave.
                    if (queue.empty()) {
                        return;
                    }
                    // The task is moved out under the lock but run after it is released; otherwise
                    // the workers would run one at a time and block the producer.
                    task = std::move(queue.front());
                    queue.pop_front();
                }
                task();
            }
        });
    }
    for (auto _ : state) {
        std::atomic<int> left = Batch;
        NThreading::TEvent done;
        for (int index = 0; index < Batch; ++index) {
            {
                std::lock_guard guard(lock);
                queue.push_back([&] {
                    if (--left == 0) {
                        done.NotifyAll();
                    }
                });
            }
            wakeUp.notify_one();
        }
        done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
    {
        std::lock_guard guard(lock);
        // Set under the lock so that a worker can't test the flag, miss the change and then fall
        // asleep after the notification.
        stopping = true;
    }
    wakeUp.notify_all();
    for (auto& thread : threads) {
        // The threads refer to the queue, the lock and the flag on this stack, so they must end
        // before the function returns; destroying a joinable std::thread would also terminate the
        // process.
        thread.join();
    }
}
BENCHMARK(BM_MutexQueuePoolThroughput)->Arg(1)->Arg(4)->UseRealTime();

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();

// The framework's thread pool against a plain mutex + condition-variable pool and the
// core library's thread pool: the latency from enqueue to run on an idle pool, and the
// throughput of many tiny actions from one producer.

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/concurrency/thread_pool.h>

#include <util/thread/pool.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int ThreadCount = 4;
constexpr int BatchSize = 10000;

// The baseline: one deque under a mutex, workers sleeping on a condition variable.
class TMutexCondvarPool
{
public:
    // Threads start in the constructor body, when all members are already initialised, so Run can
    // use the lock, queue and flag at once.
    explicit TMutexCondvarPool(int threadCount)
    {
        for (int index = 0; index < threadCount; ++index) {
            Threads_.emplace_back([this] { Run(); });
        }
    }

    // Workers leave only once the queue is empty, so actions queued before destruction still run
    // before the joins return.
    ~TMutexCondvarPool()
    {
        {
            // The flag changes under the lock so that a worker cannot test it, miss the
            // notification and then go to sleep for good.
            std::lock_guard guard(Lock_);
            Stopping_ = true;
        }
        // Every sleeping worker has to see the flag; waking just one would leave a later join
        // blocked.
        Changed_.notify_all();
        for (auto& thread : Threads_) {
            thread.join();
        }
    }

    void Invoke(std::function<void()> action)
    {
        {
            std::lock_guard guard(Lock_);
            Queue_.push_back(std::move(action));
        }
        // Notified after the lock is released, so the woken worker does not run straight into a
        // held mutex.
        Changed_.notify_one();
    }

private:
    std::mutex Lock_;
    std::condition_variable Changed_;
    std::deque<std::function<void()>> Queue_;
    bool Stopping_ = false;
    std::vector<std::thread> Threads_;

    void Run()
    {
        while (true) {
            std::function<void()> action;
            {
                std::unique_lock guard(Lock_);
                // The predicate covers spurious wakeups and actions pushed while this worker was
                // busy, for which no notification is still pending.
                Changed_.wait(guard, [&] { return Stopping_ || !Queue_.empty(); });
                // The wait ended with the queue empty, so Stopping_ must be set. A non-empty queue
                // is served even during shutdown.
                if (Queue_.empty()) {
                    return;
                }
                action = std::move(Queue_.front());
                Queue_.pop_front();
            }
            // Runs with the lock released, so other workers can take actions meanwhile. Nothing
            // here catches exceptions, so an action that throws ends the process.
            action();
        }
    }
};

// A job of the core library's pool that counts its runs.
class TCountingJob
    : public IObjectInQueue
{
public:
    explicit TCountingJob(std::atomic<int>* counter)
        : Counter_(counter)
    { }

    void Process(void* /*threadResource*/) override
    {
        // The release order pairs with the acquire load in WaitForCount. The job keeps no state
        // per run, so one object can be queued again and again.
        Counter_->fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<int>* const Counter_;
};

// Spins instead of sleeping, so the waiting side adds no wakeup delay of its own to the measured
// time. It keeps one core busy beside the pool's threads.
void WaitForCount(const std::atomic<int>& counter, int expected)
{
    while (counter.load(std::memory_order_acquire) < expected) {
    }
}

////////////////////////////////////////////////////////////////////////////////

void BM_Latency_FrameworkPool(benchmark::State& state)
{
    auto pool = NZR::New<NZR::NConcurrency::TThreadPool>(ThreadCount, "BenchLat");
    auto invoker = pool->GetInvoker();
    std::atomic<int> counter = 0;
    int expected = 0;
    for (auto _ : state) {
        invoker->Invoke(NZR::Bind([&] { counter.fetch_add(1, std::memory_order_release); }));
        // Waiting in each pass leaves at most one action outstanding, so the next one meets a pool
        // with nothing queued. The third pass waits for a count of 3.
        WaitForCount(counter, ++expected);
    }
}
// The action runs on pool threads, so wall time is what counts, not the CPU time of the benchmark
// thread.
BENCHMARK(BM_Latency_FrameworkPool)->UseRealTime();

void BM_Latency_MutexCondvarPool(benchmark::State& state)
{
    TMutexCondvarPool pool(ThreadCount);
    std::atomic<int> counter = 0;
    int expected = 0;
    for (auto _ : state) {
        pool.Invoke([&] { counter.fetch_add(1, std::memory_order_release); });
        WaitForCount(counter, ++expected);
    }
}
BENCHMARK(BM_Latency_MutexCondvarPool)->UseRealTime();

void BM_Latency_CoreLibraryPool(benchmark::State& state)
{
    ::TThreadPool pool;
    pool.Start(ThreadCount);
    std::atomic<int> counter = 0;
    TCountingJob job(&counter);
    int expected = 0;
    for (auto _ : state) {
        pool.SafeAdd(&job);
        WaitForCount(counter, ++expected);
    }
    // Stopped explicitly because job and counter are declared after the pool and would be
    // destroyed before it.
    pool.Stop();
}
BENCHMARK(BM_Latency_CoreLibraryPool)->UseRealTime();

////////////////////////////////////////////////////////////////////////////////

void BM_Throughput_FrameworkPool(benchmark::State& state)
{
    auto pool = NZR::New<NZR::NConcurrency::TThreadPool>(ThreadCount, "BenchThr");
    auto invoker = pool->GetInvoker();
    std::atomic<int> counter = 0;
    int expected = 0;
    // Bound once and reused, so the cost of Bind stays out of the throughput, unlike in the
    // latency row.
    auto action = NZR::Bind([&] { counter.fetch_add(1, std::memory_order_release); });
    for (auto _ : state) {
        for (int index = 0; index < BatchSize; ++index) {
            invoker->Invoke(action);
        }
        expected += BatchSize;
        // The whole batch must finish before the next begins; the third pass waits for 30000. This
        // also bounds the queue to one batch.
        WaitForCount(counter, expected);
    }
    state.SetItemsProcessed(state.iterations() * BatchSize);
}
BENCHMARK(BM_Throughput_FrameworkPool)->UseRealTime();

void BM_Throughput_MutexCondvarPool(benchmark::State& state)
{
    TMutexCondvarPool pool(ThreadCount);
    std::atomic<int> counter = 0;
    int expected = 0;
    for (auto _ : state) {
        for (int index = 0; index < BatchSize; ++index) {
            pool.Invoke([&] { counter.fetch_add(1, std::memory_order_release); });
        }
        expected += BatchSize;
        WaitForCount(counter, expected);
    }
    state.SetItemsProcessed(state.iterations() * BatchSize);
}
BENCHMARK(BM_Throughput_MutexCondvarPool)->UseRealTime();

void BM_Throughput_CoreLibraryPool(benchmark::State& state)
{
    ::TThreadPool pool;
    pool.Start(ThreadCount);
    std::atomic<int> counter = 0;
    // One job object per slot in the batch. The vector never grows afterwards, so the pointers
    // given to the pool stay valid.
    std::vector<TCountingJob> jobs(BatchSize, TCountingJob(&counter));
    int expected = 0;
    for (auto _ : state) {
        for (auto& job : jobs) {
            pool.SafeAdd(&job);
        }
        expected += BatchSize;
        WaitForCount(counter, expected);
    }
    pool.Stop();
    state.SetItemsProcessed(state.iterations() * BatchSize);
}
BENCHMARK(BM_Throughput_CoreLibraryPool)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

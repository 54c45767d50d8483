#include <zr/zr/core/concurrency/fair_share_thread_pool.h>

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/future.h>

#include <library/cpp/zr/cpu_clock/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <time.h>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

std::string GetCurrentThreadName()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Names of this process's threads whose name starts with `prefix` and a colon.
std::multiset<std::string> FindThreads(const std::string& prefix)
{
    std::multiset<std::string> result;
    auto* dir = opendir("/proc/self/task");
    while (auto* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix + ":", 0) == 0) {
            result.insert(name);
        }
    }
    closedir(dir);
    return result;
}

// Microseconds of CPU time the calling thread has used.
int64_t GetThreadCpuTime()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

void WaitForFuture(const TFuture<void>& future)
{
    ASSERT_TRUE(future.Wait(TDuration::Seconds(60)));
    ASSERT_TRUE(future.Get().IsOK());
}

TEST(TFairShareThreadPoolTest, WorkersStartWithPoolAndCountIsClamped)
{
    struct TCase
    {
        const char* Prefix;
        int Requested;
        size_t Expected;
    };
    const TCase cases[] = {
        {"FSNamed", 3, 3},
        {"FSZero", 0, 1},
        {"FSMany", 100, 64},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Prefix);
        auto pool = CreateFairShareThreadPool(testCase.Requested, testCase.Prefix);
        auto threads = FindThreads(testCase.Prefix);
        EXPECT_EQ(testCase.Expected, threads.size());
        EXPECT_EQ(1u, threads.count(std::string(testCase.Prefix) + ":0"));
        EXPECT_EQ(1u, threads.count(std::string(testCase.Prefix) + ":" + std::to_string(testCase.Expected - 1)));
        pool->Shutdown();
    }
}

TEST(TFairShareThreadPoolTest, BucketsAreInvokersByName)
{
    auto pool = CreateFairShareThreadPool(2, "FSBucket");
    auto first = pool->GetInvoker("a");
    EXPECT_EQ(first, pool->GetInvoker("a"));
    auto other = pool->GetInvoker("b");
    EXPECT_NE(first, other);

    EXPECT_EQ(0u, first->GetThreadId());
    EXPECT_TRUE(first->CheckAffinity(first));
    EXPECT_FALSE(first->CheckAffinity(other));

    // Inside a callback the bucket is the current invoker, and it runs on a worker.
    auto promise = NewPromise<void>();
    std::string threadName;
    IInvokerPtr current;
    first->Invoke([&] {
        threadName = GetCurrentThreadName();
        current = GetCurrentInvoker();
        promise.Set();
    });
    WaitForFuture(promise.ToFuture());
    EXPECT_EQ(first, current);
    EXPECT_EQ(0u, threadName.rfind("FSBucket:", 0));
    pool->Shutdown();
}

TEST(TFairShareThreadPoolTest, ReleasedBucketRunsQueuedActionsInOrder)
{
    auto pool = CreateFairShareThreadPool(1, "FSRelease");
    auto blocker = pool->GetInvoker("blocker");
    NThreading::TEvent release;
    blocker->Invoke([&] { release.Wait(TDuration::Seconds(60).ToDeadLine()); });

    std::vector<int> order;
    auto done = NewPromise<void>();
    {
        auto bucket = pool->GetInvoker("released");
        for (int index = 0; index < 3; ++index) {
            bucket->Invoke([&order, index] { order.push_back(index); });
        }
        bucket->Invoke([done] { done.Set(); });
    }
    release.NotifyAll();
    WaitForFuture(done.ToFuture());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    pool->Shutdown();
}

// Every bucket keeps a backlog of busy callbacks of its own length; with one worker the
// time each bucket gets must be about the same however short or many its callbacks are.
// The time is what the pool itself charges: ticks of the processor's counter from a
// callback's start to its end, preemption included. (Counted in the thread's CPU time, the
// shares would follow where preemptions happened to fall on a loaded machine.)
TEST(TFairShareThreadPoolTest, BucketsShareWorkerTimeEvenly)
{
    struct TBucketLoad
    {
        const char* Name;
        TDuration CallbackCost;
    };
    const TBucketLoad loads[] = {
        {"short", TDuration::MicroSeconds(100)},
        {"medium", TDuration::MicroSeconds(300)},
        {"long", TDuration::MilliSeconds(1)},
    };
    // Long against the callbacks: the pool keeps the buckets' charges within one callback
    // of each other, a callback that a loaded machine stretched included.
    constexpr auto Window = TDuration::MilliSeconds(1500);

    auto pool = CreateFairShareThreadPool(1, "FSFair");
    std::atomic<bool> stop = false;
    std::vector<std::atomic<int64_t>> spentTicks(std::size(loads));
    std::vector<std::atomic<int>> pending(std::size(loads));

    // Keeps `pending` of a bucket at 20 callbacks, from the callbacks themselves.
    std::function<void(size_t)> submit;
    std::vector<IInvokerPtr> invokers;
    for (const auto& load : loads) {
        invokers.push_back(pool->GetInvoker(load.Name));
    }
    submit = [&](size_t bucket) {
        ++pending[bucket];
        invokers[bucket]->Invoke([&, bucket] {
            if (stop) {
                --pending[bucket];
                return;
            }
            // Burn the callback's cost in the thread's CPU time; count it as the pool does.
            auto startTicks = GetCpuInstant();
            auto start = GetThreadCpuTime();
            auto cost = static_cast<int64_t>(loads[bucket].CallbackCost.MicroSeconds());
            while (GetThreadCpuTime() - start < cost) {
            }
            spentTicks[bucket] += GetCpuInstant() - startTicks;
            --pending[bucket];
            submit(bucket);
        });
    };
    for (size_t bucket = 0; bucket < std::size(loads); ++bucket) {
        for (int index = 0; index < 20; ++index) {
            submit(bucket);
        }
    }

    std::this_thread::sleep_for(std::chrono::microseconds(Window.MicroSeconds()));
    stop = true;
    std::vector<int64_t> spent;
    for (auto& value : spentTicks) {
        spent.push_back(CpuDurationToDuration(value.load()).MicroSeconds());
    }
    // Let the backlog drain (every callback returns at once now) before the pool goes.
    auto deadline = TInstant::Now() + TDuration::Seconds(30);
    for (size_t bucket = 0; bucket < std::size(loads); ++bucket) {
        while (pending[bucket].load() > 0 && TInstant::Now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    pool->Shutdown();

    auto [minIt, maxIt] = std::minmax_element(spent.begin(), spent.end());
    ASSERT_GT(*minIt, 0);
    // Generous: the machine may be loaded; without fair sharing the long bucket's share
    // would be ten times the short one's.
    EXPECT_LT(static_cast<double>(*maxIt) / *minIt, 3.0)
        << "short=" << spent[0] << "us medium=" << spent[1] << "us long=" << spent[2] << "us";
}

TEST(TFairShareThreadPoolTest, ShutdownWithQueuedWorkDropsIt)
{
    auto pool = CreateFairShareThreadPool(1, "FSShutdown");
    NThreading::TEvent release;
    NThreading::TEvent blocked;
    pool->GetInvoker("blocker")->Invoke([&] {
        blocked.NotifyAll();
        release.Wait(TDuration::Seconds(60).ToDeadLine());
    });
    ASSERT_TRUE(blocked.Wait(TDuration::Seconds(60).ToDeadLine()));

    std::atomic<int> ran = 0;
    auto token = std::make_shared<int>(0);
    std::vector<IInvokerPtr> buckets{pool->GetInvoker("x"), pool->GetInvoker("y")};
    for (int index = 0; index < 100; ++index) {
        buckets[index % 2]->Invoke([&ran, token] { ++ran; });
    }

    // The queued work is dropped at once; the busy worker is stopped by the finalizer
    // when its callback returns. Work invoked afterwards is accepted and runs only if a
    // worker takes it before it stops; either way it is run or destroyed once.
    pool->Shutdown();
    pool->Shutdown();
    EXPECT_EQ(1, token.use_count());
    auto lateToken = std::make_shared<int>(0);
    std::atomic<int> lateRuns = 0;
    buckets[0]->Invoke([&lateRuns, lateToken] { ++lateRuns; });
    release.NotifyAll();

    auto deadline = TInstant::Now() + TDuration::Seconds(30);
    while (!FindThreads("FSShutdown").empty() && TInstant::Now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(FindThreads("FSShutdown").empty());
    buckets.clear();
    pool.Reset();
    while (lateToken.use_count() > 1 && TInstant::Now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1, lateToken.use_count());
    EXPECT_LE(lateRuns.load(), 1);
    EXPECT_EQ(0, ran.load());
}

TEST(TFairShareThreadPoolTest, DroppingPoolShutsItDown)
{
    auto invoker = [] {
        auto pool = CreateFairShareThreadPool(2, "FSDrop");
        return pool->GetInvoker("orphan");
    }();
    auto deadline = TInstant::Now() + TDuration::Seconds(30);
    while (!FindThreads("FSDrop").empty() && TInstant::Now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(FindThreads("FSDrop").empty());
    // The bucket outlives its pool; its callbacks are destroyed unrun, at once or when
    // the queue goes.
    auto token = std::make_shared<int>(0);
    invoker->Invoke([token] { ADD_FAILURE() << "ran after shutdown"; });
    invoker.Reset();
    // Released with the queue, once the stopped workers have let go of it.
    deadline = TInstant::Now() + TDuration::Seconds(30);
    while (token.use_count() > 1 && TInstant::Now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1, token.use_count());
}

TEST(TFairShareThreadPoolTest, ShrinkAndGrow)
{
    auto pool = CreateFairShareThreadPool(4, "FSResize");
    EXPECT_EQ(4u, FindThreads("FSResize").size());
    pool->Configure(2);
    auto deadline = TInstant::Now() + TDuration::Seconds(30);
    while (FindThreads("FSResize").size() > 2 && TInstant::Now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ((std::multiset<std::string>{"FSResize:0", "FSResize:1"}), FindThreads("FSResize"));
    pool->Configure(4);
    EXPECT_EQ(4u, FindThreads("FSResize").size());

    // All workers still serve the buckets.
    std::vector<TFuture<void>> futures;
    for (int index = 0; index < 50; ++index) {
        auto promise = NewPromise<void>();
        pool->GetInvoker(index % 2 ? "odd" : "even")->Invoke([promise] { promise.Set(); });
        futures.push_back(promise.ToFuture());
    }
    for (const auto& future : futures) {
        WaitForFuture(future);
    }
    pool->Shutdown();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

/*
 * Checks real pools from the outside: thread names read from /proc/self/task show which pool
 * threads exist, and atomic counters show which actions ran. Several tests hold pool threads at a
 * TGate to pin down a state, such as every thread busy with a queue behind them, then resize or
 * drop the pool and poll with WaitFor until the effect shows. Each test uses its own name prefix,
 * so a pool still being finalized by an earlier test is not counted. Actions capture test locals
 * by reference, so those locals must outlive the actions.
 */
#include <zr/zr/core/concurrency/thread_pool.h>

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/misc/shutdown.h>

#include <util/system/testing/thread_state.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

// The names of this process's threads that start with the prefix, sorted.
std::vector<std::string> ListThreadNames(const std::string& prefix)
{
    std::vector<std::string> result;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) {
        return result;
    }
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread may exit between readdir and this open. The read then leaves the name empty,
        // which matches no non-empty prefix, so the entry is skipped. Linux keeps only 15
        // characters of a thread name, so test prefixes must leave room for ":<index>".
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) {
            result.push_back(name);
        }
    }
    ::closedir(dir);
    // Directory order is unspecified; sorting lets tests compare with a literal list. The order is
    // that of strings, so ":10" would come before ":2".
    std::sort(result.begin(), result.end());
    return result;
}

// Polls for something that takes milliseconds; the limit is for a broken test only.
template <class TCondition>
bool WaitFor(TCondition condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        // Checked only after the condition has failed, so a condition that already holds succeeds
        // without sleeping.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string CurrentThreadName()
{
    // pthread_getname_np needs room for 16 bytes including the terminator; the zero fill yields an
    // empty name should the call fail.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// A gate the test opens once; actions wait at it.
class TGate
{
public:
    // Counts the arrival under the lock before blocking, so WaitForWaiters cannot miss it. Both
    // kinds of waiter share one condition variable, hence notify_all. Once the gate is open, later
    // callers pass straight through.
    void Wait()
    {
        std::unique_lock guard(Lock_);
        ++Waiting_;
        Changed_.notify_all();
        Changed_.wait(guard, [&] { return Open_; });
    }

    bool WaitForWaiters(int count)
    {
        std::unique_lock guard(Lock_);
        return Changed_.wait_for(guard, std::chrono::seconds(60), [&] { return Waiting_ >= count; });
    }

    void Open()
    {
        std::lock_guard guard(Lock_);
        Open_ = true;
        Changed_.notify_all();
    }

private:
    std::mutex Lock_;
    std::condition_variable Changed_;
    // Counts arrivals and is not lowered when a waiter leaves.
    int Waiting_ = 0;
    bool Open_ = false;
};

TEST(TThreadPoolTest, ActionsRunOnNamedPoolThreads)
{
    auto pool = New<TThreadPool>(3, "TPRun");
    EXPECT_TRUE(WaitFor([] { return ListThreadNames("TPRun:").size() == 3; }));
    EXPECT_EQ(ListThreadNames("TPRun:"), (std::vector<std::string>{"TPRun:0", "TPRun:1", "TPRun:2"}));

    std::mutex lock;
    std::set<std::string> names;
    std::atomic<int> done = 0;
    const int count = 1000;
    for (int index = 0; index < count; ++index) {
        pool->GetInvoker()->Invoke(Bind([&] {
            {
                std::lock_guard guard(lock);
                names.insert(CurrentThreadName());
            }
            ++done;
        }));
    }
    // Each action inserts its name before raising the counter, so at 1000 the set is complete.
    ASSERT_TRUE(WaitFor([&] { return done.load() == count; }));
    std::lock_guard guard(lock);
    // Checks only that no foreign thread ran an action; one fast thread may have taken them all,
    // so seeing all three names is not required.
    for (const auto& name : names) {
        EXPECT_EQ(name.rfind("TPRun:", 0), 0u) << name;
    }
}

TEST(TThreadPoolTest, AllThreadsTakeWorkFromTheOneQueue)
{
    auto pool = New<TThreadPool>(4, "TPAll");
    TGate gate;
    std::atomic<int> done = 0;
    // Four actions that block: each must be on a different thread.
    for (int index = 0; index < 4; ++index) {
        pool->GetInvoker()->Invoke(Bind([&] {
            gate.Wait();
            ++done;
        }));
    }
    // Succeeds only if four threads are inside an action together. A failure does not end the test
    // here, because the gate must still open to release the actions that refer to it.
    EXPECT_TRUE(gate.WaitForWaiters(4));
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return done.load() == 4; }));
}

TEST(TThreadPoolTest, ThreadCountIsClamped)
{
    struct TCase
    {
        int Requested;
        int Expected;
    };
    const TCase cases[] = {
        {0, 1},
        {-5, 1},
        {1, 1},
        {64, 64},
        {65, 64},
        {1000, 64},
    };
    for (const auto& testCase : cases) {
        // Not started: configuring only records the count, and no thread is created.
        auto pool = New<TThreadPool>(testCase.Requested, "TPClamp", /*startThreads*/ false);
        EXPECT_EQ(pool->GetThreadCount(), testCase.Expected) << testCase.Requested;
        // The constructor and Configure take the count by separate paths, so both are checked with
        // the same request.
        pool->Configure(testCase.Requested);
        EXPECT_EQ(pool->GetThreadCount(), testCase.Expected) << testCase.Requested;
    }
    EXPECT_TRUE(ListThreadNames("TPClamp").empty());
}

TEST(TThreadPoolTest, LazyStartOnFirstInvoker)
{
    auto pool = New<TThreadPool>(2, "TPLazy", /*startThreads*/ false);
    // Overrides the constructor's count before the start; the names 0 to 2 expected below show
    // that the start uses the latest count.
    pool->Configure(3);
    // Gives a wrongly started thread time to appear. Too short a sleep could only miss an error,
    // not report a false one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ListThreadNames("TPLazy").empty());

    // Several threads ask at once: the threads are started once.
    std::atomic<int> done = 0;
    std::vector<std::thread> callers;
    for (int index = 0; index < 4; ++index) {
        callers.emplace_back([&] {
            pool->GetInvoker()->Invoke(Bind([&] { ++done; }));
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(WaitFor([&] { return done.load() == 4; }));
    // A second start would show as repeated names or as indices above 2.
    EXPECT_EQ(ListThreadNames("TPLazy"), (std::vector<std::string>{"TPLazy:0", "TPLazy:1", "TPLazy:2"}));
}

TEST(TThreadPoolTest, ResizeKeepsQueuedActions)
{
    auto pool = New<TThreadPool>(8, "TPSize");
    ASSERT_TRUE(WaitFor([] { return ListThreadNames("TPSize:").size() == 8; }));

    TGate gate;
    std::atomic<int> done = 0;
    const int count = 200;
    for (int index = 0; index < count; ++index) {
        pool->GetInvoker()->Invoke(Bind([&] {
            gate.Wait();
            ++done;
        }));
    }
    // Now 8 actions occupy the threads and the other 192 are queued.
    ASSERT_TRUE(gate.WaitForWaiters(8));

    // Shrinking waits for the removed threads' running actions: open the gate once this
    // thread waits for them.
    auto configuring = ::NTesting::CurrentThreadId();
    // Configure(2) blocks its caller until six threads finish actions that are held at the gate,
    // so another thread has to open it. Opening it beforehand would not exercise that wait.
    std::thread opener([&] {
        EXPECT_TRUE(::NTesting::WaitUntilBlocked(configuring));
        gate.Open();
    });
    pool->Configure(2);
    opener.join();
    EXPECT_EQ(pool->GetThreadCount(), 2);
    // The total falls short of 200 if a removed thread takes queued actions away with it.
    EXPECT_TRUE(WaitFor([&] { return done.load() == count; }));
    EXPECT_TRUE(WaitFor([] { return ListThreadNames("TPSize:").size() == 2; }));
    EXPECT_EQ(ListThreadNames("TPSize:"), (std::vector<std::string>{"TPSize:0", "TPSize:1"}));

    // Growing reuses the freed indices.
    pool->Configure(4);
    EXPECT_TRUE(WaitFor([] { return ListThreadNames("TPSize:").size() == 4; }));
    EXPECT_EQ(ListThreadNames("TPSize:"), (std::vector<std::string>{"TPSize:0", "TPSize:1", "TPSize:2", "TPSize:3"}));
    std::atomic<int> after = 0;
    for (int index = 0; index < 100; ++index) {
        pool->GetInvoker()->Invoke(Bind([&] { ++after; }));
    }
    EXPECT_TRUE(WaitFor([&] { return after.load() == 100; }));
}

TEST(TThreadPoolTest, QueuedActionsAreDroppedAtShutdown)
{
    auto pool = New<TThreadPool>(1, "TPDrop");
    // Taken now because it is used again after the pool has been dropped.
    auto invoker = pool->GetInvoker();

    TGate gate;
    std::atomic<int> ran = 0;
    std::atomic<int> destroyed = 0;
    struct TDestroyCounter
    {
        std::atomic<int>* Counter;
        explicit TDestroyCounter(std::atomic<int>* counter)
            : Counter(counter)
        { }
        ~TDestroyCounter() { ++*Counter; }
    };

    // Occupies the only thread, so the ten actions that follow stay queued.
    invoker->Invoke(Bind([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.WaitForWaiters(1));
    for (int index = 0; index < 10; ++index) {
        // After each iteration only the action owns the counter object, so its destructor marks
        // the end of that action, whether it ran or not.
        auto counter = std::make_shared<TDestroyCounter>(&destroyed);
        invoker->Invoke(Bind([&, counter] { ++ran; }));
    }
    EXPECT_EQ(destroyed.load(), 0);

    // Dropping the pool returns at once although an action is still running; the thread
    // may finish that action before the finalizer stops it, but takes no other.
    pool.Reset();
    gate.Open();

    // The finalizer stops the thread and then destroys the queued actions unrun.
    EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 10; }));
    // Actions that ran would also be destroyed and counted, so the count of 10 alone does not
    // prove they were dropped.
    EXPECT_EQ(ran.load(), 0);

    // Invoked after the shutdown: dropped, that is destroyed unrun.
    {
        auto counter = std::make_shared<TDestroyCounter>(&destroyed);
        invoker->Invoke(Bind([&, counter] { ++ran; }));
    }
    EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 11; }));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(WaitFor([] { return ListThreadNames("TPDrop").empty(); }));
}

TEST(TThreadPoolTest, DroppingTheLastHandleOnAPoolThread)
{
    auto pool = New<TThreadPool>(2, "TPSelf");
    std::atomic<bool> returned = false;
    auto* rawPool = pool.Get();
    // Fetched first, since the capture below moves the pool handle out and leaves it null here.
    auto invoker = pool->GetInvoker();
    invoker->Invoke(Bind([&, pool = std::move(pool)]() mutable {
        // Drops the last reference on one of the pool's own threads. If this waited for the pool's
        // threads, it would wait for itself and the flag would stay unset.
        pool.Reset();
        returned = true;
    }));
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    (void)rawPool;
    EXPECT_TRUE(WaitFor([] { return ListThreadNames("TPSelf").empty(); }));
}

using TThreadPoolDeathTest = ::testing::Test;

// The child's exit code names the failed step: 2 the action did not run, 3 threads remained, 5 the
// late action was not destroyed, 4 the late action ran. _exit skips exit handlers, leaving the
// explicit shutdown as the one under test.
TEST_F(TThreadPoolDeathTest, ProcessShutdownStopsThePool)
{
    // In a fresh child process (re-executed, not forked, so that the process-wide
    // threads it needs are its own): the shutdown runs once per process.
    EXPECT_EXIT(
        {
            auto pool = New<TThreadPool>(2, "TPProc");
            auto invoker = pool->GetInvoker();
            std::atomic<int> ran = 0;
            invoker->Invoke(Bind([&] { ++ran; }));
            if (!WaitFor([&] { return ran.load() == 1; })) {
                _exit(2);
            }
            NZR::Shutdown();
            // The threads are stopped and joined by the time the shutdown returns.
            if (!ListThreadNames("TPProc").empty()) {
                _exit(3);
            }
            // Dropped: destroyed unrun.
            auto token = std::make_shared<int>(0);
            invoker->Invoke(Bind([&, token] { ++ran; }));
            if (!WaitFor([&] { return token.use_count() == 1; })) {
                _exit(5);
            }
            _exit(ran.load() == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0),
        "");
}

TEST(TThreadPoolStressTest, ManyProducers)
{
    auto pool = New<TThreadPool>(4, "TPStress");
    auto invoker = pool->GetInvoker();
    std::atomic<int64_t> sum = 0;
    std::atomic<int> done = 0;
    const int producers = 4;
    const int perProducer = 5000;
    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&] {
            for (int index = 1; index <= perProducer; ++index) {
                // The index is captured by value because the loop changes it while actions are
                // still queued.
                invoker->Invoke(Bind([&, index] {
                    sum += index;
                    ++done;
                }));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(WaitFor([&] { return done.load() == producers * perProducer; }));
    // Here 4 * 5000 * 5001 / 2 = 50,010,000. The sum also catches one action lost and another run
    // twice, which the count alone would miss.
    EXPECT_EQ(sum.load(), int64_t(producers) * perProducer * (perProducer + 1) / 2);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

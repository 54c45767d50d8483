#include <zr/zr/core/concurrency/periodic_executor.h>

#include <zr/zr/core/concurrency/context_switch.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>
#include <zr/zr/core/concurrency/thread_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TClock = std::chrono::steady_clock;

template <class TCondition>
bool WaitFor(TCondition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto deadline = TClock::now() + timeout;
    while (!condition()) {
        if (TClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Records the start and end of every run.
struct TRunLog
{
    std::mutex Lock;
    std::vector<std::pair<TClock::time_point, TClock::time_point>> Runs;
    std::atomic<int> Count = 0;

    TCallback<void()> MakeCallback(int runMilliseconds = 0)
    {
        return Bind([this, runMilliseconds] {
            auto start = TClock::now();
            if (runMilliseconds) {
                Sleep(runMilliseconds);
            }
            std::lock_guard guard(Lock);
            Runs.emplace_back(start, TClock::now());
            ++Count;
        });
    }
};

class TPeriodicExecutorTest
    : public ::testing::Test
{
protected:
    TThreadPoolPtr Pool_ = New<TThreadPool>(2, "TPExec");

    IInvokerPtr GetInvoker()
    {
        return Pool_->GetInvoker();
    }
};

TEST_F(TPeriodicExecutorTest, NoPeriodRunsOnlyOnRequest)
{
    TRunLog log;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), log.MakeCallback());

    executor->ScheduleOutOfBand();
    Sleep(30);
    EXPECT_EQ(log.Count.load(), 0);

    executor->Start();
    executor->Start();
    Sleep(30);
    EXPECT_EQ(log.Count.load(), 0);

    for (int expected = 1; expected <= 3; ++expected) {
        executor->ScheduleOutOfBand();
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() == expected; }));
    }
    Sleep(30);
    EXPECT_EQ(log.Count.load(), 3);
}

TEST_F(TPeriodicExecutorTest, FixedDelayBetweenRuns)
{
    TRunLog log;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), log.MakeCallback(/*runMilliseconds*/ 50), TDuration::MilliSeconds(400));
    auto started = TClock::now();
    executor->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count.load() >= 3; }));
    executor.Reset();

    std::lock_guard guard(log.Lock);
    // The first run begins without delay, well before one period has passed.
    EXPECT_LT(log.Runs[0].first - started, std::chrono::milliseconds(300));
    for (size_t index = 1; index < 3; ++index) {
        // Counted from the end of the previous run, however long it took.
        auto pause = log.Runs[index].first - log.Runs[index - 1].second;
        EXPECT_GE(pause, std::chrono::milliseconds(399)) << index;
        EXPECT_LT(pause, std::chrono::milliseconds(2000)) << index;
    }
}

TEST_F(TPeriodicExecutorTest, OutOfBandRequestsDuringARunMakeOneMoreRun)
{
    std::atomic<bool> release = false;
    std::atomic<int> runs = 0;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), Bind([&] {
        if (++runs == 1) {
            while (!release.load()) {
                Sleep(1);
            }
        }
    }));
    executor->Start();
    executor->ScheduleOutOfBand();
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    for (int index = 0; index < 3; ++index) {
        executor->ScheduleOutOfBand();
    }
    release = true;
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
    Sleep(50);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(TPeriodicExecutorTest, SetPeriod)
{
    {
        // Before Start: only stored, then used by Start.
        TRunLog log;
        auto executor = New<TPeriodicExecutor>(GetInvoker(), log.MakeCallback());
        executor->SetPeriod(TDuration::MilliSeconds(10));
        Sleep(30);
        EXPECT_EQ(log.Count.load(), 0);
        executor->Start();
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() >= 3; }));
    }
    {
        // A shorter period while idle re-arms the timer at once (zero splay).
        TRunLog log;
        auto executor = New<TPeriodicExecutor>(GetInvoker(), log.MakeCallback(), TDuration::Seconds(100));
        executor->Start();
        ASSERT_TRUE(WaitFor([&] { return log.Count.load() == 1; }));
        Sleep(20);
        EXPECT_EQ(log.Count.load(), 1);
        executor->SetPeriod(TDuration::MilliSeconds(10));
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() >= 3; }, std::chrono::seconds(2)));
        // A longer one keeps the pending timer; from then on runs are rare.
        executor->SetPeriod(TDuration::Seconds(100));
        Sleep(150);
        int count = log.Count.load();
        Sleep(100);
        EXPECT_EQ(log.Count.load(), count);
    }
    {
        // No period: one more run at the pending timer, then none; requests still run.
        TRunLog log;
        // Serialized, so that a callback queued behind the first run starts only once that
        // run's cleanup has armed the timer.
        auto invoker = CreateSerializedInvoker(GetInvoker());
        auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback(), TDuration::MilliSeconds(300));
        executor->Start();
        ASSERT_TRUE(WaitFor([&] { return log.Count.load() == 1; }));
        // Let the run's cleanup arm the timer first.
        auto cleanedUp = NewPromise<void>();
        invoker->Invoke(Bind([cleanedUp]() mutable { cleanedUp.Set(); }));
        ASSERT_TRUE(cleanedUp.ToFuture().Get().IsOK());
        executor->SetPeriod(std::nullopt);
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() == 2; }));
        Sleep(400);
        EXPECT_EQ(log.Count.load(), 2);
        executor->ScheduleOutOfBand();
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() == 3; }));
    }
}

TEST_F(TPeriodicExecutorTest, SplayDelaysTheFirstRun)
{
    TRunLog log;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), log.MakeCallback(), TPeriodicExecutorOptions{
                                                                                 .Period = TDuration::Seconds(100),
                                                                                 .Splay = TDuration::MilliSeconds(100),
                                                                             });
    auto started = TClock::now();
    executor->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count.load() == 1; }));
    std::lock_guard guard(log.Lock);
    EXPECT_LT(log.Runs[0].first - started, std::chrono::milliseconds(400));
}

TEST_F(TPeriodicExecutorTest, FailingCallbackKeepsTheScheduleRunning)
{
    std::atomic<int> runs = 0;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), Bind([&] {
        if (++runs % 2 == 1) {
            throw std::runtime_error("failure");
        }
    }),
        TDuration::MilliSeconds(5));
    executor->Start();
    EXPECT_TRUE(WaitFor([&] { return runs.load() >= 5; }));

    // Out-of-band runs go on as well.
    executor->SetPeriod(std::nullopt);
    Sleep(30);
    int count = runs.load();
    executor->ScheduleOutOfBand();
    EXPECT_TRUE(WaitFor([&] { return runs.load() == count + 1; }));
    executor->ScheduleOutOfBand();
    EXPECT_TRUE(WaitFor([&] { return runs.load() == count + 2; }));
}

TEST_F(TPeriodicExecutorTest, CanceledRunStillCleansUp)
{
    std::atomic<int> runs = 0;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), Bind([&] {
        if (++runs == 1) {
            throw TFiberCanceledException();
        }
    }),
        TDuration::MilliSeconds(5));
    executor->Start();
    EXPECT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
}

TEST_F(TPeriodicExecutorTest, DestroyedExecutorRunsNothing)
{
    TRunLog log;
    auto executor = New<TPeriodicExecutor>(GetInvoker(), log.MakeCallback(), TDuration::MilliSeconds(30));
    executor->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count.load() == 1; }));
    executor.Reset();
    Sleep(120);
    EXPECT_EQ(log.Count.load(), 1);
}

// Drops everything it is given, counting the attempts.
class TDroppingInvoker
    : public IInvoker
{
public:
    std::atomic<int> Attempts = 0;

    void Invoke(TCallback<void()> /*callback*/) override
    {
        ++Attempts;
    }

    TThreadId GetThreadId() const override
    {
        return 0;
    }

    bool CheckAffinity(const IInvokerPtr& /*invoker*/) const override
    {
        return false;
    }
};

TEST_F(TPeriodicExecutorTest, DroppedRunsReArmTheTimer)
{
    auto invoker = New<TDroppingInvoker>();
    TRunLog log;
    auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback(), TDuration::MilliSeconds(5));
    executor->Start();
    EXPECT_TRUE(WaitFor([&] { return invoker->Attempts.load() >= 4; }));
    EXPECT_EQ(log.Count.load(), 0);

    // A pool that has shut down drops runs the same way.
    auto pool = New<TThreadPool>(1, "TPExecDead");
    auto poolInvoker = pool->GetInvoker();
    pool.Reset();
    Sleep(10);
    auto second = New<TPeriodicExecutor>(poolInvoker, log.MakeCallback(), TDuration::MilliSeconds(5));
    second->Start();
    Sleep(60);
    EXPECT_EQ(log.Count.load(), 0);
}

TEST(TPeriodicExecutorDelayTest, Jitter)
{
    struct TCase
    {
        TDuration Period;
        double Jitter;
    };
    const TCase cases[] = {
        {TDuration::Seconds(10), 0.0},
        {TDuration::Seconds(10), 0.2},
        {TDuration::MilliSeconds(1), 1.0},
        {TDuration::Zero(), 0.5},
    };
    for (const auto& testCase : cases) {
        int exact = 0;
        const int draws = 2000;
        auto max = testCase.Period + testCase.Period * testCase.Jitter / 2.0;
        for (int index = 0; index < draws; ++index) {
            auto delay = NDetail::GetPeriodicExecutorDelay(testCase.Period, testCase.Jitter);
            EXPECT_GE(delay, testCase.Period);
            EXPECT_LE(delay, max);
            exact += delay == testCase.Period;
        }
        if (testCase.Jitter == 0.0 || testCase.Period == TDuration::Zero()) {
            EXPECT_EQ(exact, draws);
        } else {
            // About half of the draws give exactly the period.
            EXPECT_GT(exact, draws * 4 / 10);
            EXPECT_LT(exact, draws * 6 / 10);
        }
    }
}

using TPeriodicExecutorDeathTest = ::testing::Test;

TEST_F(TPeriodicExecutorDeathTest, NullArguments)
{
    EXPECT_EXIT(New<TPeriodicExecutor>(nullptr, Bind([] {})), ::testing::KilledBySignal(SIGILL), "ZR_VERIFY\\(Invoker_\\)");
    EXPECT_EXIT(New<TPeriodicExecutor>(GetSyncInvoker(), TCallback<void()>()), ::testing::KilledBySignal(SIGILL), "ZR_VERIFY\\(Callback_\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

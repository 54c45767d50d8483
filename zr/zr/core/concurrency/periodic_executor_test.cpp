#include <zr/zr/core/concurrency/periodic_executor.h>

#include <zr/zr/core/concurrency/context_switch.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>
#include <zr/zr/core/concurrency/thread_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TClock = std::chrono::steady_clock;

// Polls for something that takes milliseconds; the limit is for a broken test only.
template <class TCondition>
bool WaitFor(TCondition condition, std::chrono::milliseconds timeout = std::chrono::seconds(60))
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

// Runs the action on the invoker and waits for it. On a serialized invoker it runs in
// between two runs of an executor there, after the cleanup of the one before.
bool RunOn(const IInvokerPtr& invoker, std::function<void()> action)
{
    auto done = NewPromise<void>();
    invoker->Invoke(Bind([done, action = std::move(action)]() mutable {
        action();
        done.Set();
    }));
    return done.ToFuture().Wait(TDuration::Seconds(60));
}

// Records the start and end of every run.
struct TRunLog
{
    std::mutex Lock;
    std::vector<std::pair<TClock::time_point, TClock::time_point>> Runs;
    std::atomic<int> Count = 0;

    // `onRun` is called at the end of every run, with its index.
    TCallback<void()> MakeCallback(int runMilliseconds = 0, std::function<void(int)> onRun = {})
    {
        return Bind([this, runMilliseconds, onRun] {
            auto start = TClock::now();
            if (runMilliseconds) {
                Sleep(runMilliseconds);
            }
            int index = 0;
            {
                std::lock_guard guard(Lock);
                Runs.emplace_back(start, TClock::now());
                index = static_cast<int>(Runs.size()) - 1;
            }
            if (onRun) {
                onRun(index);
            }
            // Last: a test may let the log go once it sees the count.
            ++Count;
        });
    }
};

// Runs counted by timers that fire on the delayed executor's poller, as the executor's own
// timers do, and in deadline order with them. Submitted with a serialized invoker, such a
// timer's callback also queues behind the run that an earlier executor timer queued there:
// it sees that run done.
class TReferenceTimers
{
public:
    TReferenceTimers(IInvokerPtr invoker, const TRunLog* log)
        : Invoker_(std::move(invoker))
        , Log_(log)
    { }

    void Submit(TDuration delay)
    {
        TDelayedExecutor::Submit(
            Bind([this](bool /*aborted*/) {
                std::lock_guard guard(Lock_);
                Seen_.push_back(Log_->Count.load());
            }),
            delay,
            Invoker_);
    }

    // The runs counted by each timer, in the order they fired, once `count` have fired.
    std::vector<int> Wait(size_t count)
    {
        WaitFor([&] {
            std::lock_guard guard(Lock_);
            return Seen_.size() >= count;
        });
        std::lock_guard guard(Lock_);
        return Seen_;
    }

private:
    const IInvokerPtr Invoker_;
    const TRunLog* const Log_;
    std::mutex Lock_;
    std::vector<int> Seen_;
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
    constexpr auto Period = TDuration::MilliSeconds(400);
    TRunLog log;
    // Serialized: what a run posts there runs after the run's cleanup has armed the timer.
    auto invoker = CreateSerializedInvoker(GetInvoker());
    TReferenceTimers references(invoker, &log);
    auto executor = New<TPeriodicExecutor>(
        invoker,
        log.MakeCallback(/*runMilliseconds*/ 50, [&](int index) {
            if (index < 2) {
                invoker->Invoke(Bind([&] { references.Submit(Period * 2); }));
            }
        }),
        Period);
    executor->Start();
    // The first run begins without delay: before a timer of half a period started after it.
    references.Submit(Period / 2);
    auto seen = references.Wait(3);
    ASSERT_TRUE(WaitFor([&] { return log.Count.load() >= 3; }));
    // Dropped in between two runs, so that none is under way when the log goes.
    ASSERT_TRUE(RunOn(invoker, [&] { executor.Reset(); }));

    ASSERT_EQ(3u, seen.size());
    EXPECT_GE(seen[0], 1);
    // Each next run comes before a timer of two periods started after the previous run's
    // cleanup: the pause is not two periods or more.
    EXPECT_GE(seen[1], 2);
    EXPECT_GE(seen[2], 3);
    std::lock_guard guard(log.Lock);
    for (size_t index = 1; index < 3; ++index) {
        // Counted from the end of the previous run, however long it took.
        auto pause = log.Runs[index].first - log.Runs[index - 1].second;
        EXPECT_GE(pause, std::chrono::milliseconds(399)) << index;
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
        auto invoker = CreateSerializedInvoker(GetInvoker());
        auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback());
        executor->SetPeriod(TDuration::MilliSeconds(10));
        Sleep(30);
        EXPECT_EQ(log.Count.load(), 0);
        executor->Start();
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() >= 3; }));
        // Dropped in between two runs, so that none is under way when the log goes.
        EXPECT_TRUE(RunOn(invoker, [&] { executor.Reset(); }));
    }
    {
        // A shorter period while idle re-arms the timer at once (zero splay).
        // Set in between two runs (on the serialized invoker), when no run is under way.
        TRunLog log;
        auto invoker = CreateSerializedInvoker(GetInvoker());
        auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback(), TDuration::Seconds(100));
        executor->Start();
        ASSERT_TRUE(WaitFor([&] { return log.Count.load() == 1; }));
        Sleep(20);
        EXPECT_EQ(log.Count.load(), 1);
        ASSERT_TRUE(RunOn(invoker, [&] { executor->SetPeriod(TDuration::MilliSeconds(10)); }));
        // Without the re-arming the next run would come a hundred seconds later.
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() >= 3; }));
        // A longer one keeps the pending timer: one more run, then none for a hundred seconds.
        int count = 0;
        ASSERT_TRUE(RunOn(invoker, [&] {
            executor->SetPeriod(TDuration::Seconds(100));
            count = log.Count.load();
        }));
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() == count + 1; }));
        Sleep(100);
        EXPECT_EQ(log.Count.load(), count + 1);
    }
    {
        // No period: one more run at the pending timer, then none; requests still run.
        TRunLog log;
        // Serialized, so that the period is dropped in between two runs, after the cleanup
        // of the one before has armed the timer: whichever run comes next is that timer's.
        auto invoker = CreateSerializedInvoker(GetInvoker());
        auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback(), TDuration::MilliSeconds(300));
        executor->Start();
        ASSERT_TRUE(WaitFor([&] { return log.Count.load() >= 1; }));
        int count = 0;
        ASSERT_TRUE(RunOn(invoker, [&] {
            executor->SetPeriod(std::nullopt);
            count = log.Count.load();
        }));
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() == count + 1; }));
        Sleep(400);
        EXPECT_EQ(log.Count.load(), count + 1);
        executor->ScheduleOutOfBand();
        EXPECT_TRUE(WaitFor([&] { return log.Count.load() == count + 2; }));
    }
}

TEST_F(TPeriodicExecutorTest, SplayDelaysTheFirstRun)
{
    TRunLog log;
    auto invoker = CreateSerializedInvoker(GetInvoker());
    auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback(), TPeriodicExecutorOptions{
                                                                            .Period = TDuration::Seconds(100),
                                                                            .Splay = TDuration::MilliSeconds(100),
                                                                        });
    TReferenceTimers references(invoker, &log);
    executor->Start();
    // The first run comes within the splay, not after a period: before a timer of twice
    // the splay started after it.
    references.Submit(TDuration::MilliSeconds(200));
    EXPECT_EQ(references.Wait(1), (std::vector<int>{1}));
}

TEST_F(TPeriodicExecutorTest, FailingCallbackKeepsTheScheduleRunning)
{
    std::atomic<int> runs = 0;
    auto invoker = CreateSerializedInvoker(GetInvoker());
    auto executor = New<TPeriodicExecutor>(invoker, Bind([&] {
        if (++runs % 2 == 1) {
            throw std::runtime_error("failure");
        }
    }),
        TDuration::MilliSeconds(5));
    executor->Start();
    EXPECT_TRUE(WaitFor([&] { return runs.load() >= 5; }));

    // Out-of-band runs go on as well. The period is dropped in between two runs: the
    // pending timer makes one more, then only requests do.
    int count = 0;
    ASSERT_TRUE(RunOn(invoker, [&] {
        executor->SetPeriod(std::nullopt);
        count = runs.load();
    }));
    EXPECT_TRUE(WaitFor([&] { return runs.load() == count + 1; }));
    executor->ScheduleOutOfBand();
    EXPECT_TRUE(WaitFor([&] { return runs.load() == count + 2; }));
    executor->ScheduleOutOfBand();
    EXPECT_TRUE(WaitFor([&] { return runs.load() == count + 3; }));
}

TEST_F(TPeriodicExecutorTest, CanceledRunStillCleansUp)
{
    // Shared with the callback: a run may still be under way when the test ends.
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto executor = New<TPeriodicExecutor>(GetInvoker(), Bind([runs] {
        if (++*runs == 1) {
            throw TFiberCanceledException();
        }
    }),
        TDuration::MilliSeconds(5));
    executor->Start();
    EXPECT_TRUE(WaitFor([&] { return runs->load() >= 3; }));
}

TEST_F(TPeriodicExecutorTest, DestroyedExecutorRunsNothing)
{
    TRunLog log;
    auto invoker = CreateSerializedInvoker(GetInvoker());
    auto executor = New<TPeriodicExecutor>(invoker, log.MakeCallback(), TDuration::MilliSeconds(30));
    executor->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count.load() >= 1; }));
    // Dropped in between two runs: a timer that fires later, or a run queued meanwhile,
    // finds it gone.
    int count = 0;
    ASSERT_TRUE(RunOn(invoker, [&] {
        count = log.Count.load();
        executor.Reset();
    }));
    Sleep(120);
    EXPECT_EQ(log.Count.load(), count);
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

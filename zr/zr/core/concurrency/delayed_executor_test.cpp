#include <zr/zr/core/concurrency/delayed_executor.h>

#include <zr/zr/core/misc/shutdown.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Collects (label, aborted) calls and lets the test wait for a number of them.
class TCallLog
{
public:
    TCallback<void(bool)> Make(std::string label)
    {
        return [this, label = std::move(label)](bool aborted) {
            std::lock_guard guard(Lock_);
            Calls_.emplace_back(label, aborted);
            Changed_.notify_all();
        };
    }

    std::vector<std::pair<std::string, bool>> WaitFor(size_t count, TDuration timeout = TDuration::Seconds(30))
    {
        std::unique_lock guard(Lock_);
        Changed_.wait_for(guard, std::chrono::microseconds(timeout.MicroSeconds()), [&] {
            return Calls_.size() >= count;
        });
        return Calls_;
    }

private:
    std::mutex Lock_;
    std::condition_variable Changed_;
    std::vector<std::pair<std::string, bool>> Calls_;
};

// Holds the poller thread (in a callback run on it) from construction to destruction: what
// is submitted or canceled meanwhile reaches it at once, however slowly the test submits.
class TPollerHold
{
public:
    TPollerHold()
    {
        // Shared with the callback, which may still be leaving the wait when the hold goes.
        TDelayedExecutor::Submit(
            [state = State_](bool) {
                std::unique_lock guard(state->Lock);
                state->Held = true;
                state->Changed.notify_all();
                state->Changed.wait(guard, [&] { return state->Released; });
            },
            TDuration::Zero(),
            GetSyncInvoker());
        std::unique_lock guard(State_->Lock);
        State_->Changed.wait(guard, [&] { return State_->Held; });
    }

    ~TPollerHold()
    {
        std::lock_guard guard(State_->Lock);
        State_->Released = true;
        State_->Changed.notify_all();
    }

private:
    struct TState
    {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Held = false;
        bool Released = false;
    };
    const std::shared_ptr<TState> State_ = std::make_shared<TState>();
};

// Returns once the poller has taken everything this thread submitted or canceled before.
void WaitForPoller()
{
    TCallLog log;
    TDelayedExecutor::Submit(log.Make("fence"), TDuration::Zero(), GetSyncInvoker());
    log.WaitFor(1);
}

std::string GetCurrentThreadName()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(TDelayedExecutorTest, CallbacksRunInDeadlineOrder)
{
    TCallLog log;
    TInstant now;
    {
        // Submitted out of order while the poller is held, so that it takes all of them
        // before running any, however slowly (sanitized, loaded) this thread submits. Run by
        // the poller in deadline order (sync invoker: on the poller thread itself, so the
        // order is observable). The timed deadlines are counted from after "zero" got its
        // own, so a pause of this thread anywhere cannot put "zero" behind them.
        TPollerHold hold;
        TDelayedExecutor::Submit(log.Make("zero"), TDuration::Zero(), GetSyncInvoker());
        now = TInstant::Now();
        TDelayedExecutor::Submit(log.Make("1500ms"), now + TDuration::MilliSeconds(1500), GetSyncInvoker());
        TDelayedExecutor::Submit(log.Make("past"), now - TDuration::Seconds(5), GetSyncInvoker());
        TDelayedExecutor::Submit(log.Make("500ms"), now + TDuration::MilliSeconds(500), GetSyncInvoker());
        TDelayedExecutor::Submit(log.Make("1000ms"), now + TDuration::MilliSeconds(1000), GetSyncInvoker());
    }

    auto calls = log.WaitFor(5);
    // "past" and "zero" come first, in either order if they share a pass; the timed ones
    // follow in deadline order.
    ASSERT_EQ(5u, calls.size());
    std::set<std::pair<std::string, bool>> first(calls.begin(), calls.begin() + 2);
    EXPECT_EQ((std::set<std::pair<std::string, bool>>{{"past", false}, {"zero", false}}), first);
    std::vector<std::pair<std::string, bool>> expected{{"500ms", false}, {"1000ms", false}, {"1500ms", false}};
    std::vector<std::pair<std::string, bool>> timed(calls.begin() + 2, calls.end());
    EXPECT_EQ(expected, timed);
    // A pass also runs the entries due within the coalescing interval (100 us) after its
    // own instant, so the last one may start that much before its deadline.
    EXPECT_GE(TInstant::Now() - now, TDuration::MilliSeconds(1500) - TDuration::MicroSeconds(100));
}

TEST(TDelayedExecutorTest, EarlierDeadlineSubmittedLaterRunsFirst)
{
    // The poller waits for a deadline an hour away when an earlier one arrives: it must
    // wake for that one.
    TCallLog log;
    auto late = TDelayedExecutor::Submit(log.Make("late"), TDuration::Hours(1), GetSyncInvoker());
    WaitForPoller();
    TDelayedExecutor::Submit(log.Make("early"), TDuration::MilliSeconds(50), GetSyncInvoker());
    std::vector<std::pair<std::string, bool>> expected{{"early", false}};
    EXPECT_EQ(expected, log.WaitFor(1));
    // Taken before the log goes: a cancelation still queued at shutdown would not spare it.
    TDelayedExecutor::CancelAndClear(late);
    WaitForPoller();
}

TEST(TDelayedExecutorTest, EqualDeadlinesAllRun)
{
    TCallLog log;
    auto deadline = TInstant::Now() + TDuration::MilliSeconds(5);
    for (int index = 0; index < 10; ++index) {
        TDelayedExecutor::Submit(log.Make("same"), deadline, GetSyncInvoker());
    }
    EXPECT_EQ(10u, log.WaitFor(10).size());
}

TEST(TDelayedExecutorTest, NullInvokerRunsOnDelayedExecutorQueue)
{
    std::mutex lock;
    std::condition_variable done;
    std::string threadName;
    TDelayedExecutor::Submit([&](bool) {
        std::lock_guard guard(lock);
        threadName = GetCurrentThreadName();
        done.notify_all();
    },
        TDuration::Zero());
    std::unique_lock guard(lock);
    done.wait_for(guard, std::chrono::seconds(30), [&] { return !threadName.empty(); });
    EXPECT_EQ("DelayedExecutor", threadName);
}

TEST(TDelayedExecutorTest, CancelDropsCallbackAndReleasesItsState)
{
    struct TCase
    {
        const char* Name;
        // Whether the poller schedules the callback before the cancelation comes (due in an
        // hour then), or takes both at once (due before the later submission then).
        bool Scheduled;
    };
    for (const auto& testCase : {TCase{"canceled before the poller took it", false}, TCase{"canceled when scheduled", true}}) {
        SCOPED_TRACE(testCase.Name);
        TCallLog log;
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> weakHeld = held;
        auto submit = [&](TDuration delay) {
            return TDelayedExecutor::Submit(
                [held = std::move(held), callback = log.Make("canceled")](bool aborted) {
                    callback.Run(aborted);
                },
                delay,
                GetSyncInvoker());
        };
        TDelayedExecutorCookie cookie;
        if (testCase.Scheduled) {
            cookie = submit(TDuration::Hours(1));
            WaitForPoller();
            ASSERT_TRUE(cookie);
            TDelayedExecutor::CancelAndClear(cookie);
        } else {
            // The poller is held until the cancelation is on its way, however slow this
            // thread is: it cannot run the callback first.
            TPollerHold hold;
            cookie = submit(TDuration::Zero());
            ASSERT_TRUE(cookie);
            TDelayedExecutor::CancelAndClear(cookie);
        }
        EXPECT_FALSE(cookie);
        // Canceling an empty cookie does nothing.
        TDelayedExecutor::CancelAndClear(cookie);
        EXPECT_FALSE(cookie);

        // A later submission is run; the canceled one must not be.
        TDelayedExecutor::Submit(log.Make("after"), TDuration::MilliSeconds(20), GetSyncInvoker());
        auto calls = log.WaitFor(1);
        std::vector<std::pair<std::string, bool>> expected{{"after", false}};
        EXPECT_EQ(expected, calls);
        // The poller released the callback (and what it bound) when it took the cancelation.
        EXPECT_TRUE(weakHeld.expired());
    }
}

TEST(TDelayedExecutorTest, CancelAfterRunChangesNothing)
{
    TCallLog log;
    auto cookie = TDelayedExecutor::Submit(log.Make("ran"), TDuration::Zero(), GetSyncInvoker());
    ASSERT_EQ(1u, log.WaitFor(1).size());
    TDelayedExecutor::CancelAndClear(cookie);
    TDelayedExecutor::Submit(log.Make("next"), TDuration::Zero(), GetSyncInvoker());
    EXPECT_EQ(2u, log.WaitFor(2).size());
}

TEST(TDelayedExecutorTest, EnormousDelaySaturates)
{
    auto cookie = TDelayedExecutor::Submit([](bool) {}, TDuration::Max(), GetSyncInvoker());
    EXPECT_EQ(TInstant::Max(), cookie->Deadline);
    TDelayedExecutor::CancelAndClear(cookie);
}

TEST(TDelayedExecutorTest, EachCallbackRunsOnceUnderRacingCancels)
{
    constexpr int Count = 500;
    std::atomic<int> calls[Count] = {};
    std::vector<TDelayedExecutorCookie> cookies;
    for (int index = 0; index < Count; ++index) {
        cookies.push_back(TDelayedExecutor::Submit(
            [&calls, index](bool) { ++calls[index]; },
            TDuration::MicroSeconds(index * 10),
            GetSyncInvoker()));
    }
    for (int index = 0; index < Count; index += 2) {
        TDelayedExecutor::CancelAndClear(cookies[index]);
    }
    // Let everything due pass, then check nobody ran twice and every odd one ran.
    TCallLog log;
    TDelayedExecutor::Submit(log.Make("fence"), TDuration::MilliSeconds(50), GetSyncInvoker());
    log.WaitFor(1);
    for (int index = 0; index < Count; ++index) {
        EXPECT_LE(calls[index].load(), 1) << index;
        if (index % 2 == 1) {
            EXPECT_EQ(1, calls[index].load()) << index;
        }
    }
}

TEST(TDelayedExecutorDeathTest, StopAbortsPendingCallbacks)
{
    EXPECT_EXIT(
        {
            std::atomic<int> due = 0;
            std::atomic<int> aborted = 0;
            std::atomic<int> queueDue = 0;
            std::atomic<int> queueAborted = 0;
            auto count = [&](bool isAborted) { ++(isAborted ? aborted : due); };
            auto countOnQueue = [&](bool isAborted) { ++(isAborted ? queueAborted : queueDue); };
            // Make sure the poller runs, then leave two callbacks pending.
            TCallLog log;
            TDelayedExecutor::Submit(log.Make("start"), TDuration::Zero(), GetSyncInvoker());
            log.WaitFor(1);
            TDelayedExecutor::Submit(count, TDuration::Hours(1), GetSyncInvoker());
            TDelayedExecutor::Submit(countOnQueue, TDuration::Hours(2));
            Shutdown();
            // Shutdown stopped the poller: the pending one was aborted on the poller
            // thread, and a new submission (even a zero delay) is aborted inline. The
            // one handed to the "DelayedExecutor" queue runs aborted unless the queue's
            // thread was stopped before it got to it.
            int before = aborted.load();
            TDelayedExecutor::Submit(count, TDuration::Zero(), GetSyncInvoker());
            bool ok = due.load() == 0 && before == 1 && aborted.load() == 2 &&
                queueDue.load() == 0 && queueAborted.load() <= 1;
            fprintf(stderr, "due=%d aborted-before=%d aborted=%d\n", due.load(), before, aborted.load());
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "due=0 aborted-before=1 aborted=2");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

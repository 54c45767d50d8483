/*
 * Exercises the exclusive, reader/writer and fork-aware spin locks and the back-off they share.
 * Single-threaded steps pin down the state after each call, and contended loops then check
 * exclusion through plain integers that only the lock protects. Misuse is checked in death tests,
 * whose statements run in a child process and leave the parent's lock untouched. The hook test
 * passes its results through the atomics declared above it.
 */
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>
#include <library/cpp/zr/threading/rw_spin_lock.h>
#include <library/cpp/zr/threading/spin_lock.h>
#include <library/cpp/zr/threading/spin_wait.h>

#include <util/system/guard.h>
#include <util/system/testing/fresh_process.h>
#include <util/system/testing/thread_state.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace NZR::NThreading {
namespace {

using namespace std::chrono_literals;

TEST(TZRSpinLockTest, OwnerIdAndExclusion)
{
    TSpinLock lock;
    EXPECT_FALSE(lock.IsLocked());
    // TryAcquire may fail spuriously even on a free lock, hence the loop.
    while (!lock.TryAcquire()) {
    }
    EXPECT_TRUE(lock.IsLocked());
    // Tried from another thread because the owner itself would trip the re-entry assertion instead
    // of getting false.
    std::thread([&] {
        EXPECT_FALSE(lock.TryAndTryAcquire());
    }).join();
    lock.Release();
    EXPECT_FALSE(lock.IsLocked());

    // Contended increments stay exact.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int index = 0; index < 20000; ++index) {
                auto guard = Guard(lock);
                // A plain int on purpose: if two threads were ever inside together, increments
                // could be lost and the total could fall short of 160000.
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(TZRSpinLockDeathTest, ReentryAndStrayRelease)
{
    TSpinLock lock;
    // The second Acquire fails its fast path, since the value is the owner's id, and reaches the
    // assertion through AcquireSlow.
    EXPECT_DEATH(
        {
            lock.Acquire();
            lock.Acquire();
        },
        "ZR_ASSERT\\(value != GetSequentialThreadId\\(\\)\\) at .* in TryAndTryAcquire");
    // The lock is still free here, because the acquisitions above happened only in the death
    // test's child.
    EXPECT_DEATH(lock.Release(), "ZR_ASSERT\\(Value_.exchange\\(UnlockedValue, std::memory_order_release\\) != UnlockedValue\\)");
}

TEST(TReaderWriterSpinLockTest, ReadersAndWriters)
{
    TReaderWriterSpinLock lock;
    // Up to three tries absorb spurious failures of the weak compare-and-swap; the || stops at the
    // first success, so the lock is taken once.
    EXPECT_TRUE(lock.TryAcquireWriter() || lock.TryAcquireWriter() || lock.TryAcquireWriter());
    EXPECT_TRUE(lock.IsLockedByWriter());
    EXPECT_FALSE(lock.TryAcquireReaderForkFriendly());
    lock.ReleaseWriter();

    // Two readers bring the value to 4. The first release leaves 2, which still refuses a writer,
    // and the second brings it back to 0.
    lock.AcquireReaderForkFriendly();
    lock.AcquireReaderForkFriendly();
    EXPECT_TRUE(lock.IsLockedByReader());
    EXPECT_FALSE(lock.TryAndTryAcquireWriter());
    lock.ReleaseReader();
    EXPECT_FALSE(lock.TryAndTryAcquireWriter());
    lock.ReleaseReader();
    EXPECT_FALSE(lock.IsLocked());

    // Writers exclude readers and each other.
    std::atomic<int> readersInside = 0;
    std::atomic<bool> violation = false;
    int value = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 6; ++thread) {
        threads.emplace_back([&, thread] {
            for (int index = 0; index < 5000; ++index) {
                // Threads 0 and 3 of the six write and the other four read, which gives the 2 *
                // 5000 increments expected at the end.
                if (thread % 3 == 0) {
                    auto guard = TWriterGuard<TReaderWriterSpinLock>(lock);
                    // The count is raised and lowered only under a reader guard, so a writer that
                    // sees a non-zero value overlapped with a reader.
                    if (readersInside.load() != 0) {
                        violation = true;
                    }
                    ++value;
                } else {
                    auto guard = TReaderGuard<TReaderWriterSpinLock>(lock);
                    ++readersInside;
                    // Volatile keeps the otherwise unused read from being optimized away, so
                    // readers really touch what writers change.
                    [[maybe_unused]] volatile int observed = value;
                    --readersInside;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(violation.load());
    EXPECT_EQ(value, 2 * 5000);
}

TEST(TReaderWriterSpinLockDeathTest, StrayReleases)
{
    TReaderWriterSpinLock lock;
    // Nothing holds the lock, so the previous value is 0 and each check fails.
    EXPECT_DEATH(lock.ReleaseReader(), "\\(prevValue & ~WriterMask\\) != 0");
    EXPECT_DEATH(lock.ReleaseWriter(), "prevValue & WriterMask");
}

TEST(TZRSpinWaitTest, SleepDelays)
{
    struct TCase
    {
        int Iteration;
        int64_t Base;
    };
    // The expected base starts at 128 microseconds and doubles every eight iterations: iteration
    // 24 is in the fourth step, 128 * 8 = 1024. From iteration 32 on it stays at 2048.
    const TCase cases[] = {
        {0, 128},
        {7, 128},
        {8, 256},
        {15, 256},
        {16, 512},
        {24, 1024},
        {31, 1024},
        {32, 2048},
        {33, 2048},
        {1000, 2048},
    };
    for (const auto& testCase : cases) {
        // The delay may be anywhere from the base up to, but not including, twice the base, so
        // each case is sampled repeatedly.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto delay = static_cast<int64_t>(SuggestSleepDelay(testCase.Iteration).MicroSeconds());
            EXPECT_GE(delay, testCase.Base) << testCase.Iteration;
            EXPECT_LT(delay, 2 * testCase.Base) << testCase.Iteration;
        }
    }
}

// Atomic because the hook may run on a different thread from the one that checks the results.
std::atomic<int> HookCalls = 0;
std::atomic<int64_t> HookDelay = 0;
std::atomic<int> HookKind = -1;

void RecordingHook(TCpuDuration cpuDelay, const ::TSourceLocation& location, ESpinLockActivityKind kind)
{
    if (location.Line != 4242) {
        return;
    }
    ++HookCalls;
    HookDelay = cpuDelay;
    HookKind = static_cast<int>(kind);
}

TEST(TZRSpinWaitTest, SlowPathIsReportedToHooks)
{
    // In a fresh process: a hook stays registered for the life of the process, and a
    // process takes eight at most.
    EXPECT_IN_FRESH_PROCESS({
        // A wait that never leaves the spinning phase reports nothing.
        {
            ::TSourceLocation location(TStringBuf("x.cpp"), 1);
            TSpinWait wait(location, ESpinLockActivityKind::Exclusive);
            for (int index = 0; index < 1000; ++index) {
                wait.Wait();
            }
        }

        ASSERT_TRUE(RegisterSpinWaitSlowPathHook(&RecordingHook));
        EXPECT_EQ(HookCalls.load(), 0);

        TSpinLock lock(::TSourceLocation(TStringBuf("spin_lock_test.cpp"), 4242));
        lock.Acquire();
        // The hold lasts from the moment the waiter sleeps in its slow path, however late a
        // loaded machine lets the waiter get there.
        std::atomic<pid_t> waiterId = 0;
        std::thread holder([&] {
            // Zero means that the waiter has not yet published its id.
            while (!waiterId.load()) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(::NTesting::WaitUntilBlocked(waiterId));
            // Keeps the waiter blocked well beyond the 10 ms that the reported delay must exceed.
            std::this_thread::sleep_for(50ms);
            lock.Release();
        });
        std::thread waiter([&] {
            // Must come before the lock attempt: the holder releases only after seeing this id, so
            // publishing it later would leave both threads waiting forever.
            waiterId = ::NTesting::CurrentThreadId();
            auto guard = Guard(lock);
        });
        holder.join();
        waiter.join();

        // The lock was taken on the main thread and released on another: its owner id check
        // is for re-entry only.
        EXPECT_EQ(HookCalls.load(), 1);
        EXPECT_EQ(HookKind.load(), static_cast<int>(ESpinLockActivityKind::Exclusive));
        EXPECT_GT(CpuDurationToDuration(HookDelay.load()), TDuration::MilliSeconds(10));
    });
}

TEST(TForkAwareSpinLockTest, HoldsTheForkLockForReading)
{
    TForkAwareSpinLock lock;
    lock.Acquire();
    // Reports the inner spin lock's state, not that of the process-wide fork lock.
    EXPECT_TRUE(lock.IsLocked());
    lock.Release();
    EXPECT_FALSE(lock.IsLocked());
}

} // namespace
} // namespace NZR::NThreading

/*
 * Runs the locks, guards and spin back-off through real threads and checks exclusion, ownership
 * and wake-up order. Where a test needs a thread to be waiting, that thread publishes its id just
 * before the acquire and the main thread passes the id to WaitUntilBlocked; an id of 0 means it
 * has not got that far. The reader-writer stress test notes violations in an atomic and asserts it
 * after the joins. The fatal case runs in a child process, so the abort does not end the test run.
 */
#include <util/system/guard.h>
#include <util/system/mutex.h>
#include <util/system/rwlock.h>
#include <util/system/spin_wait.h>
#include <util/system/spinlock.h>
#include <util/system/testing/run_child.h>
#include <util/system/testing/thread_state.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// Empty fixture that gives the typed suite its name; the test body is instantiated once per lock
// type in TLockTypes.
template <class TLock>
class TLockTest : public ::testing::Test
{
};

using TLockTypes = ::testing::Types<TMutex, TAdaptiveLock, TSpinLock>;
TYPED_TEST_SUITE(TLockTest, TLockTypes);
}

TYPED_TEST(TLockTest, ExcludesConcurrentWriters)
{
    TypeParam lock;
    uint64_t counter = 0; // plain: only correct under the lock
    std::vector<std::thread> threads;
    constexpr int Threads = 8;
    constexpr int Rounds = 20000;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                TGuard<TypeParam> g(lock);
                // Read and write are separate statements, so two threads inside at once could both
                // read 5 and both store 6, losing a count.
                const uint64_t v = counter;
                counter = v + 1;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 8 threads of 20000 rounds must give exactly 160000; a lost update makes the sum smaller.
    EXPECT_EQ(counter, uint64_t(Threads) * Rounds);
}

TEST(TMutexTest, RecursiveAcquisitionNeedsEveryRelease)
{
    TMutex m;
    m.Acquire();
    // The second acquire by the same thread must not block; the mutex is now held twice.
    m.Acquire();
    std::atomic<bool> taken{false};
    std::atomic<pid_t> otherId{0};
    std::thread other([&] {
        // Stored before the acquire, because the thread cannot publish anything once it is
        // blocked.
        otherId = NTesting::CurrentThreadId();
        m.Acquire();
        taken = true;
        m.Release();
    });
    // Undoes one of the two acquires, so the other thread must go on waiting whether it arrived
    // before or after this point.
    m.Release();
    while (!otherId.load()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(NTesting::WaitUntilBlocked(otherId));
    EXPECT_FALSE(taken.load()); // still held once
    m.Release();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(TSpinLockBaseTest, TryAcquireAndForeignRelease)
{
    TAdaptiveLock lock;
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.TryAcquire());
    // The holder itself is refused too: the lock is not recursive, and a plain Acquire here would
    // spin forever.
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_TRUE(lock.IsLocked());
    // No owner is recorded: another thread may free it.
    std::thread([&] { lock.Release(); }).join();
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.TryAcquire());
}

TEST(TGuardTest, ReleaseUnguardAndMove)
{
    TAdaptiveLock lock;
    {
        auto g = Guard(lock);
        EXPECT_TRUE(g.WasAcquired());
        EXPECT_EQ(g.GetMutex(), &lock);
        {
            // Inverse guard: the lock is free while ug lives and is taken again when its scope
            // ends.
            auto ug = Unguard(g);
            EXPECT_FALSE(lock.IsLocked());
        }
        EXPECT_TRUE(lock.IsLocked());
        g.Release();
        EXPECT_FALSE(g.WasAcquired());
        EXPECT_FALSE(lock.IsLocked());
        // Someone else takes it; the released guard must not free it at scope end.
        EXPECT_TRUE(lock.TryAcquire());
    }
    // Still held by the TryAcquire above. Had g released a second time in its destructor, the lock
    // would read as free here.
    EXPECT_TRUE(lock.IsLocked());
}

TEST(TSpinWaitTest, YieldsOnceThenSleepsWithGrowingDelay)
{
    TSpinWait sw;
    std::vector<uint32_t> bases;
    uint32_t last = sw.Delay;
    // 12 rounds of 2048 calls: ten raise the delay, and the last two find it already at the 20000
    // cap.
    for (uint32_t call = 1; call <= 2048 * 12; ++call) {
        sw.Sleep();
        EXPECT_EQ(sw.Calls, call);
        if (sw.Delay != last) {
            // The delay may change only on a sleeping step, which is every 2048th call.
            EXPECT_EQ(call % 2048, 0u) << call;
            bases.push_back(last);
            last = sw.Delay;
        }
    }
    // Each base is the one before times 3 / 2 in integer arithmetic: 1125 gives 1687, not 1687.5.
    // After 19210 the product 28815 is cut to 20000, which never changes again and so is not in
    // the list.
    const std::vector<uint32_t> expected = {500, 750, 1125, 1687, 2530, 3795, 5692, 8538, 12807, 19210};
    EXPECT_EQ(bases, expected);
    EXPECT_EQ(sw.Delay, 20000u);
}

TEST(TSpinWaitTest, RandomizedSleepStaysWithinTwentyPercent)
{
    for (int i = 0; i < 5000; ++i) {
        const uint32_t r = RandomizeSleepTime(500);
        // With t = 500 the result is (2000 + 2 * x) / 5 for x in 0..499, hence 400 up to 2998 / 5
        // = 599.
        EXPECT_GE(r, 400u);
        EXPECT_LE(r, 599u);
    }
    for (const uint32_t t : {1u, 7u, 750u, 20000u}) {
        for (int i = 0; i < 1000; ++i) {
            const uint32_t r = RandomizeSleepTime(t);
            // The same bounds without division, as the result is rounded down by at most 4/5. For
            // t = 7 the largest value is (28 + 12) / 5 = 8, and 5 * 8 = 40 just meets 6 * 7 - 2.
            EXPECT_GE(5 * r + 4, 4 * t) << t;
            EXPECT_LE(5 * r, 6 * t - 2) << t;
        }
    }
}

TEST(TRWMutexTest, ReadersShareWritersExclude)
{
    TRWMutex rw;
    std::atomic<int> readers{0};
    std::atomic<int> maxReaders{0};
    std::atomic<bool> writerInside{false};
    std::atomic<bool> violation{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Every fifth round writes, shifted by the thread index so that the threads do not
                // all write in the same round.
                if ((i + t) % 5 == 0) {
                    TWriteGuard g(rw);
                    // exchange returns the old flag, so true means a second writer is inside; a
                    // nonzero count means a reader is.
                    if (writerInside.exchange(true) || readers.load() != 0) {
                        violation = true;
                    }
                    // Cleared while the guard still holds the lock; later, it could wipe the flag
                    // of the next writer.
                    writerInside = false;
                } else {
                    TReadGuard g(rw);
                    const int n = ++readers;
                    int m = maxReaders.load();
                    while (n > m && !maxReaders.compare_exchange_weak(m, n)) {
                    }
                    if (writerInside.load()) {
                        violation = true;
                    }
                    // Counted down before the guard releases, or the next writer could see a
                    // reader that has already finished.
                    --readers;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(violation.load());
}

TEST(TRWMutexTest, WaitingWriterKeepsNewReadersOut)
{
    TRWMutex rw;
    // The main thread's read lock holds the writer back until both threads are queued.
    rw.AcquireRead();
    std::atomic<pid_t> writerId{0};
    std::atomic<pid_t> readerId{0};
    std::vector<int> order;
    TMutex orderLock;
    // Has its own lock because the main thread reads order while the others run, and a faulty rw
    // could let both append at once.
    auto record = [&](int v) {
        TGuard<TMutex> g(orderLock);
        order.push_back(v);
    };
    std::thread writer([&] {
        writerId = NTesting::CurrentThreadId();
        rw.AcquireWrite();
        record(1);
        // Gives a reader that wrongly got in beside the writer the time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rw.ReleaseWrite();
    });
    while (!writerId.load()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(NTesting::WaitUntilBlocked(writerId)); // the writer is waiting now
    std::thread reader([&] {
        readerId = NTesting::CurrentThreadId();
        rw.AcquireRead();
        record(2);
        rw.ReleaseRead();
    });
    while (!readerId.load()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(NTesting::WaitUntilBlocked(readerId));
    {
        TGuard<TMutex> g(orderLock);
        EXPECT_TRUE(order.empty()); // the new reader waits behind the writer
    }
    // The last reader leaves, which wakes the writer; the writer's release then lets the reader
    // in, giving 1, 2.
    rw.ReleaseRead();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TRWMutexTest, DestroyedWhileReadIsFatal)
{
    auto child = NTesting::RunInChild([] {
        auto* rw = new TRWMutex();
        rw->AcquireRead();
        // One reader is still counted, so the destructor's check on State_ must abort the child.
        delete rw;
    });
    EXPECT_TRUE(child.Signalled(SIGABRT));
    EXPECT_NE(child.Err.find("failure, State_ != 0"), std::string::npos) << child.Err;
    EXPECT_NE(child.Err.find("requirement State_ == 0 failed"), std::string::npos) << child.Err;
}

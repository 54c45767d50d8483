/*
 * Checks that slots held through a guard return to the semaphore once, whether the guard is
 * released, destroyed, moved or overwritten. The ownership tests run on one thread with a subclass
 * that counts calls, which guards reach through the virtual Release. The last test lets six
 * threads compete for three slots of a plain semaphore and checks the highest number of
 * simultaneous holders.
 */
#include <zr/zr/core/concurrency/async_semaphore.h>

#include <library/cpp/zr/memory/new.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Counts every call so a test sees exactly what a guard gave back.
class TCountingSemaphore
    : public TAsyncSemaphore
{
public:
    using TAsyncSemaphore::TAsyncSemaphore;

    // The counters are changed outside the semaphore's lock, so this class suits tests that use a
    // single thread.
    void Release(int64_t slots) override
    {
        ++ReleaseCalls;
        ReleasedSlots += slots;
        TAsyncSemaphore::Release(slots);
    }

    int ReleaseCalls = 0;
    int64_t ReleasedSlots = 0;
};

TEST(TAsyncSemaphoreGuardTest, GivesSlotsBackExactlyOnce)
{
    auto semaphore = New<TCountingSemaphore>(3);
    {
        auto guard = TAsyncSemaphoreGuard::TryAcquire(semaphore, 2);
        ASSERT_TRUE(guard);
        EXPECT_EQ(1, semaphore->GetFree());
        // Not enough left: an empty guard that gives nothing back.
        auto failed = TAsyncSemaphoreGuard::TryAcquire(semaphore, 2);
        EXPECT_FALSE(failed);

        // The second call finds no semaphore and does nothing, and so do both destructors at the
        // end of the block.
        guard.Release();
        guard.Release();
        EXPECT_FALSE(guard);
        EXPECT_EQ(3, semaphore->GetFree());
    }
    EXPECT_EQ(1, semaphore->ReleaseCalls);
    EXPECT_EQ(2, semaphore->ReleasedSlots);
}

TEST(TAsyncSemaphoreGuardTest, MoveTransfersOwnership)
{
    auto semaphore = New<TCountingSemaphore>(1);
    auto source = TAsyncSemaphoreGuard::TryAcquire(semaphore);
    {
        TAsyncSemaphoreGuard destination(std::move(source));
        EXPECT_FALSE(source);
        EXPECT_TRUE(destination);
        EXPECT_EQ(0, semaphore->GetFree());
    }
    EXPECT_EQ(1, semaphore->GetFree());
    source.Release();
    EXPECT_EQ(1, semaphore->ReleaseCalls);

    // Move assignment gives back what the target held before taking over.
    auto first = TAsyncSemaphoreGuard::TryAcquire(semaphore);
    TAsyncSemaphoreGuard second;
    second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    // Assigning an empty guard releases the slot that second holds and takes over nothing.
    second = TAsyncSemaphoreGuard();
    EXPECT_EQ(1, semaphore->GetFree());
}

// A guard's truth follows its semaphore pointer, not its slot count. With 0 free, a request for 0
// slots succeeds, and releasing it still makes one call, for 0 slots.
TEST(TAsyncSemaphoreGuardTest, ZeroSlotGuardIsNotEmpty)
{
    auto semaphore = New<TCountingSemaphore>(0);
    auto guard = TAsyncSemaphoreGuard::TryAcquire(semaphore, 0);
    EXPECT_TRUE(guard);
    guard.Release();
    EXPECT_EQ(1, semaphore->ReleaseCalls);
    EXPECT_EQ(0, semaphore->ReleasedSlots);
}

TEST(TAsyncSemaphoreGuardTest, NeverOversubscribedUnderContention)
{
    constexpr int Slots = 3;
    auto semaphore = New<TAsyncSemaphore>(Slots);
    std::atomic<int> holders = 0;
    std::atomic<int> maxHolders = 0;
    std::vector<std::thread> threads;
    for (int index = 0; index < 6; ++index) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                auto guard = TAsyncSemaphoreGuard::TryAcquire(semaphore);
                if (guard) {
                    int now = ++holders;
                    int seen = maxHolders.load();
                    // Raises the maximum to now. A failed exchange reloads seen, so the loop ends
                    // once another thread has stored a value at least as high.
                    while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) { }
                    // Lowered before the guard's destructor returns the slot; otherwise another
                    // thread could take that slot first and push holders above 3.
                    --holders;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(maxHolders.load(), Slots);
    EXPECT_EQ(Slots, semaphore->GetFree());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

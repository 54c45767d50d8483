#include <library/cpp/zr/memory/ref_counted_tracker.h>

#include <library/cpp/zr/memory/new.h>

#include <util/system/testing/fresh_process.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace NZR {
namespace {

// Each test uses type keys of its own, so counts of other tests do not mix in.
template <int N>
struct TKeyType
{ };

template <int N>
TRefCountedTypeKey KeyOf()
{
    return GetRefCountedTypeKey<TKeyType<N>>();
}

TRefCountedTracker* Tracker()
{
    return TRefCountedTracker::Get();
}

TEST(TRefCountedTrackerTest, CookiesByKeyAndLocation)
{
    // In a fresh process: the tracker keeps cookies and counts for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        auto key = KeyOf<1>();
        TSourceLocation first("first.cpp", 10);
        TSourceLocation second("first.cpp", 11);

        auto cookie = TRefCountedTrackerFacade::GetCookie(key, 32, first);
        EXPECT_GE(cookie, 0);
        EXPECT_EQ(TRefCountedTrackerFacade::GetCookie(key, 32, first), cookie);
        auto other = TRefCountedTrackerFacade::GetCookie(key, 32, second);
        EXPECT_NE(other, cookie);
        auto next = TRefCountedTrackerFacade::GetCookie(KeyOf<2>(), 1, TSourceLocation());
        EXPECT_EQ(next, std::max(cookie, other) + 1);

        // Both locations add up under the type key.
        TRefCountedTrackerFacade::AllocateInstance(cookie);
        TRefCountedTrackerFacade::AllocateInstance(other);
        TRefCountedTrackerFacade::AllocateInstance(other);
        auto slot = Tracker()->GetSlot(key);
        EXPECT_EQ(slot.GetInstancesAllocated(), 3u);
        EXPECT_EQ(slot.GetInstanceSize(), 32u);
        EXPECT_EQ(slot.GetKey().TypeKey, key);
        EXPECT_EQ(slot.GetKey().Location.GetLine(), -1);
    });
}

TEST(TRefCountedTrackerTest, FirstInstanceSizeStays)
{
    auto key = KeyOf<3>();
    TRefCountedTrackerFacade::GetCookie(key, 16, TSourceLocation());
    TRefCountedTrackerFacade::GetCookie(key, 64, TSourceLocation("x.cpp", 1));
    EXPECT_EQ(Tracker()->GetSlot(key).GetInstanceSize(), 16u);
}

TEST(TRefCountedTrackerTest, BytesAlive)
{
    // In a fresh process: the tracker keeps cookies and counts for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_EQ(Tracker()->GetBytesAlive(KeyOf<4>()), 0u);

        auto key = KeyOf<5>();
        auto cookie = TRefCountedTrackerFacade::GetCookie(key, 32, TSourceLocation());
        EXPECT_EQ(Tracker()->GetBytesAlive(key), 0u);

        for (int index = 0; index < 10; ++index) {
            TRefCountedTrackerFacade::AllocateInstance(cookie);
        }
        for (int index = 0; index < 4; ++index) {
            TRefCountedTrackerFacade::FreeInstance(cookie);
        }
        TRefCountedTrackerFacade::AllocateSpace(cookie, 100);
        TRefCountedTrackerFacade::FreeSpace(cookie, 40);
        TRefCountedTrackerFacade::AllocateTagInstance(cookie);
        EXPECT_EQ(Tracker()->GetBytesAlive(key), 6u * 32 + 60);
        EXPECT_EQ(Tracker()->GetSlot(key).GetTagInstancesAllocated(), 1u);

        // More frees than allocations clamp at zero.
        TRefCountedTrackerFacade::FreeSpace(cookie, 1000);
        EXPECT_EQ(Tracker()->GetBytesAlive(key), 6u * 32);
        EXPECT_EQ(TRefCountedTracker::TNamedSlot::ClampNonnegative(3, 5), 0u);
    });
}

TEST(TRefCountedTrackerTest, CountsOfEndedThreadsRemain)
{
    // In a fresh process: the tracker keeps cookies and counts for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        auto key = KeyOf<6>();
        auto cookie = TRefCountedTrackerFacade::GetCookie(key, 8, TSourceLocation());

        // Allocated on one thread, freed on another.
        std::thread([&] {
            for (int index = 0; index < 5; ++index) {
                TRefCountedTrackerFacade::AllocateInstance(cookie);
            }
        }).join();
        EXPECT_EQ(Tracker()->GetBytesAlive(key), 40u);

        std::vector<std::thread> threads;
        for (int thread = 0; thread < 5; ++thread) {
            threads.emplace_back([&] {
                TRefCountedTrackerFacade::FreeInstance(cookie);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        auto slot = Tracker()->GetSlot(key);
        EXPECT_EQ(slot.GetInstancesAllocated(), 5u);
        EXPECT_EQ(slot.GetInstancesFreed(), 5u);
        EXPECT_EQ(slot.GetBytesAlive(), 0u);

        // Live threads' counts are seen while they run.
        std::atomic<bool> counted = false;
        std::atomic<bool> release = false;
        std::thread live([&] {
            TRefCountedTrackerFacade::AllocateSpace(cookie, 1000);
            counted = true;
            while (!release) {
                std::this_thread::yield();
            }
        });
        while (!counted) {
            std::this_thread::yield();
        }
        EXPECT_EQ(Tracker()->GetBytesAlive(key), 1000u);
        release = true;
        live.join();
        EXPECT_EQ(Tracker()->GetBytesAlive(key), 1000u);
    });
}

// Counts made by thread-local destructors that run after the thread's slots were merged.
struct TLateCounter
{
    TRefCountedTypeCookie Cookie = NullRefCountedTypeCookie;

    ~TLateCounter()
    {
        if (Cookie != NullRefCountedTypeCookie) {
            TRefCountedTrackerFacade::FreeInstance(Cookie);
        }
    }
};

TEST(TRefCountedTrackerTest, CountsDuringThreadExit)
{
    // In a fresh process: the tracker keeps cookies and counts for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        auto key = KeyOf<7>();
        auto cookie = TRefCountedTrackerFacade::GetCookie(key, 1, TSourceLocation());
        std::thread([&] {
            // Constructed before the thread's first count, so destroyed after the merge.
            thread_local TLateCounter late;
            late.Cookie = cookie;
            TRefCountedTrackerFacade::AllocateInstance(cookie);
        }).join();
        auto slot = Tracker()->GetSlot(key);
        EXPECT_EQ(slot.GetInstancesAllocated(), 1u);
        EXPECT_EQ(slot.GetInstancesFreed(), 1u);
    });
}

TEST(TRefCountedTrackerTest, LargerCookieGrowsTheThreadSlots)
{
    // In a fresh process: the tracker keeps cookies and counts for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        auto small = TRefCountedTrackerFacade::GetCookie(KeyOf<8>(), 1, TSourceLocation());
        TRefCountedTrackerFacade::AllocateInstance(small);
        std::vector<TRefCountedTypeCookie> cookies;
        cookies.push_back(TRefCountedTrackerFacade::GetCookie(KeyOf<9>(), 1, TSourceLocation()));
        cookies.push_back(TRefCountedTrackerFacade::GetCookie(KeyOf<10>(), 1, TSourceLocation()));
        for (auto cookie : cookies) {
            TRefCountedTrackerFacade::AllocateInstance(cookie);
        }
        TRefCountedTrackerFacade::AllocateInstance(small);
        EXPECT_EQ(Tracker()->GetSlot(KeyOf<8>()).GetInstancesAllocated(), 2u);
        EXPECT_EQ(Tracker()->GetSlot(KeyOf<10>()).GetInstancesAllocated(), 1u);
    });
}

TEST(TRefCountedTrackerDeathTest, NegativeCookie)
{
    EXPECT_DEATH(TRefCountedTrackerFacade::AllocateInstance(-1), "ZR_ASSERT\\(cookie >= 0\\) at .* in AllocateInstance");
    EXPECT_DEATH(TRefCountedTrackerFacade::FreeSpace(-1, 1), "ZR_ASSERT\\(cookie >= 0\\) at .* in FreeSpace");
}

} // namespace
} // namespace NZR

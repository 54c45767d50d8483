#include <zr/zr/core/misc/hazard_ptr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Every reclaimed pointer value, for the tests below (each test uses its own objects and
// starts with none recorded: a run again in the same process reuses the objects).
std::mutex ReclaimedLock;
std::multiset<uintptr_t> Reclaimed;

void ForgetReclaimed()
{
    std::lock_guard guard(ReclaimedLock);
    Reclaimed.clear();
}

void RecordReclaimer(void* ptr)
{
    std::lock_guard guard(ReclaimedLock);
    Reclaimed.insert(reinterpret_cast<uintptr_t>(ptr));
}

size_t ReclaimedCount(const void* ptr)
{
    std::lock_guard guard(ReclaimedLock);
    return Reclaimed.count(reinterpret_cast<uintptr_t>(ptr));
}

// Runs the function on a fresh thread, which registers and exits within the test.
template <class F>
void RunInThread(F function)
{
    std::thread(function).join();
}

TEST(THazardPtrTest, AcquirePublishesUntilTwoReadsAgree)
{
    int a = 1;
    int b = 2;
    struct TCase
    {
        std::vector<int*> Reads; // what the loader returns, call by call
        int* Expected;
        size_t ExpectedReads;
    };
    const TCase cases[] = {
        {{nullptr}, nullptr, 1},
        {{&a, &a}, &a, 2},
        {{&a, &b, &b}, &b, 3},
        {{&a, &b, &a, &a}, &a, 4},
        // A change to null: null is published, re-read and returned.
        {{&a, nullptr, nullptr}, nullptr, 3},
        {{&a, nullptr, &b, &b}, &b, 4},
    };
    for (const auto& testCase : cases) {
        size_t reads = 0;
        auto loader = [&] {
            return testCase.Reads.at(reads++);
        };
        {
            auto ptr = THazardPtr<int>::Acquire(loader);
            EXPECT_EQ(ptr.Get(), testCase.Expected);
            EXPECT_EQ(reads, testCase.ExpectedReads);
            EXPECT_EQ(HazardPointer.load(), static_cast<void*>(testCase.Expected));
            EXPECT_EQ(static_cast<bool>(ptr), testCase.Expected != nullptr);
        }
        EXPECT_EQ(HazardPointer.load(), nullptr);
    }
    EXPECT_NE(HazardThreadState, nullptr);
}

TEST(THazardPtrTest, ResetAndMoveRelease)
{
    int value = 5;
    auto loader = [&] { return &value; };

    auto ptr = THazardPtr<int>::Acquire(loader);
    EXPECT_EQ(*ptr.operator->(), 5);
    auto moved = std::move(ptr);
    EXPECT_EQ(ptr.Get(), nullptr);
    EXPECT_EQ(HazardPointer.load(), &value);
    ptr.Reset();
    EXPECT_EQ(HazardPointer.load(), &value);
    moved.Reset();
    EXPECT_EQ(HazardPointer.load(), nullptr);

    // A handle may be taken again once released.
    auto again = THazardPtr<int>::Acquire(loader);
    EXPECT_EQ(HazardPointer.load(), &value);
}

TEST(THazardPtrTest, ScanStartsAtTwiceTheThreadCount)
{
    ForgetReclaimed();
    RunInThread([] {
        auto* manager = THazardPointerManager::Get();
        manager->GetThreadState();
        auto threshold = 2 * manager->GetThreadCount();
        ASSERT_GE(threshold, 2);

        std::vector<char> objects(threshold);
        for (int index = 0; index + 1 < threshold; ++index) {
            ScheduleObjectDeletion(&objects[index], &RecordReclaimer);
        }
        for (int index = 0; index + 1 < threshold; ++index) {
            EXPECT_EQ(ReclaimedCount(&objects[index]), 0u) << index;
        }
        ScheduleObjectDeletion(&objects[threshold - 1], &RecordReclaimer);
        for (int index = 0; index < threshold; ++index) {
            EXPECT_EQ(ReclaimedCount(&objects[index]), 1u) << index;
        }
    });
}

TEST(THazardPtrTest, ProtectedObjectSurvivesUntilReleased)
{
    ForgetReclaimed();
    static char objects[4];
    // A pointer to objects[1] with a tag in its upper 16 bits.
    void* tagged = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&objects[1]) | (uint64_t(0xabcd) << 48));

    std::atomic<int> stage = 0;
    std::thread reader([&] {
        auto ptr = THazardPtr<char>::Acquire([] { return &objects[0]; });
        stage = 1;
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
        ptr.Reset();
        auto second = THazardPtr<char>::Acquire([] { return &objects[1]; });
        stage = 3;
        while (stage.load() != 4) {
            std::this_thread::yield();
        }
    });
    while (stage.load() != 1) {
        std::this_thread::yield();
    }

    RunInThread([&] {
        auto* manager = THazardPointerManager::Get();
        auto* state = manager->GetThreadState();

        ScheduleObjectDeletion(&objects[0], &RecordReclaimer);
        ScheduleObjectDeletion(tagged, &RecordReclaimer);
        ScheduleObjectDeletion(nullptr, &RecordReclaimer);
        manager->Scan(state);
        EXPECT_EQ(ReclaimedCount(&objects[0]), 0u);
        // Not protected yet: reclaimed with its full value.
        EXPECT_EQ(ReclaimedCount(tagged), 1u);
        EXPECT_GE(ReclaimedCount(nullptr), 1u);

        stage = 2;
        while (stage.load() != 3) {
            std::this_thread::yield();
        }
        manager->Scan(state);
        EXPECT_EQ(ReclaimedCount(&objects[0]), 1u);

        // The reader now protects objects[1]: a tagged value of it is kept.
        ScheduleObjectDeletion(tagged, &RecordReclaimer);
        manager->Scan(state);
        EXPECT_EQ(ReclaimedCount(tagged), 1u);

        stage = 4;
        reader.join();
        manager->Scan(state);
        EXPECT_EQ(ReclaimedCount(tagged), 2u);
    });
}

char RetiredFromReclaimer;

void RetiringReclaimer(void* ptr)
{
    RecordReclaimer(ptr);
    ScheduleObjectDeletion(&RetiredFromReclaimer, &RecordReclaimer);
}

TEST(THazardPtrTest, ReclaimerRetiringMoreDoesNotNestScans)
{
    ForgetReclaimed();
    RunInThread([] {
        static char object;
        auto* manager = THazardPointerManager::Get();
        auto* state = manager->GetThreadState();
        // Flush whatever other threads left behind.
        while (manager->Scan(state)) {
        }

        ScheduleObjectDeletion(&object, &RetiringReclaimer);
        if (ReclaimedCount(&object) == 0) {
            EXPECT_TRUE(manager->Scan(state));
        }
        EXPECT_EQ(ReclaimedCount(&object), 1u);
        EXPECT_EQ(ReclaimedCount(&RetiredFromReclaimer), 0u);
        EXPECT_FALSE(manager->Scan(state));
        EXPECT_EQ(ReclaimedCount(&RetiredFromReclaimer), 1u);
    });
}

TEST(THazardPtrTest, ExitingThreadHandsItsListOver)
{
    ForgetReclaimed();
    static char object;
    std::atomic<int> stage = 0;
    std::thread reader([&] {
        auto ptr = THazardPtr<char>::Acquire([] { return &object; });
        stage = 1;
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
    });
    while (stage.load() != 1) {
        std::this_thread::yield();
    }

    auto threadsBefore = THazardPointerManager::Get()->GetThreadCount();
    RunInThread([] {
        ScheduleObjectDeletion(&object, &RecordReclaimer);
        THazardPointerManager::Get()->Scan(THazardPointerManager::Get()->GetThreadState());
    });
    // The retiring thread is gone, its entry not reclaimed.
    EXPECT_EQ(THazardPointerManager::Get()->GetThreadCount(), threadsBefore);
    EXPECT_EQ(ReclaimedCount(&object), 0u);

    stage = 2;
    reader.join();

    RunInThread([] {
        auto* manager = THazardPointerManager::Get();
        manager->Scan(manager->GetThreadState());
    });
    EXPECT_EQ(ReclaimedCount(&object), 1u);
}

TEST(THazardPtrTest, ForkChildKeepsOnlyTheForkingThread)
{
    for (bool registered : {false, true}) {
        RunInThread([&] {
            if (registered) {
                InitThreadState();
            }
            // Threads of earlier tests in this process (the main thread, for one) may
            // still be registered in the parent; the child must see none of them.
            const auto before = THazardPointerManager::Get()->GetThreadCount();
            std::atomic<bool> stop = false;
            std::atomic<bool> otherReady = false;
            // Another registered thread that the child must not see. The fork waits until
            // its registration has fully returned: forking while it is still inside
            // first-time set-up (a singleton under construction) would leave the child
            // waiting on a lock nobody will release.
            std::thread other([&] {
                InitThreadState();
                otherReady = true;
                while (!stop.load()) {
                    std::this_thread::yield();
                }
            });
            while (!otherReady.load()) {
                std::this_thread::yield();
            }
            EXPECT_EQ(THazardPointerManager::Get()->GetThreadCount(), before + 1);
            pid_t pid = fork();
            if (pid == 0) {
                auto count = THazardPointerManager::Get()->GetThreadCount();
                if (count != (registered ? 1 : 0)) {
                    _exit(1);
                }
                // The child can still retire and reclaim.
                static char object;
                ScheduleObjectDeletion(&object, &RecordReclaimer);
                THazardPointerManager::Get()->Scan(THazardPointerManager::Get()->GetThreadState());
                _exit(ReclaimedCount(&object) == 1 ? 0 : 2);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "registered: " << registered;
            stop = true;
            other.join();
        });
    }
}

////////////////////////////////////////////////////////////////////////////////

struct TNode
{
    static constexpr uint64_t Alive = 0x600dc0de600dc0deULL;
    static constexpr uint64_t Dead = 0xdeaddeaddeaddeadULL;

    std::atomic<uint64_t> Magic = Alive;
    int64_t Value;

    explicit TNode(int64_t value)
        : Value(value)
    { }
};

std::atomic<int64_t> LiveNodes = 0;

void DeleteNode(void* ptr)
{
    auto* node = static_cast<TNode*>(ptr);
    node->Magic.store(TNode::Dead, std::memory_order_relaxed);
    delete node;
    LiveNodes.fetch_sub(1);
}

// Readers follow a pointer that writers keep replacing; a reader must never see a node
// that has been reclaimed.
TEST(THazardPtrStressTest, ReadersNeverSeeReclaimedObjects)
{
    std::atomic<TNode*> current = new TNode(0);
    LiveNodes = 1;
    std::atomic<bool> stop = false;
    std::atomic<int64_t> badReads = 0;
    std::atomic<int64_t> reads = 0;

    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto ptr = THazardPtr<TNode>::Acquire([&] { return current.load(); });
                if (ptr->Magic.load(std::memory_order_relaxed) != TNode::Alive || ptr->Value < 0) {
                    badReads.fetch_add(1);
                }
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int index = 0; index < 2; ++index) {
        threads.emplace_back([&, index] {
            for (int64_t step = 1; step <= 20000; ++step) {
                LiveNodes.fetch_add(1);
                auto* old = current.exchange(new TNode(step * 2 + index));
                ScheduleObjectDeletion(old, &DeleteNode);
            }
        });
    }
    threads[4].join();
    threads[5].join();
    stop = true;
    for (int index = 0; index < 4; ++index) {
        threads[index].join();
    }

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0);

    // Writers exited: their unreclaimed nodes went to the shared queue; one more scan
    // with nothing protected reclaims all of them.
    RunInThread([] {
        auto* manager = THazardPointerManager::Get();
        manager->Scan(manager->GetThreadState());
    });
    EXPECT_EQ(LiveNodes.load(), 1);
    DeleteNode(current.load());
}

////////////////////////////////////////////////////////////////////////////////

using THazardPtrDeathTest = ::testing::Test;

TEST_F(THazardPtrDeathTest, InvariantFailures)
{
    int value = 0;
    EXPECT_EXIT(
        {
            auto first = THazardPtr<int>::Acquire([&] { return &value; });
            auto second = THazardPtr<int>::Acquire([&] { return &value; });
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_ASSERT\\(!HazardPointer.load\\(\\)\\)");
    EXPECT_EXIT(
        {
            THazardPtr<int> empty;
            [[maybe_unused]] auto* ptr = empty.operator->();
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_ASSERT\\(Ptr_\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

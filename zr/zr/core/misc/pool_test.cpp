/*
 * Checks the pool through an object type that counts its constructions and live instances, so
 * reuse and destruction show up as plain numbers. The traits lower the idle limit to three, which
 * a handful of objects can exceed. The first two tests use a local pool and reset the counters
 * before it; the last one goes through the process-wide accessor. Shared pointers are declared
 * after their local pool and so die before it, which matters because their deleter calls back into
 * the pool.
 */
#include <zr/zr/core/misc/pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace NZR {
namespace {

struct TTracked
{
    // Atomic because the concurrent test constructs and destroys objects on several threads at
    // once.
    static inline std::atomic<int> Alive = 0;
    static inline std::atomic<int> Made = 0;

    int Value = 0;

    TTracked()
    {
        ++Alive;
        ++Made;
    }

    ~TTracked()
    {
        --Alive;
    }
};

struct TTrackedTraits
    : public TPooledObjectTraitsBase<TTracked>
{
    // Runs when an object is returned, so an idle object already holds zero before it is handed
    // out again.
    static void Clean(TTracked* object)
    {
        object->Value = 0;
    }

    static int GetMaxPoolSize()
    {
        return 3;
    }
};

TEST(TObjectPoolTest, ReusesCleanedObjectsUpToTheLimit)
{
    TTracked::Alive = 0;
    TTracked::Made = 0;
    {
        TObjectPool<TTracked, TTrackedTraits> pool;
        std::vector<std::shared_ptr<TTracked>> objects;
        for (int i = 0; i < 5; ++i) {
            objects.push_back(pool.Allocate());
            objects.back()->Value = i + 1;
        }
        EXPECT_EQ(TTracked::Made.load(), 5);
        // Returned front to back: the first three are kept, the third of them last.
        auto* lastKept = objects[2].get();

        objects.clear();
        // The two returned beyond the limit are destroyed.
        EXPECT_EQ(pool.GetPoolSize(), 3);
        // Five were made and two deleted on return, so the idle ones are the only survivors.
        EXPECT_EQ(TTracked::Alive.load(), 3);

        // The most recently returned object comes back first, cleaned.
        auto again = pool.Allocate();
        EXPECT_EQ(again.get(), lastKept);
        EXPECT_EQ(again->Value, 0);
        EXPECT_EQ(pool.GetPoolSize(), 2);

        // Two idle objects remain at this point, so the third call has to construct one: `Made`
        // goes from 5 to 6.
        std::vector<std::shared_ptr<TTracked>> more{pool.Allocate(), pool.Allocate(), pool.Allocate()};
        EXPECT_EQ(TTracked::Made.load(), 6);
        EXPECT_EQ(pool.GetPoolSize(), 0);
    }
    // Destroying the pool destroys its idle objects.
    EXPECT_EQ(TTracked::Alive.load(), 0);
}

TEST(TObjectPoolTest, ConcurrentReturnsStayWithinTheLimit)
{
    TTracked::Alive = 0;
    TTracked::Made = 0;
    {
        TObjectPool<TTracked, TTrackedTraits> pool;
        std::vector<std::thread> threads;
        for (int index = 0; index < 4; ++index) {
            threads.emplace_back([&] {
                for (int round = 0; round < 5000; ++round) {
                    auto first = pool.Allocate();
                    auto second = pool.Allocate();
                    // Both pointers are held at once, so the pool must not hand out one object
                    // twice.
                    ASSERT_NE(first.get(), second.get());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_LE(pool.GetPoolSize(), 3);
        // After the joins nothing is checked out, so an object that was neither pooled nor deleted
        // would make the two numbers differ.
        EXPECT_EQ(TTracked::Alive.load(), pool.GetPoolSize());
    }
    EXPECT_EQ(TTracked::Alive.load(), 0);
}

TEST(TObjectPoolTest, ProcessWidePoolPerType)
{
    auto& pool = ObjectPool<TTracked, TTrackedTraits>();
    EXPECT_EQ(&pool, &(ObjectPool<TTracked, TTrackedTraits>()));
    // The temporary shared pointer dies at the end of this statement and returns the object; the
    // raw pointer is kept for the comparison alone. The next `Allocate` pops that same object.
    auto* first = pool.Allocate().get();
    EXPECT_EQ(pool.Allocate().get(), first);
}

} // namespace
} // namespace NZR

/*
 * Checks the reference-counting pointers, the per-type instance tracker and two leaky singleton
 * helpers. Probe classes report construction and destruction to one global ProbeStats, and
 * TFreeMemory specializations report when their memory goes back, so a test can tell the end of an
 * object from the release of its storage. The TRefCountedTest fixture zeroes those counts before
 * each of its tests, which is why they compare absolute values. The singleton tests use static
 * counters that are not reset, so each singleton type belongs to a single test.
 */
#include <library/cpp/zr/memory/leaky_ref_counted_singleton.h>
#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/memory/new.h>

#include <library/cpp/zr/memory/ref_counted_tracker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Counts constructions, destructions and memory releases of probe objects.
struct TProbeStats
{
    int Constructed = 0;
    int Destroyed = 0;
    int Freed = 0;
};

// Plain ints are enough even for the concurrent test: one object is destroyed per round, and the
// main thread reads the counts after joining the workers.
TProbeStats ProbeStats;

class TProbe
    : public TRefCounted
{
public:
    explicit TProbe(int value = 0, bool fail = false)
        : Value(value)
    {
        // Throws ahead of the increment, so a failed construction changes neither Constructed nor
        // Destroyed: the destructor does not run for an object whose constructor threw.
        if (fail) {
            throw std::runtime_error("constructor failed");
        }
        ++ProbeStats.Constructed;
    }

    ~TProbe()
    {
        ++ProbeStats.Destroyed;
    }

    const int Value;
};

// A class that reaches the counter through a virtual base, as interfaces do.
struct IShape
    : public virtual TRefCounted
{
    virtual int Corners() const = 0;
};

class TSquare
    : public IShape
{
public:
    int Corners() const override
    {
        return 4;
    }

    // TSquare reports destruction alone, so Constructed stays 0 in a test that uses just this
    // class.
    ~TSquare()
    {
        ++ProbeStats.Destroyed;
    }
};

// A final class outside the hierarchy: its counter sits ahead of it.
class TPlain final
{
public:
    explicit TPlain(int value)
        : Value(value)
    { }

    // TPlain has no TFreeMemory specialization here, so its releases do not show in Freed and its
    // test checks Destroyed.
    ~TPlain()
    {
        ++ProbeStats.Destroyed;
    }

    int Value;
};

} // namespace

// Observe releases of probe memory.
template <>
struct TFreeMemory<TProbe>
{
    // An explicit specialization must be declared before the first use that would instantiate the
    // primary template, so these stand ahead of the tests. TProbe and its wrapper are both
    // covered, and a release counts under either template argument.
    static void Do(void* ptr)
    {
        ++ProbeStats.Freed;
        NZRAlloc::FreeNonNull(ptr);
    }
};

template <>
struct TFreeMemory<TRefCountedWrapper<TProbe>>
{
    static void Do(void* ptr)
    {
        ++ProbeStats.Freed;
        NZRAlloc::FreeNonNull(ptr);
    }
};

template <>
struct TFreeMemory<TRefCountedWrapper<TSquare>>
{
    // The virtual-base test depends on this specialization: it expects Freed to reach 1 for a
    // TSquare.
    static void Do(void* ptr)
    {
        ++ProbeStats.Freed;
        NZRAlloc::FreeNonNull(ptr);
    }
};

namespace {

class TRefCountedTest
    : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ProbeStats = {};
    }
};

// Takes the base pointer, so TProbe and IShape pointers convert implicitly. TPlain has no such
// base, and its test calls GetRefCounter directly.
int StrongCount(const TRefCounted* obj)
{
    return GetRefCounter(obj)->GetRefCount();
}

// All strong references together hold one weak reference: a new object reports 1, and one TWeakPtr
// beside it makes 2.
int WeakCount(const TRefCounted* obj)
{
    return GetRefCounter(obj)->GetWeakRefCount();
}

TEST_F(TRefCountedTest, LastStrongReferenceDestroysAndFrees)
{
    auto ptr = New<TProbe>(7);
    EXPECT_EQ(ptr->Value, 7);
    EXPECT_EQ(StrongCount(ptr.Get()), 1);
    EXPECT_EQ(WeakCount(ptr.Get()), 1);

    auto copy = ptr;
    EXPECT_EQ(StrongCount(ptr.Get()), 2);
    // Takes the strong count from 2 to 1, so the destructor must not have run yet; resetting the
    // copy then takes it to 0.
    ptr.Reset();
    EXPECT_EQ(ProbeStats.Destroyed, 0);
    EXPECT_EQ(StrongCount(copy.Get()), 1);

    copy.Reset();
    EXPECT_EQ(ProbeStats.Constructed, 1);
    EXPECT_EQ(ProbeStats.Destroyed, 1);
    EXPECT_EQ(ProbeStats.Freed, 1);
}

TEST_F(TRefCountedTest, WeakReferenceKeepsMemoryNotObject)
{
    auto ptr = New<TProbe>(1);
    TWeakPtr<TProbe> weak(ptr);
    EXPECT_EQ(WeakCount(ptr.Get()), 2);
    EXPECT_FALSE(weak.IsExpired());
    // The strong pointer returned by Lock is a temporary that dies with this statement, so the
    // strong count is back at 1 on the next line.
    EXPECT_EQ(weak.Lock(), ptr);
    EXPECT_EQ(StrongCount(ptr.Get()), 1);

    // The weak count is now 3: two weak pointers and the share of the strong side. Dropping the
    // last strong reference leaves 2, and memory may go only after both resets below.
    auto weakCopy = weak;
    ptr.Reset();
    // Destroyed at the last strong reference, memory kept for the weak ones.
    EXPECT_EQ(ProbeStats.Destroyed, 1);
    EXPECT_EQ(ProbeStats.Freed, 0);
    EXPECT_TRUE(weak.IsExpired());
    EXPECT_FALSE(weak.Lock());
    EXPECT_FALSE(weakCopy.Lock());

    weak.Reset();
    EXPECT_EQ(ProbeStats.Freed, 0);
    weakCopy.Reset();
    EXPECT_EQ(ProbeStats.Destroyed, 1);
    EXPECT_EQ(ProbeStats.Freed, 1);
}

// The weak pointer is queried and reset after TSquare is gone, when converting an IShape pointer
// to its virtual base is no longer valid. Reaching the counter must therefore not depend on the
// destroyed object.
TEST_F(TRefCountedTest, WeakOutlivesObjectThroughVirtualBase)
{
    TWeakPtr<IShape> weak;
    {
        TIntrusivePtr<IShape> shape = New<TSquare>();
        EXPECT_EQ(shape->Corners(), 4);
        weak = shape;
        TIntrusivePtr<TRefCounted> base = shape;
        // shape and base count as two strong references to one object; weak adds nothing here.
        EXPECT_EQ(StrongCount(base.Get()), 2);
    }
    EXPECT_EQ(ProbeStats.Destroyed, 1);
    EXPECT_EQ(ProbeStats.Freed, 0);
    EXPECT_TRUE(weak.IsExpired());
    weak.Reset();
    EXPECT_EQ(ProbeStats.Freed, 1);
}

TEST_F(TRefCountedTest, ObjectsOutsideTheHierarchy)
{
    auto ptr = New<TPlain>(5);
    EXPECT_EQ(ptr->Value, 5);
    // The counter lies right before the object.
    EXPECT_EQ(reinterpret_cast<const char*>(GetRefCounter(ptr.Get())) + 8, reinterpret_cast<const char*>(ptr.Get()));

    TWeakPtr<TPlain> weak(ptr);
    // Lock adds a second strong reference, so both strong and ptr have to be reset before the
    // destructor runs.
    auto strong = weak.Lock();
    EXPECT_EQ(GetRefCounter(ptr.Get())->GetRefCount(), 2);
    strong.Reset();
    ptr.Reset();
    EXPECT_EQ(ProbeStats.Destroyed, 1);
    EXPECT_FALSE(weak.Lock());
    weak.Reset();

    // Without weak references memory goes with the object.
    New<TPlain>(6).Reset();
    EXPECT_EQ(ProbeStats.Destroyed, 2);
}

TEST_F(TRefCountedTest, AdoptionAndRelease)
{
    auto ptr = New<TProbe>();
    TProbe* raw = ptr.Get();

    {
        // Built from a raw pointer alone, the smart pointer adds a reference, 1 to 2, and gives it
        // back at the end of the block.
        TIntrusivePtr<TProbe> added(raw);
        EXPECT_EQ(StrongCount(raw), 2);
    }
    EXPECT_EQ(StrongCount(raw), 1);

    // Release empties the pointer without lowering the count, so the caller now owns that
    // reference and has to hand it on.
    TProbe* released = ptr.Release();
    EXPECT_FALSE(ptr);
    EXPECT_EQ(released, raw);
    EXPECT_EQ(StrongCount(raw), 1);

    // The false argument takes over the released reference without adding one. With an increment
    // the count would be 2 with a single owner, and the object would never be destroyed.
    TIntrusivePtr<TProbe> adopted(released, false);
    EXPECT_EQ(StrongCount(raw), 1);

    auto strong = MakeStrong(raw);
    EXPECT_EQ(StrongCount(raw), 2);
    auto weak = MakeWeak(raw);
    EXPECT_EQ(WeakCount(raw), 2);
}

TEST_F(TRefCountedTest, AssignmentAndComparison)
{
    auto first = New<TProbe>(1);
    auto second = New<TProbe>(2);

    // alias names the same pointer, so the next assignments are a self-copy and a self-move.
    // Giving up the old reference before taking the new one would destroy the object, since its
    // count is 1.
    auto& alias = first;
    first = alias;
    EXPECT_EQ(StrongCount(first.Get()), 1);
    first = std::move(alias);
    EXPECT_TRUE(first);
    EXPECT_EQ(StrongCount(first.Get()), 1);

    auto third = first;
    // Drops the reference to the first object, 2 to 1, and adds one to the second, 1 to 2.
    third = second;
    EXPECT_EQ(StrongCount(first.Get()), 1);
    EXPECT_EQ(StrongCount(second.Get()), 2);
    EXPECT_TRUE(third == second);
    EXPECT_TRUE(third == second.Get());
    EXPECT_FALSE(third == first);
    EXPECT_TRUE(TIntrusivePtr<TProbe>() == nullptr);

    // A converting move hands the reference over: third becomes null and the count stays 2, held
    // by second and base.
    TIntrusivePtr<TRefCounted> base = std::move(third);
    EXPECT_FALSE(third);
    EXPECT_EQ(StrongCount(second.Get()), 2);

    first.Swap(second);
    EXPECT_EQ(first->Value, 2);
    EXPECT_EQ(second->Value, 1);
}

TEST_F(TRefCountedTest, ThrowingConstructorLeaksNothing)
{
    auto cookie = GetRefCountedTypeCookie<TProbe>();
    // The tracker is shared by the whole process and other tests also create TProbe objects, so
    // only differences between two readings mean anything.
    auto before = TRefCountedTracker::Get()->GetSlot(GetRefCountedTypeKey<TProbe>());

    EXPECT_THROW(New<TProbe>(1, /*fail*/ true), std::runtime_error);
    // The memory must be given back although no object ever existed to destroy.
    EXPECT_EQ(ProbeStats.Freed, 1);
    EXPECT_EQ(ProbeStats.Destroyed, 0);

    auto after = TRefCountedTracker::Get()->GetSlot(GetRefCountedTypeKey<TProbe>());
    EXPECT_EQ(after.GetInstancesAllocated(), before.GetInstancesAllocated());
    EXPECT_GE(cookie, 0);
}

TEST_F(TRefCountedTest, InstancesAreTracked)
{
    auto key = GetRefCountedTypeKey<TProbe>();
    auto before = TRefCountedTracker::Get()->GetSlot(key);
    {
        std::vector<TIntrusivePtr<TProbe>> probes;
        for (int index = 0; index < 10; ++index) {
            probes.push_back(New<TProbe>(index));
        }
        auto during = TRefCountedTracker::Get()->GetSlot(key);
        EXPECT_EQ(during.GetInstanceSize(), sizeof(TProbe));
        // Ten live probes add ten allocations and, with nothing freed in between, ten times the
        // instance size in live bytes.
        EXPECT_EQ(during.GetInstancesAllocated() - before.GetInstancesAllocated(), 10u);
        EXPECT_EQ(during.GetBytesAlive() - before.GetBytesAlive(), 10 * sizeof(TProbe));
    }
    auto after = TRefCountedTracker::Get()->GetSlot(key);
    // Leaving the block destroyed the vector and its probes. Freed grows by 10 while the allocated
    // total stays, which returns live bytes to the starting value.
    EXPECT_EQ(after.GetInstancesFreed() - before.GetInstancesFreed(), 10u);
    EXPECT_EQ(after.GetBytesAlive(), before.GetBytesAlive());
}

TEST_F(TRefCountedTest, ConcurrentStrongAndWeakTraffic)
{
    constexpr int ThreadCount = 8;
    constexpr int Iterations = 20000;

    for (int round = 0; round < 20; ++round) {
        auto shared = New<TProbe>(round);
        TWeakPtr<TProbe> weak(shared);
        std::atomic<int> locked = 0;
        std::vector<std::thread> threads;
        for (int thread = 0; thread < ThreadCount; ++thread) {
            // The thread number is captured by value because the loop changes it; the rest is
            // captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, thread] {
                for (int index = 0; index < Iterations; ++index) {
                    if (thread == 0 && index == Iterations / 2) {
                        // Only thread 0 touches shared, so resetting it needs no synchronization;
                        // the other threads go through weak.
                        shared.Reset();
                    }
                    if (auto strong = weak.Lock()) {
                        auto copy = strong;
                        // Holding a strong reference must keep the object alive, so Value stays
                        // readable even if shared was reset in the meantime.
                        EXPECT_EQ(copy->Value, round);
                        ++locked;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Certain to hold: thread 0 locks successfully 10000 times before it drops shared.
        EXPECT_GT(locked.load(), 0);
        EXPECT_TRUE(weak.IsExpired());
        // This weak reference still holds the memory, so it must go before Freed is checked. The
        // fixture resets once per test, not per round, hence the expected round + 1.
        weak.Reset();
        EXPECT_EQ(ProbeStats.Destroyed, round + 1);
        EXPECT_EQ(ProbeStats.Freed, round + 1);
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TRefCountedDeathTest, NullDereference)
{
    TIntrusivePtr<TProbe> null;
    // EXPECT_DEATH runs the statement in a child process and matches its error output. The line
    // number is a pattern, so edits to the header do not break the match.
    EXPECT_DEATH(null->Value, "ZR_ASSERT\\(T_\\) at library/cpp/zr/memory/intrusive_ptr.h:[0-9]+ in operator->");
}

TEST(TRefCountedDeathTest, CountUnderflow)
{
    // The new object has one strong reference: the first Unref takes the count from 1 to 0, and
    // the second finds 0 and must abort.
    EXPECT_DEATH(
        {
            auto ptr = New<TProbe>();
            GetRefCounter(ptr.Get())->Unref();
            GetRefCounter(ptr.Get())->Unref();
        },
        "ZR_ASSERT\\(oldStrongCount > 0\\) at .* in Unref");
}

////////////////////////////////////////////////////////////////////////////////

struct TCountedSingleton
{
    TCountedSingleton()
    {
        ++Constructions;
    }

    // Atomic because the constructor may run on any of the racing threads.
    static inline std::atomic<int> Constructions = 0;
};

TEST(TLeakySingletonTest, ConstructedOnceAcrossThreads)
{
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes an element of its own and the vector does not
    // reallocate under them.
    std::vector<TCountedSingleton*> seen(8);
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&, index] {
            seen[index] = LeakySingleton<TCountedSingleton>();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(TCountedSingleton::Constructions.load(), 1);
    for (auto* instance : seen) {
        EXPECT_EQ(instance, seen[0]);
    }
}

class TCountedRefCountedSingleton
    : public TRefCounted
{
public:
    TCountedRefCountedSingleton()
    {
        ++Constructions;
    }

    ~TCountedRefCountedSingleton()
    {
        ++Destructions;
    }

    static inline std::atomic<int> Constructions = 0;
    static inline std::atomic<int> Destructions = 0;
};

// Racing first calls make one object; every call hands out a reference of its own, and
// dropping them all leaves the object alive with the singleton's reference.
TEST(TLeakyRefCountedSingletonTest, MadeOnceAcrossThreadsAndNeverDestroyed)
{
    constexpr int ThreadCount = 8;
    std::vector<TIntrusivePtr<TCountedRefCountedSingleton>> seen(ThreadCount);
    {
        // Holds the workers in a spin loop until all of them have been created, which makes their
        // first calls more likely to overlap.
        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int index = 0; index < ThreadCount; ++index) {
            threads.emplace_back([&, index] {
                while (!go.load()) {
                }
                seen[index] = LeakyRefCountedSingleton<TCountedRefCountedSingleton>();
            });
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(TCountedRefCountedSingleton::Constructions.load(), 1);
    auto* instance = seen[0].Get();
    // A fatal assertion, because the checks below dereference instance.
    ASSERT_NE(instance, nullptr);
    for (const auto& pointer : seen) {
        EXPECT_EQ(pointer.Get(), instance);
    }
    // Eight references in seen plus the singleton's own make 9.
    EXPECT_EQ(instance->GetRefCount(), ThreadCount + 1);

    // Drops eight of the nine references; the raw instance pointer stays valid through the
    // remaining one.
    seen.clear();
    EXPECT_EQ(instance->GetRefCount(), 1);
    EXPECT_EQ(TCountedRefCountedSingleton::Destructions.load(), 0);
    EXPECT_EQ(LeakyRefCountedSingleton<TCountedRefCountedSingleton>().Get(), instance);
    EXPECT_EQ(TCountedRefCountedSingleton::Constructions.load(), 1);
}

} // namespace
} // namespace NZR

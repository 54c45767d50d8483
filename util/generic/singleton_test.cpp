/*
 * Exercises process-wide and per-thread singletons: one construction under concurrent first use, a
 * retry after a throwing constructor, first-call arguments, and destruction at exit. A built
 * instance outlives the test body, so tests that count constructions run in a fresh process. Tests
 * that end in an abort or an exit run in a child, and the parent judges them by exit status and by
 * the text the child wrote to stderr.
 */
#include <util/generic/singleton.h>
#include <util/system/testing/fresh_process.h>
#include <util/system/testing/run_child.h>
#include <util/system/tls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
struct TSlowToBuild
{
    static inline std::atomic<int> Built{0};
    int Value;

    TSlowToBuild()
    {
        ++Built;
        // The sleep holds the first construction open while other threads arrive. Value is set
        // only afterwards, so a pointer handed out too early could show something other than 17.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Value = 17;
    }
};

struct TThrowsOnce
{
    // Static, so the count survives the failed construction: attempt 1 throws and attempt 2
    // succeeds.
    static inline int Attempts = 0;
    int Value = 3;

    TThrowsOnce()
    {
        if (++Attempts == 1) {
            throw std::runtime_error("not yet");
        }
    }
};

struct TWithArgs
{
    TWithArgs(int a, const char* b)
        : A(a)
        , B(b)
    {
    }

    int A;
    const char* B;
};

struct TRecursive
{
    TRecursive()
    {
        // Requests the same instance from inside its own constructor, on the thread that is
        // already building it.
        Singleton<TRecursive>();
    }
};
}

TEST(TSingletonTest, ConcurrentFirstUseBuildsOnce)
{
    // In a fresh process: a singleton, once built, stays for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        std::vector<TSlowToBuild*> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            // The vector has its full size before the threads start and each thread writes only
            // its own element, so no lock is needed. The index is captured by value because the
            // loop goes on changing it.
            threads.emplace_back([&seen, i] { seen[i] = Singleton<TSlowToBuild>(); });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(TSlowToBuild::Built.load(), 1);
        for (auto* p : seen) {
            EXPECT_EQ(p, seen[0]);
        }
        EXPECT_EQ(seen[0]->Value, 17);
        // Another priority is another instance.
        EXPECT_NE(static_cast<void*>(SingletonWithPriority<TSlowToBuild, 3>()), static_cast<void*>(seen[0]));
    });
}

TEST(TSingletonTest, ThrowingConstructorLeavesItAbsent)
{
    // In a fresh process: a singleton, once built, stays for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_THROW(Singleton<TThrowsOnce>(), std::runtime_error);
        TThrowsOnce* p = Singleton<TThrowsOnce>();
        EXPECT_EQ(p->Value, 3);
        EXPECT_EQ(TThrowsOnce::Attempts, 2);
        EXPECT_EQ(Singleton<TThrowsOnce>(), p);
    });
}

TEST(TSingletonTest, FirstCallArgumentsBuildTheInstance)
{
    TWithArgs* p = Singleton<TWithArgs>(5, "five");
    EXPECT_EQ(p->A, 5);
    // The instance exists by now, so 6 and "six" are ignored and A stays 5.
    EXPECT_EQ(Singleton<TWithArgs>(6, "six"), p);
    EXPECT_EQ(p->A, 5);
}

TEST(TSingletonTest, RecursiveCreationIsFatal)
{
    auto child = NTesting::RunInChild([] { Singleton<TRecursive>(); });
    EXPECT_TRUE(child.Signalled(SIGABRT)) << child.Status;
    EXPECT_NE(child.Err.find("):  recursive singleton initialization\n"), std::string::npos) << child.Err;
    EXPECT_NE(child.Err.find("  LockRecursive(): requirement lock.load(std::memory_order_acquire) != id failed\n"),
        std::string::npos)
        << child.Err;
}

namespace {
template <int N>
struct TNamed
{
    ~TNamed()
    {
        fprintf(stderr, "~%d;", N);
    }
};

struct TInspected
{
    // The 13 bytes not listed start as zero, so none of the 16 holds 0xBA before destruction.
    unsigned char Bytes[16] = {1, 2, 3};
};

TInspected* Inspected = nullptr;

void CheckTrash(void*)
{
    bool trash = true;
    for (unsigned char b : Inspected->Bytes) {
        trash = trash && b == 0xBA;
    }
    fprintf(stderr, "trash=%d;", trash ? 1 : 0);
}
}

TEST(TSingletonTest, DestroyedAtExitInPriorityThenReverseCreationOrder)
{
    auto child = NTesting::RunInChild([] {
        SingletonWithPriority<TNamed<0>, 0>();
        // These two share the default priority, so creation order decides between them: 2 is
        // destroyed before 1.
        Singleton<TNamed<1>>();
        Singleton<TNamed<2>>();
        SingletonWithPriority<TNamed<3>, 100000>();
        exit(0);
    });
    EXPECT_TRUE(child.Exited(0));
    EXPECT_EQ(child.Err, "~3;~2;~1;~0;");
}

TEST(TSingletonTest, DestroyedInstanceIsFilledWithTrash)
{
    auto child = NTesting::RunInChild([] {
        Inspected = SingletonWithPriority<TInspected, 50>();
        // Callbacks with larger priorities run earlier, so 10 comes after the instance registered
        // with 50.
        AtExit(CheckTrash, nullptr, 10); // runs after the destroyer
        exit(0);
    });
    EXPECT_TRUE(child.Exited(0));
    EXPECT_EQ(child.Err, "trash=1;");
}

namespace {
struct TPerThread
{
    int Calls = 0;
};
}

TEST(TSingletonTest, FastTlsSingletonIsPerThread)
{
    TPerThread* mine = FastTlsSingleton<TPerThread>();
    mine->Calls = 5;
    EXPECT_EQ(FastTlsSingleton<TPerThread>(), mine);
    TPerThread* other = nullptr;
    std::thread([&] {
        other = FastTlsSingleton<TPerThread>();
        EXPECT_EQ(other->Calls, 0);
    }).join();
    // The other thread has been joined, so its pointer is only compared here and not dereferenced.
    EXPECT_NE(other, mine);
    EXPECT_EQ(mine->Calls, 5);
}

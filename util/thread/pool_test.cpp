/*
 * Drives the pool through its public calls and checks limits, order, draining, names, exceptions,
 * resources, failed starts and fork. Where the state of the queue matters, a blocker job first
 * occupies the only worker and the test polls until it is running, so that the number of queued
 * jobs is exact. Logging, the fatal exception and fork are tested in child processes made by
 * RunInChild, which are judged by exit status and error output. Jobs live on the test's stack or
 * in its containers, so the pool has to be done with them before they go out of scope.
 */
#include "pool.h"

#include <util/system/event.h>
#include <util/system/testing/run_child.h>
#include <util/system/testing/thread_state.h>
#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
// Wraps a function as a job. The pool keeps only its address, so one object can be added many
// times and must outlive its last run. With several workers those runs may overlap, so the
// function has to allow for that.
class TFuncJob : public IObjectInQueue
{
public:
    explicit TFuncJob(std::function<void()> f)
        : F_(std::move(f))
    {
    }

    void Process(void*) override
    {
        F_();
    }

private:
    std::function<void()> F_;
};

// A job that waits until released.
class TGate
{
public:
    void Open()
    {
        Event_.Signal();
    }

    void Wait()
    {
        Event_.Wait();
    }

private:
    // Manual reset: one Open() lets through everyone waiting and everyone who comes later.
    TSystemEvent Event_{TSystemEvent::ManualReset};
};

// Polls for something that takes milliseconds; the limit is for a broken test only.
bool Eventually(const std::function<bool()>& cond)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Catches a condition that came true during the last sleep.
    return cond();
}

// Runs `add` on a thread of its own and returns once that thread is blocked in it.
std::thread StartBlockedAdder(const std::function<void()>& add)
{
    std::atomic<pid_t> id{0};
    // The thread touches id only until this function has seen it set, so id may live on this stack
    // frame. add is copied, because the thread goes on using it after the return.
    std::thread adder([&id, add] {
        id = NTesting::CurrentThreadId();
        add();
    });
    while (!id.load()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(NTesting::WaitUntilBlocked(id.load()));
    return adder;
}

std::string Message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}
}

TEST(ThreadPoolTest, NotStarted)
{
    TThreadPool pool;
    EXPECT_EQ(pool.Size(), 0u);
    // Stopping a pool that was never started is allowed and leaves it not started.
    pool.Stop();
    TFuncJob job([] {});
    const std::string message = Message([&] { pool.Add(&job); });
    EXPECT_NE(message.find("util/thread/pool.cpp:"), std::string::npos) << message;
    EXPECT_NE(message.find(": mtp queue not started"), std::string::npos) << message;
    EXPECT_THROW(pool.Add(&job), TThreadPoolException);
}

TEST(ThreadPoolTest, ZeroThreadsRunInTheAddingThread)
{
    for (bool catching : {true, false}) {
        TThreadPool pool(TThreadPoolParams().SetCatching(catching));
        pool.Start(0);
        std::thread::id ranOn;
        // ranOn needs no lock: with 0 threads, Add returns only after the job has run on this same
        // thread.
        TFuncJob job([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_TRUE(pool.Add(&job));
        EXPECT_EQ(ranOn, std::this_thread::get_id());

        TFuncJob throwing([] { throw std::runtime_error("job failed"); });
        // The adder gets the exception whichever way catching is set, since no worker is there to
        // catch or report it.
        EXPECT_THROW(pool.Add(&throwing), std::runtime_error);
    }
}

TEST(ThreadPoolTest, QueueLimit)
{
    TThreadPool pool;
    pool.Start(1, 2);
    EXPECT_EQ(pool.GetThreadCountExpected(), 1u);
    EXPECT_EQ(pool.GetMaxQueueSize(), 2u);

    TGate gate;
    std::atomic<bool> blocked{false};
    std::atomic<int> done{0};
    TFuncJob blocker([&] {
        blocked = true;
        gate.Wait();
    });
    TFuncJob job([&] { ++done; });

    ASSERT_TRUE(pool.Add(&blocker));
    // The blocker must have left the queue first. While queued it would count against the limit of
    // 2, and the second add of job would be refused.
    ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
    EXPECT_TRUE(pool.Add(&job));
    EXPECT_TRUE(pool.Add(&job));
    EXPECT_EQ(pool.Size(), 2u);
    // Two jobs are queued and the limit is 2, so the add is refused at once; waiting for room is
    // off by default.
    EXPECT_FALSE(pool.Add(&job));
    EXPECT_THROW(pool.SafeAdd(&job), TThreadPoolException);
    EXPECT_NE(Message([&] { pool.SafeAdd(&job); }).find(": can not add object to queue"), std::string::npos);

    gate.Open();
    pool.Stop();
    // Only the two accepted adds led to a run; the three refused ones left nothing in the queue.
    EXPECT_EQ(done, 2);
    EXPECT_EQ(pool.Size(), 0u);
}

TEST(ThreadPoolTest, BlockOnFullWaitsForRoom)
{
    TThreadPool pool(TThreadPoolParams().SetBlocking(true));
    pool.Start(1, 2);

    TGate gate;
    std::atomic<bool> blocked{false};
    std::atomic<int> done{0};
    TFuncJob blocker([&] {
        blocked = true;
        gate.Wait();
    });
    TFuncJob job([&] { ++done; });
    ASSERT_TRUE(pool.Add(&blocker));
    ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
    ASSERT_TRUE(pool.Add(&job));
    ASSERT_TRUE(pool.Add(&job));

    // -1 means that Add has not returned yet, which keeps it apart from false (0) and true (1).
    std::atomic<int> thirdResult{-1};
    std::thread adder = StartBlockedAdder([&] { thirdResult = pool.Add(&job); });
    EXPECT_EQ(thirdResult, -1); // still waiting for room

    // The freed worker finishes the blocker and pops a queued job, which makes room for the
    // waiting adder. With the two jobs already queued that gives 3 runs.
    gate.Open();
    adder.join();
    EXPECT_EQ(thirdResult, 1);
    pool.Stop();
    EXPECT_EQ(done, 3);
}

TEST(ThreadPoolTest, UnlimitedQueueAndOrder)
{
    TThreadPool pool;
    pool.Start(1); // queueSizeLimit 0: no limit
    TGate gate;
    TFuncJob blocker([&] { gate.Wait(); });
    ASSERT_TRUE(pool.Add(&blocker));

    // Needs no lock: the single worker is the only writer, and the test reads it after Stop.
    std::vector<int> order;
    std::vector<TFuncJob> jobs;
    jobs.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        jobs.emplace_back([&order, i] { order.push_back(i); });
    }
    // Jobs are added only once the vector is complete, because the pool keeps their addresses.
    for (auto& job : jobs) {
        ASSERT_TRUE(pool.Add(&job));
    }
    gate.Open();
    pool.Stop();
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[i], i);
    }
}

TEST(ThreadPoolTest, StopDrainsTheQueue)
{
    TThreadPool pool;
    pool.Start(4);
    std::atomic<int> done{0};
    std::atomic<int> refusedDuringStop{0};
    TGate stopBegan;
    TFuncJob late([] {});
    TFuncJob job([&] {
        stopBegan.Wait();
        ++done;
        // Adds made by jobs while the pool stops are refused.
        if (!pool.Add(&late)) {
            ++refusedDuringStop;
        }
    });
    // Holds the jobs back until an add is refused: Stop has begun (however late this
    // thread gets to call it) with nearly all of them still queued.
    TFuncJob watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Each accepted add only queues another empty job. The first refusal shows that Stopping_
        // is set, and only then may the counted jobs go on.
        while (pool.Add(&late) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopBegan.Open();
    });
    ASSERT_TRUE(pool.Add(&watcher));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pool.Add(&job));
    }
    pool.Stop();
    // With the watcher on one of the 4 workers, at most 3 of the 100 jobs can have been taken when
    // the stop began. The others were still queued and had to run all the same.
    EXPECT_EQ(done, 100);
    EXPECT_EQ(refusedDuringStop, 100);
    // Once Stop has returned, the pool counts as not started and Add throws, where during the stop
    // it returned false.
    EXPECT_THROW(pool.Add(&job), TThreadPoolException);
}

TEST(ThreadPoolTest, WaitingAdderGivesUpAtStop)
{
    TThreadPool pool(TThreadPoolParams().SetBlocking(true));
    pool.Start(1, 1);
    TGate gate;
    std::atomic<bool> blocked{false};
    TFuncJob blocker([&] {
        blocked = true;
        gate.Wait();
    });
    TFuncJob job([] {});
    ASSERT_TRUE(pool.Add(&blocker));
    ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
    // Fills the queue, whose limit is 1, so that the next add has to wait.
    ASSERT_TRUE(pool.Add(&job));

    std::atomic<int> result{-1};
    std::thread adder = StartBlockedAdder([&] { result = pool.Add(&job); });
    EXPECT_EQ(result, -1);

    // Stop cannot return while the gate is closed, so it gets a thread of its own. The adder must
    // be released by the stop itself, as the blocked worker makes no room.
    std::thread stopper([&] { pool.Stop(); });
    ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result, 0);
    // Opened only after the adder's result has been checked; otherwise a popped job could have
    // been what woke it.
    gate.Open();
    stopper.join();
    adder.join();
}

TEST(ThreadPoolTest, WorkerNames)
{
    const auto names = [](const TThreadPoolParams& params, size_t threads) {
        std::mutex lock;
        std::set<std::string> seen;
        TThreadPool pool(params);
        // The second round shows that a new Start numbers its workers from 0 again.
        for (int round = 0; round < 2; ++round) {
            pool.Start(threads);
            std::atomic<size_t> arrived{0};
            TGate gate;
            // One job per worker: each waits until all workers hold one.
            TFuncJob job([&] {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    seen.insert(std::string(TThread::CurrentThreadName()) + "#" + std::to_string(round));
                }
                // The last worker to arrive opens the gate. Until then no worker can take a second
                // job, so each one records its own name.
                if (++arrived == threads) {
                    gate.Open();
                }
                gate.Wait();
            });
            for (size_t i = 0; i < threads; ++i) {
                EXPECT_TRUE(pool.Add(&job));
            }
            // Has to come before the end of the round, since the jobs use arrived and gate, which
            // are local to it.
            pool.Stop();
        }
        return seen;
    };

    EXPECT_EQ(names(TThreadPoolParams().SetThreadNamePrefix("w"), 3),
        (std::set<std::string>{"w0#0", "w1#0", "w2#0", "w0#1", "w1#1", "w2#1"}));
    // Both workers share the plain name, so the set keeps one entry for each round.
    EXPECT_EQ(names(TThreadPoolParams("plain"), 2), (std::set<std::string>{"plain#0", "plain#1"}));
    // The last setter wins: SetThreadName turns off the numbering that the prefix had turned on.
    EXPECT_EQ(TThreadPoolParams("x").SetThreadNamePrefix("y").SetThreadName("z").NumberThreads, false);

    // Without a name the workers keep the thread layer's default, the program's name.
    const std::string program(TThread::CurrentThreadName());
    EXPECT_EQ(names(TThreadPoolParams(), 1), (std::set<std::string>{program + "#0", program + "#1"}));
}

TEST(ThreadPoolTest, CaughtExceptionsAreLogged)
{
    const auto result = NTesting::RunInChild([] {
        // Set inside the child, so the environment of the test process stays as it was.
        setenv("DBGOUT", "1", 1);
        TThreadPool pool;
        pool.Start(1);
        TFuncJob throwing([] { throw std::runtime_error("job went wrong"); });
        std::atomic<bool> next{false};
        // With one worker the jobs run in order, so this one shows that the worker survived the
        // exception before it.
        TFuncJob after([&] { next = true; });
        pool.Add(&throwing);
        pool.Add(&after);
        pool.Stop();
        if (!next) {
            _exit(3);
        }
    });
    EXPECT_TRUE(result.Exited(0)) << result.Status << result.Err;
    EXPECT_EQ(result.CountInErr("[mtp queue] "), 1u) << result.Err;
    EXPECT_NE(result.Err.find("[mtp queue] (std::runtime_error) job went wrong\n"), std::string::npos) << result.Err;
}

TEST(ThreadPoolTest, UncaughtExceptionEndsTheProcessInsteadOfHangingStop)
{
    const auto result = NTesting::RunInChild([] {
        TThreadPool pool(TThreadPoolParams().SetCatching(false));
        pool.Start(2);
        TFuncJob throwing([] { throw std::runtime_error("nobody catches this"); });
        pool.Add(&throwing);
        pool.Stop();
        // Reached only if Stop returns despite the exception; the exit with status 5 then fails
        // the check for SIGABRT.
        _exit(5);
    },
        20);
    EXPECT_TRUE(result.Signalled(SIGABRT)) << result.Status << result.Err;
    EXPECT_NE(result.Err.find("nobody catches this"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("[mtp queue]"), std::string::npos) << result.Err;
}

TEST(ThreadPoolTest, ThreadSpecificResources)
{
    // Gives each worker a number of its own on the heap, 1 to 3 for three workers, and counts
    // creations and destructions.
    class TResourcePool : public TThreadPool
    {
    public:
        std::atomic<int> Created{0};
        std::atomic<int> Destroyed{0};

        void* CreateThreadSpecificResource() override
        {
            return new int(++Created);
        }

        void DestroyThreadSpecificResource(void* resource) override
        {
            delete static_cast<int*>(resource);
            ++Destroyed;
        }
    };

    class TResourceJob : public IObjectInQueue
    {
    public:
        std::mutex Lock;
        std::set<int> Seen;

        void Process(void* resource) override
        {
            std::lock_guard<std::mutex> guard(Lock);
            Seen.insert(*static_cast<int*>(resource));
        }
    };

    TResourcePool pool;
    pool.Start(3);
    TResourceJob job;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(pool.Add(&job));
    }
    // Stopped explicitly while the object is still a TResourcePool. From the base class
    // destructor, the workers' virtual call would reach the default hook instead of the one that
    // deletes the number.
    pool.Stop();
    EXPECT_EQ(pool.Created, 3);
    EXPECT_EQ(pool.Destroyed, 3);
    // Which numbers turn up is left open, since one quick worker may process all 300 jobs.
    for (int id : job.Seen) {
        EXPECT_TRUE(id >= 1 && id <= 3);
    }
}

TEST(ThreadPoolTest, FailedStartKeepsThePreviousWorkers)
{
    // Creates one thread, then fails.
    class TFlakyFactory : public IThreadFactory
    {
    public:
        // How many threads may still be created. Refused calls count it down too, so the test sets
        // it again before each start.
        int Left = 1;

    private:
        IThread* DoCreate() override
        {
            if (Left-- <= 0) {
                throw std::runtime_error("no more threads");
            }
            return SystemFactoryThread();
        }

        static IThread* SystemFactoryThread()
        {
            // Wraps a system thread. DoCreate has to return a thread that is not running yet,
            // while the system factory's Run creates and starts in one step, so the real thread is
            // made in DoRun.
            class TForward : public IThread
            {
            public:
                ~TForward() override = default;

            private:
                void DoRun(IThreadAble* func) override
                {
                    Thread_ = SystemThreadFactory()->Run(func);
                }

                void DoJoin() override
                {
                    Thread_->Join();
                }

                THolder<IThread> Thread_;
            };
            return new TForward();
        }
    };

    TFlakyFactory flaky;
    TThreadPool flakyPool(TThreadPoolParams().SetFactory(&flaky));
    // The first worker is created and the second fails. The first is stopped again, and the pool
    // stays not started.
    EXPECT_THROW(flakyPool.Start(3), std::runtime_error);
    EXPECT_EQ(flakyPool.Size(), 0u);
    TFuncJob job([] {});
    EXPECT_THROW(flakyPool.Add(&job), TThreadPoolException);

    flaky.Left = 1;
    flakyPool.Start(1, 5);
    flaky.Left = 1;
    // One new worker starts and the second fails. The exception leaves before Impl_ is replaced,
    // so the earlier run with 1 worker and a limit of 5 goes on.
    EXPECT_THROW(flakyPool.Start(2), std::runtime_error);
    EXPECT_EQ(flakyPool.GetThreadCountExpected(), 1u);
    EXPECT_EQ(flakyPool.GetMaxQueueSize(), 5u);
    std::atomic<bool> ran{false};
    TFuncJob check([&] { ran = true; });
    EXPECT_TRUE(flakyPool.Add(&check));
    flakyPool.Stop();
    EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, PoolBackedThreads)
{
    class TBody : public IThreadFactory::IThreadAble
    {
    public:
        std::atomic<int> Runs{0};
        std::atomic<bool> Throw{false};

    private:
        void DoExecute() override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++Runs;
            if (Throw) {
                throw std::runtime_error("swallowed");
            }
        }
    };

    TThreadPool pool;
    pool.Start(2);
    TBody body;
    auto first = pool.Run(&body);
    // The first body may still be sleeping and see this change, so one or both runs may throw. The
    // test holds either way, because Runs is counted before the throw.
    body.Throw = true;
    auto second = pool.Run(&body);
    // Returns for a body that threw just as for one that ended normally.
    first->Join();
    second->Join();
    EXPECT_EQ(body.Runs, 2);

    pool.Stop();
    // Run adds a job, and a stopped pool refuses it with an exception.
    EXPECT_THROW(pool.Run(&body), TThreadPoolException);

    // The system factory joins its threads too.
    TBody plain;
    // Throw stays false here: an exception leaving the body of a system thread would end the
    // process.
    auto sys = SystemThreadFactory()->Run(&plain);
    sys->Join();
    EXPECT_EQ(plain.Runs, 1);
}

TEST(ThreadPoolTest, RestartsInAForkedChild)
{
#if defined(K_SANITIZER_THREAD)
    GTEST_SKIP() << "ThreadSanitizer does not support new threads after a multi-threaded fork";
#endif
    TThreadPool pool(TThreadPoolParams().SetThreadNamePrefix("forkpool"));
    pool.Start(3, 10);
    // Idle parent workers wait on the pool's condition variable at the moment of the fork.
    // One job per worker, each waiting for all: every worker is up and has run a job.
    std::atomic<int> parentDone{0};
    TGate allArrived;
    TFuncJob parentJob([&] {
        if (++parentDone == 3) {
            allArrived.Open();
        }
        allArrived.Wait();
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Add(&parentJob));
    }
    ASSERT_TRUE(Eventually([&] { return parentDone.load() == 3 && pool.Size() == 0; }));

    // A thread that keeps starting and stopping pools keeps their registry (and its lock)
    // busy at the moments of the forks. Its pools have no workers, so that no fork lands in
    // the middle of a thread's creation. The sanitizers' allocators are not fork-safe (a
    // child can hang in malloc when another thread allocated at the fork), so there the
    // churn is left out.
#if defined(K_SANITIZER_ADDRESS) || defined(K_SANITIZER_THREAD)
    constexpr bool churnAtFork = false;
#else
    constexpr bool churnAtFork = true;
#endif
    std::atomic<bool> stop{!churnAtFork};
    // Without the churn it starts at 10, so that the wait below ends at once.
    std::atomic<int> churned{churnAtFork ? 0 : 10};
    std::thread churn([&stop, &churned] {
        while (!stop) {
            TThreadPool p;
            p.Start(0);
            ++churned;
        }
    });
    // Holds back the first fork until the churn is well under way.
    while (churned < 10) {
        std::this_thread::yield();
    }

    for (int round = 0; round < 10; ++round) {
        // The exit codes 2 to 6 tell which step failed in the child.
        const auto result = NTesting::RunInChild([&pool] {
            // The child must see an empty pool, and must get the answer without waiting for a lock
            // that a parent thread may have held at the fork.
            if (pool.Size() != 0) {
                _exit(2);
            }
            std::atomic<bool> ran{false};
            std::atomic<bool> onOtherThread{false};
            TFuncJob job([&] {
                // The prefix shows that a pool worker ran the job, and not the thread that called
                // Add.
                onOtherThread = TThread::CurrentThreadName().StartsWith("forkpool");
                ran = true;
            });
            // The first Add after the fork: it starts 3 new workers and then queues the job for
            // them.
            if (!pool.Add(&job)) {
                _exit(3);
            }
            if (pool.GetThreadCountExpected() != 3 || pool.GetMaxQueueSize() != 10) {
                _exit(4);
            }
            // Waits for the job, so both flags are final when they are read.
            pool.Stop();
            if (!ran || !onOtherThread) {
                _exit(5);
            }
            // A new pool works in the child as well.
            TThreadPool fresh;
            // Registering a pool takes the registry's lock, so this also shows that the lock is
            // free in the child.
            fresh.Start(2);
            if (!fresh.Add(&job)) {
                _exit(6);
            }
        },
            10);
        EXPECT_TRUE(result.Exited(0)) << "round " << round << ": " << result.Status << " " << result.Err;
    }
    stop = true;
    churn.join();

    // The parent's pool is untouched.
    EXPECT_TRUE(pool.Add(&parentJob));
    // The gate has been open since the third run, so this fourth one passes straight through. The
    // children counted in their own copies of the memory, which leaves 4 here.
    pool.Stop();
    EXPECT_EQ(parentDone, 4);
}

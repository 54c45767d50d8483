#include <zr/zr/core/concurrency/thread.h>

#include <zr/zr/core/concurrency/scheduler_thread.h>
#include <zr/zr/core/concurrency/thread_pool.h>

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/misc/proc.h>
#include <zr/zr/core/misc/shutdown.h>

#include <util/system/testing/fresh_process.h>
#include <util/system/testing/run_child.h>
#include <util/system/testing/thread_state.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

class TTestThread
    : public TThread
{
public:
    using TThread::TThread;

    std::atomic<int> Runs = 0;
    std::atomic<bool> Release = false;
    std::atomic<uint64_t> BodyThreadId = 0;
    std::atomic<int> StopPrologues = 0;
    std::atomic<int> StopEpilogues = 0;
    bool StopSelf = false;
    // Cleared: a stop waits until the test sets Release.
    bool ReleaseOnStop = true;
    // Set: StartPrologue waits (setting InPrologue) until the test clears it.
    std::atomic<bool> HoldPrologue = false;
    std::atomic<bool> InPrologue = false;
    // Set: the next StartPrologue throws (and clears it).
    bool ThrowInPrologue = false;

protected:
    void StartPrologue() override
    {
        InPrologue = true;
        if (std::exchange(ThrowInPrologue, false)) {
            throw std::runtime_error("Prologue failed");
        }
        while (HoldPrologue) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void ThreadMain() override
    {
        ++Runs;
        BodyThreadId = GetCurrentThreadId();
        if (StopSelf) {
            Stop();
        }
        while (!Release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void StopPrologue() override
    {
        ++StopPrologues;
        if (ReleaseOnStop) {
            Release = true;
        }
    }

    void StopEpilogue() override
    {
        ++StopEpilogues;
    }
};

TEST(TThreadTest, ConcurrentStartsCreateOneThread)
{
    auto thread = New<TTestThread>("TestThread");
    EXPECT_EQ(thread->GetThreadId(), InvalidThreadId);

    std::vector<std::thread> starters;
    std::atomic<int> started = 0;
    for (int index = 0; index < 4; ++index) {
        starters.emplace_back([&] { started += thread->Start(); });
    }
    for (auto& starter : starters) {
        starter.join();
    }
    EXPECT_EQ(started.load(), 4);
    EXPECT_NE(thread->GetThreadId(), InvalidThreadId);
    EXPECT_NE(thread->GetThreadId(), GetCurrentThreadId());

    thread->Stop();
    EXPECT_EQ(thread->Runs.load(), 1);
    EXPECT_EQ(thread->BodyThreadId.load(), thread->GetThreadId());
    EXPECT_EQ(thread->StopPrologues.load(), 1);
    EXPECT_EQ(thread->StopEpilogues.load(), 1);
    EXPECT_TRUE(thread->IsStopping());

    // Stopped is final.
    EXPECT_FALSE(thread->Start());
    thread->Stop();
    EXPECT_EQ(thread->StopPrologues.load(), 1);
}

TEST(TThreadTest, StopBeforeStartRefusesLaterStart)
{
    auto thread = New<TTestThread>("TestThread");
    thread->Stop();
    EXPECT_FALSE(thread->Start());
    EXPECT_EQ(thread->Runs.load(), 0);
    EXPECT_EQ(thread->StopPrologues.load(), 0);
}

TEST(TThreadTest, StopFromItsOwnBodyDetaches)
{
    auto thread = New<TTestThread>("TestThread");
    thread->StopSelf = true;
    EXPECT_TRUE(thread->Start());
    // The body stops itself: the hooks run on the thread and it detaches instead of
    // joining itself. A later stop from here waits for the body to end.
    while (thread->StopEpilogues.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread->Stop();
    EXPECT_EQ(thread->StopPrologues.load(), 1);
    EXPECT_EQ(thread->StopEpilogues.load(), 1);
}

// The start runs its hooks without the thread's lock; a stop that comes meanwhile still
// waits for the start to end, and then stops the running thread.
TEST(TThreadTest, StopDuringAStartWaitsForIt)
{
    auto thread = New<TTestThread>("TestThread");
    thread->HoldPrologue = true;
    bool started = false;
    std::thread starter([&] { started = thread->Start(); });
    while (!thread->InPrologue) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<pid_t> stopperId = 0;
    std::thread stopper([&] {
        stopperId = ::NTesting::CurrentThreadId();
        thread->Stop();
    });
    while (!stopperId) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(::NTesting::WaitUntilBlocked(stopperId));
    EXPECT_EQ(thread->StopPrologues.load(), 0);

    thread->HoldPrologue = false;
    starter.join();
    stopper.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(thread->Runs.load(), 1);
    EXPECT_EQ(thread->StopPrologues.load(), 1);
    EXPECT_EQ(thread->StopEpilogues.load(), 1);
}

// A hook that throws ends the start with its exception and leaves the thread as it was:
// a later start runs, and a stop neither waits for the failed start nor skips the thread.
TEST(TThreadTest, StartPrologueThatThrowsLeavesTheThreadStartable)
{
    auto thread = New<TTestThread>("TestThread");
    thread->ThrowInPrologue = true;
    EXPECT_THROW(thread->Start(), std::runtime_error);
    EXPECT_FALSE(thread->IsStarted());
    EXPECT_FALSE(thread->IsStopping());

    EXPECT_TRUE(thread->Start());
    thread->Stop();
    EXPECT_EQ(thread->Runs.load(), 1);
    EXPECT_EQ(thread->StopPrologues.load(), 1);
}

TEST(TThreadTest, DestroyingUnstartedThreadDoesNothing)
{
    auto thread = New<TTestThread>("TestThread");
    thread.Reset();
    SUCCEED();
}

// Only the forking thread goes on in a child: a thread started before the fork counts as
// stopped there, whether it ran or was being stopped, and a stop neither wakes it nor waits
// for it. In the parent it runs on.
TEST(TThreadTest, ThreadsStartedBeforeAForkCountAsStoppedInTheChild)
{
    for (bool stopping : {false, true}) {
        EXPECT_IN_FRESH_PROCESS({
            auto thread = New<TTestThread>("TestThread");
            thread->ReleaseOnStop = !stopping;
            ASSERT_TRUE(thread->Start());
            std::thread stopper;
            if (stopping) {
                stopper = std::thread([&] { thread->Stop(); });
                while (thread->StopPrologues.load() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            // The bound only turns a hang into a failure (SIGALRM).
            auto child = ::NTesting::RunInChild([&] {
                bool counted = thread->IsStopping() && !thread->Start();
                thread->Stop();
                thread->Stop();
                ::_exit(counted && thread->StopPrologues.load() == (stopping ? 1 : 0) ? 0 : 1);
            },
                /*timeoutSeconds*/ 60);
            EXPECT_TRUE(child.Exited(0)) << child.Status << "\n"
                                         << child.Err;

            EXPECT_EQ(thread->IsStopping(), stopping);
            if (stopping) {
                thread->Release = true;
                stopper.join();
            } else {
                thread->Stop();
            }
            EXPECT_EQ(thread->StopPrologues.load(), 1);
            EXPECT_EQ(thread->StopEpilogues.load(), 1);
        }) << stopping;
    }
}

////////////////////////////////////////////////////////////////////////////////

// fork(), with a child that ends by SIGALRM should it still run after 60 s: a child that
// hangs must not keep the test's output pipes open.
pid_t ForkBounded()
{
    auto pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
    }
    return pid;
}

// Waits at most 60 s for the condition; the bound only turns a hang into a failure.
bool WaitFor(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class EForkIn
{
    StartPrologue,
    StartEpilogue,
    OnStart,
};

// A scheduler thread that forks in one of its start hooks; ForkedPid is 0 in the child.
class TForkingThread
    : public TSchedulerThread
{
public:
    explicit TForkingThread(EForkIn forkIn)
        : TSchedulerThread(New<NThreading::TEventCount>(), "ForkHooks", "ForkHooks")
        , ForkIn_(forkIn)
    { }

    pid_t ForkedPid = -1;

protected:
    void StartPrologue() override
    {
        ForkIn(EForkIn::StartPrologue);
        TSchedulerThread::StartPrologue();
    }

    void StartEpilogue() override
    {
        ForkIn(EForkIn::StartEpilogue);
        TSchedulerThread::StartEpilogue();
    }

    void OnStart() override
    {
        ForkIn(EForkIn::OnStart);
    }

    TCallback<void()> BeginExecute() override
    {
        return {};
    }

    void EndExecute() override
    { }

private:
    const EForkIn ForkIn_;

    void ForkIn(EForkIn hook)
    {
        if (hook == ForkIn_) {
            ForkedPid = ForkBounded();
        }
    }
};

// Starts a thread whose hook forks. The child runs the framework's shutdown and ends
// with 10 when Start gave true there (the thread started in the child), 11 when false
// (the thread stayed in the parent).
pid_t StartThreadForkingIn(EForkIn hook)
{
    auto thread = New<TForkingThread>(hook);
    bool started = thread->Start();
    if (thread->ForkedPid == 0) {
        Shutdown();
        ::_exit(started ? 10 : 11);
    }
    EXPECT_TRUE(started);
    thread->Stop();
    return thread->ForkedPid;
}

// A fork in any hook that runs user code (a thread's start hooks, a shutdown callback,
// a pool's action) returns in both processes, and so does what called the hook: no lock
// that a fork waits for is held around them. The child then ends, by a shutdown of its
// own where it can, with the status that tells what it saw.
TEST(TThreadDeathTest, HooksThatForkReturnInBothProcesses)
{
    struct TCase
    {
        const char* Name;
        // Runs the hook; in the child it ends the process, in the parent it returns the
        // child's pid.
        std::function<pid_t()> ForkInHook;
        int ChildExitCode;
    };
    const std::vector<TCase> cases{
        {"StartPrologue", [] { return StartThreadForkingIn(EForkIn::StartPrologue); }, 10},
        {"StartEpilogue", [] { return StartThreadForkingIn(EForkIn::StartEpilogue); }, 11},
        {"OnStart", [] { return StartThreadForkingIn(EForkIn::OnStart); }, 11},
        {"a shutdown callback", [] {
             static pid_t pid = -1;
             auto cookie = RegisterShutdownCallback("Forks", [] { pid = ForkBounded(); });
             Shutdown();
             // Here the shutdown has ended in either process.
             if (pid == 0) {
                 ::_exit(12);
             }
             return pid;
         },
            12},
        {"a thread pool's action", [] {
             auto pool = New<TThreadPool>(1, "ForkAction");
             auto pid = Bind([] {
                 auto pid = ForkBounded();
                 if (pid == 0) {
                     Shutdown();
                     ::_exit(13);
                 }
                 return pid;
             })
                            .AsyncVia(pool->GetInvoker())
                            .Run()
                            .Get()
                            .ValueOrThrow();
             return pid;
         },
            13},
        {"a start under way on another thread", [] {
             // The fork is made here while another thread is inside the start: the child
             // has no one to end that start, so the thread counts as stopped there.
             auto thread = New<TTestThread>("Gated");
             thread->HoldPrologue = true;
             bool started = false;
             std::thread starter([&] { started = thread->Start(); });
             EXPECT_TRUE(WaitFor([&] { return thread->InPrologue.load(); }));
             auto pid = ForkBounded();
             if (pid == 0) {
                 bool counted = thread->IsStopping() && !thread->Start();
                 thread->Stop();
                 Shutdown();
                 ::_exit(counted ? 14 : 15);
             }
             thread->HoldPrologue = false;
             starter.join();
             EXPECT_TRUE(started);
             thread->Stop();
             EXPECT_EQ(thread->Runs.load(), 1);
             EXPECT_EQ(thread->StopPrologues.load(), 1);
             return pid;
         },
            14},
    };
    for (const auto& testCase : cases) {
        // The bound only turns a hang (of a fork that waits for a lock held around the
        // hook) into a failure (SIGALRM).
        auto child = ::NTesting::RunInChild([&] {
            ::NTesting::RunAndExitWithFailures([&] {
                auto pid = testCase.ForkInHook();
                ASSERT_GT(pid, 0);
                auto status = ::NTesting::WaitForChild(pid, /*timeoutSeconds*/ 60);
                ASSERT_TRUE(status) << "the child still ran after 60 s";
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == testCase.ChildExitCode)
                    << "the child's status: " << *status;
            });
        },
            /*timeoutSeconds*/ 120);
        EXPECT_TRUE(child.Exited(0)) << testCase.Name << ": " << child.Status << "\n"
                                     << child.Err;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

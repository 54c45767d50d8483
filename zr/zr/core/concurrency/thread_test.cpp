#include <zr/zr/core/concurrency/thread.h>

#include <zr/zr/core/misc/proc.h>

#include <util/system/testing/fresh_process.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

protected:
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

} // namespace
} // namespace NZR::NConcurrency

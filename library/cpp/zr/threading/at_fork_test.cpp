#include <library/cpp/zr/threading/at_fork.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <util/system/testing/fresh_process.h>
#include <util/system/testing/thread_state.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace NZR::NThreading {
namespace {

using namespace std::chrono_literals;

// What the handlers of this test saw, in order; the child reports its own over a pipe.
std::string Trace;

TEST(TAtForkManagerTest, HandlersRunInRegistrationOrderAcrossFork)
{
    // In a fresh process: handler sets stay registered for the life of the process, and a
    // process takes eight at most.
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_EQ(GetForkLock(), TAtForkManager::Get()->GetForkLock());

        RegisterAtForkHandlers(
            [] { Trace += "P0"; },
            [] { Trace += "A0"; },
            [] { Trace += "C0"; });
        // A set without a parent handler is skipped in that phase only.
        RegisterAtForkHandlers(
            [] { Trace += "P1"; },
            nullptr,
            [] { Trace += "C1"; });
        RegisterAtForkHandlers(
            [] {
                Trace += "P2";
                // The prepare phase runs before the fork lock is taken.
                Trace += GetForkLock()->IsLockedByWriter() ? "w" : "-";
            },
            [] {
                Trace += "A2";
                Trace += GetForkLock()->IsLocked() ? "w" : "-";
            },
            [] {
                Trace += "C2";
                Trace += GetForkLock()->IsLocked() ? "w" : "-";
            });

        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);

        Trace.clear();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's trace: the prepare phase (inherited) and the child phase.
            [[maybe_unused]] auto written = ::write(pipeFds[1], Trace.data(), Trace.size());
            _exit(0);
        }
        ::close(pipeFds[1]);

        char buffer[256];
        std::string childTrace;
        ssize_t bytes;
        while ((bytes = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
            childTrace.append(buffer, bytes);
        }
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        EXPECT_EQ(Trace, "P0P1P2-A0A2-");
        EXPECT_EQ(childTrace, "P0P1P2-C0C1C2-");
    });
}

TEST(TAtForkManagerTest, ForkWaitsForForkAwareLocks)
{
    TForkAwareSpinLock lock;
    std::atomic<bool> locked = false;
    std::atomic<bool> forking = false;
    std::atomic<bool> released = false;
    auto forkingThread = ::NTesting::CurrentThreadId();
    std::thread holder([&] {
        lock.Acquire();
        locked = true;
        // The hold runs from the moment the forking thread waits in the fork for the lock,
        // however late it gets there.
        while (!forking) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(::NTesting::WaitUntilBlocked(forkingThread));
        std::this_thread::sleep_for(200ms);
        released = true;
        lock.Release();
    });
    while (!locked) {
        std::this_thread::yield();
    }

    auto start = std::chrono::steady_clock::now();
    forking = true;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child never inherits the lock held. (Exits without the sanitizers' exit
        // checks, which would count the parent's thread as leaked.)
        ::syscall(SYS_exit_group, lock.IsLocked() ? 1 : 0);
    }
    bool releasedBeforeFork = released.load();
    auto elapsed = std::chrono::steady_clock::now() - start;
    holder.join();

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(releasedBeforeFork);
    EXPECT_GE(elapsed, 100ms);
}

TEST(TAtForkManagerDeathTest, NinthRegistrationIsFatal)
{
    EXPECT_DEATH(
        {
            for (int index = 0; index < MaxAtForkHandlerSets + 1; ++index) {
                RegisterAtForkHandlers(nullptr, nullptr, nullptr);
            }
        },
        "index < MaxAtForkHandlerSets");
}

} // namespace
} // namespace NZR::NThreading

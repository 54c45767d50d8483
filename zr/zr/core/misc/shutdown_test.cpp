/*
 * Drives the shutdown manager through whole process lifetimes: a child registers callbacks, starts
 * shutdown, and is judged by its exit code and what it wrote to stderr. Most children leave
 * through _exit, which skips the thread-local guard that would start shutdown by itself; the last
 * test relies on that guard. Patterns anchored at both ends also prove that nothing else was
 * printed, so they need shutdown logging to be off.
 */
#include <zr/zr/core/misc/shutdown.h>
#include <zr/zr/core/misc/proc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Every scenario runs in a child process: shutdown happens once per process.

TEST(TShutdownDeathTest, CallbacksRunByPriorityOnce)
{
    // Reset drops the last reference, which unregisters "Dropped" before Shutdown copies the list.
    // The second Shutdown finds the started flag set and returns, so each line appears once.
    EXPECT_EXIT({
        auto logger = [](const char* text) {
            return TCallback<void()>([text] { fprintf(stderr, "%s\n", text); });
        };
        auto c0 = RegisterShutdownCallback("Zero", logger("run 0"), 0);
        auto c200 = RegisterShutdownCallback("High", logger("run 200"), 200);
        auto cm200 = RegisterShutdownCallback("Low", logger("run -200"), -200);
        auto c100 = RegisterShutdownCallback("Mid", logger("run 100"), 100);
        auto dropped = RegisterShutdownCallback("Dropped", logger("run dropped"), 50);
        dropped.Reset();
        Shutdown();
        Shutdown();
        _exit(0);
    },
        testing::ExitedWithCode(0), "^run 200\nrun 100\nrun 0\nrun -200\n$");
}

TEST(TShutdownDeathTest, ThrowingCallbackIsReportedAndTheRestStillRun)
{
    // The int is not a std::exception, so it reaches the catch-all branch and is reported as
    // "unknown exception". Failures go to stderr even with logging off.
    EXPECT_EXIT({
        auto high = RegisterShutdownCallback("High", TCallback<void()>([] { fprintf(stderr, "run high\n"); }), 10);
        auto bad = RegisterShutdownCallback("Bad", TCallback<void()>([] { throw std::runtime_error("boom"); }), 5);
        auto odd = RegisterShutdownCallback("Odd", TCallback<void()>([] { throw 42; }), 3);
        auto low = RegisterShutdownCallback("Low", TCallback<void()>([] { fprintf(stderr, "run low\n"); }), 0);
        Shutdown();
        _exit(0);
    },
        testing::ExitedWithCode(0), "^run high\n"
                                    "\\*\\*\\* Shutdown callback failed \\(Name: Bad, Priority: 5\\): boom\n"
                                    "\\*\\*\\* Shutdown callback failed \\(Name: Odd, Priority: 3\\): unknown exception\n"
                                    "run low\n$");
}

TEST(TShutdownDeathTest, CallbacksMayReleaseCookiesRegisterAndShutDown)
{
    EXPECT_EXIT({
        TIntrusivePtr<TRefCounted> later;
        auto first = RegisterShutdownCallback(
            "First", [&] {
                // Unregisters "Later" while shutdown is running. It still runs, because Shutdown
                // works on copies taken beforehand, and the lock that unregistering needs is no
                // longer held.
                later.Reset();
                auto refused = RegisterShutdownCallback(
                    "Refused", [] { fprintf(stderr, "refused ran\n"); }, 0);
                fprintf(stderr, "refused %s\n", refused ? "no" : "yes");
                // Returns at once instead of running the callbacks again from inside one of them.
                Shutdown();
                fprintf(stderr, "shutdown thread %s\n", GetShutdownThreadId() == GetCurrentThreadId() ? "me" : "other");
            },
            10);
        later = RegisterShutdownCallback(
            "Later", [] { fprintf(stderr, "later ran\n"); }, 5);
        if (GetShutdownThreadId() != 0) {
            _exit(1);
        }
        Shutdown();
        _exit(0);
    },
        testing::ExitedWithCode(0), "^refused yes\nshutdown thread me\nlater ran\n$");
}

// The variable is read when the first shutdown callback is registered, which the log
// manager does before main: the child process gets it from its start.
TEST(TShutdownDeathTest, TraceIsWrittenWhenEnabled)
{
    struct TCase
    {
        const char* Value;
        bool Enabled;
    };
    // The value is lowercased but not trimmed, so "True" enables logging and " true" does not.
    for (auto [value, enabled] : {TCase{"True", true}, TCase{"1", true}, TCase{"yes", false}, TCase{" true", false}}) {
        ::setenv("ZR_ENABLE_SHUTDOWN_LOGGING", value, 1);
        // The variable is unset after each case so that children of later tests do not inherit it
        // and print trace lines.
        EXPECT_EXIT({
            auto cookie = RegisterShutdownCallback(
                "Traced", [] {}, 7);
            Shutdown();
            _exit(0);
        },
            testing::ExitedWithCode(0), enabled ? "Shutdown callback registered \\(Name: Traced, Priority: 7\\)\n.*Shutdown started.*Running callback \\(Name: Traced, Priority: 7\\)\n.*Shutdown completed\n" : "^$")
            << value;
        ::unsetenv("ZR_ENABLE_SHUTDOWN_LOGGING");
    }
}

TEST(TShutdownDeathTest, HungShutdownExitsWithCode)
{
    EXPECT_EXIT({
        auto cookie = RegisterShutdownCallback(
            "Hang", [] {
                // Far longer than the 100 ms grace time, yet finite: if the watchdog failed to
                // act, the child would reach _exit(0) and the test would fail on the exit code.
                std::this_thread::sleep_for(std::chrono::seconds(10));
            },
            0);
        Shutdown(TShutdownOptions{
            .GraceTimeout = TDuration::MilliSeconds(100),
            .AbortOnHang = false,
            .HungExitCode = 3,
        });
        _exit(0);
    },
        testing::ExitedWithCode(3), "Shutdown hung, exiting");
}

TEST(TShutdownDeathTest, MainThreadExitRunsShutdown)
{
    // Unlike _exit, exit destroys the calling thread's thread-local objects, and the guard's
    // destructor then calls Shutdown with default options.
    EXPECT_EXIT({
        auto cookie = RegisterShutdownCallback(
            "AtExit", [] { fprintf(stderr, "ran at exit\n"); }, 0);
        cookie.Release();
        exit(0);
    },
        testing::ExitedWithCode(0), "ran at exit");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

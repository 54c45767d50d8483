/*
 * Checks the registry with real signals, sent by raise and pthread_kill, and with dispositions
 * read back through sigaction. Dispositions and pushed callbacks last as long as the process, so
 * the tests keep apart by using separate real-time signals or child processes. The crash and
 * refusal cases run inside EXPECT_EXIT, where the child's exit code or killing signal, together
 * with its stderr text, is the result. Callbacks there report with raw writes, whose order shows
 * the order of the calls.
 */
#include <zr/zr/core/misc/signal_registry.h>

#include <util/system/testing/fresh_process.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

void WriteLine(const char* text)
{
    // Called from signal handlers, so it uses write, which is async-signal-safe, and not stdio.
    // Descriptor 2 is the stream that EXPECT_EXIT matches its pattern against.
    [[maybe_unused]] auto written = ::write(2, text, std::strlen(text));
}

bool IsDispatcherInstalled(int signal)
{
    // A null new action makes sigaction a pure query. The answer is true for whatever SA_SIGINFO
    // handler is installed; the address is not compared with the registry's own dispatcher.
    struct sigaction sa;
    if (sigaction(signal, nullptr, &sa) != 0) {
        return false;
    }
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction != nullptr &&
        reinterpret_cast<void*>(sa.sa_sigaction) != reinterpret_cast<void*>(SIG_DFL) &&
        reinterpret_cast<void*>(sa.sa_sigaction) != reinterpret_cast<void*>(SIG_IGN);
}

TEST(TSignalRegistryTest, CallbacksRunInPushOrderOnEveryDeliveryAndThread)
{
    // In a fresh process: callbacks are never removed, and these refer to this run's locals.
    EXPECT_IN_FRESH_PROCESS({
        // Callbacks are never removed, so this signal belongs to this test alone.
        const int signal = SIGRTMIN + 3;
        // Filled from the handler: fixed storage only, nothing allocates there.
        // 1 = the full form ran, 2 = the short form ran.
        std::array<int, 16> calls{};
        std::array<pthread_t, 16> threads{};
        std::atomic<int> callCount = 0;
        std::atomic<int> badArguments = 0;

        auto* registry = TSignalRegistry::Get();
        EXPECT_EQ(registry, TSignalRegistry::Get());

        registry->PushCallback(signal, TSignalRegistry::TSignalHandler([&](int received, siginfo_t* info, void* context) {
            // The full form must get the kernel's siginfo and context, not just the number.
            if (received != signal || !info || !context || info->si_signo != signal) {
                ++badArguments;
            }
            // The increment hands out the next free slot. Three deliveries with two callbacks each
            // fill slots 0 to 5: 0 to 3 on the main thread, 4 and 5 on the other one.
            int index = callCount++;
            calls[index] = 1;
            threads[index] = pthread_self();
        }));
        ASSERT_TRUE(IsDispatcherInstalled(signal));
        struct sigaction first;
        ASSERT_EQ(sigaction(signal, nullptr, &first), 0);

        registry->PushCallback(signal, TSignalRegistry::TShortSignalHandler([&](int received) {
            if (received != signal) {
                ++badArguments;
            }
            int index = callCount++;
            calls[index] = 2;
            threads[index] = pthread_self();
        }));
        struct sigaction second;
        ASSERT_EQ(sigaction(signal, nullptr, &second), 0);
        EXPECT_EQ(first.sa_sigaction, second.sa_sigaction);

        ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
        ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);

        std::thread other([&] {
            // The thread signals itself, so the handler runs on this thread and records its id
            // before the join.
            ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
        });
        auto otherHandle = other.native_handle();
        other.join();

        EXPECT_EQ(badArguments.load(), 0);
        ASSERT_EQ(callCount.load(), 6);
        EXPECT_EQ(std::vector<int>(calls.begin(), calls.begin() + 6), (std::vector<int>{1, 2, 1, 2, 1, 2}));
        EXPECT_TRUE(pthread_equal(threads[0], pthread_self()));
        EXPECT_TRUE(pthread_equal(threads[3], pthread_self()));
        EXPECT_TRUE(pthread_equal(threads[4], otherHandle));
        EXPECT_TRUE(pthread_equal(threads[5], otherHandle));
    });
}

TEST(TSignalRegistryTest, SetupSignalInstallsWithExtraFlags)
{
    // Not the signal of the test above, so the flags read back come from this SetupSignal call and
    // not from a push, which installs with flags 0.
    const int signal = SIGRTMIN + 4;
    TSignalRegistry::Get()->SetupSignal(signal, SA_RESTART);
    struct sigaction sa;
    ASSERT_EQ(sigaction(signal, nullptr, &sa), 0);
    EXPECT_TRUE(sa.sa_flags & SA_SIGINFO);
    EXPECT_TRUE(sa.sa_flags & SA_RESTART);
    // Without SA_NODEFER the signal stays blocked while its handler runs, and without SA_RESETHAND
    // the dispatcher stays installed after the first delivery.
    EXPECT_FALSE(sa.sa_flags & SA_NODEFER);
    EXPECT_FALSE(sa.sa_flags & SA_RESETHAND);
    // A set-up signal with no callbacks is delivered and ignored.
    EXPECT_EQ(pthread_kill(pthread_self(), signal), 0);
}

////////////////////////////////////////////////////////////////////////////////

using TSignalRegistryDeathTest = ::testing::Test;

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones. The statement
// runs in a child process, so the handlers pushed there do not reach the other tests. The exit
// code names the step that failed: 2 when a handler was there beforehand, 3 when one is absent
// after the push, 4 when the callback did not run exactly once.
TEST_F(TSignalRegistryDeathTest, AllCrashSignalsSelector)
{
    EXPECT_EXIT(
        {
            for (int signal : CrashSignals) {
                if (IsDispatcherInstalled(signal)) {
                    _exit(2);
                }
            }
            int count = 0;
            TSignalRegistry::Get()->PushCallback(TSignalRegistry::AllCrashSignals, TSignalRegistry::TShortSignalHandler([&](int) {
                // raise delivers on the calling thread before it returns, so a plain int is enough
                // for the count.
                ++count;
            }));
            for (int signal : CrashSignals) {
                if (!IsDispatcherInstalled(signal)) {
                    _exit(3);
                }
            }
            // SIGABRT is a crash signal; the first crash on this thread runs the callback
            // (no default handler follows, so the process goes on).
            raise(SIGABRT);
            _exit(count == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0),
        "");
}

// SIGABRT is raised twice but "abort" may appear once, since the second raise finds this thread's
// id already recorded. SIGUSR2 skips that check, so it prints once for the main thread and once
// for the other thread, which is not parked.
TEST_F(TSignalRegistryDeathTest, CrashSignalRunsCallbacksOnceThenNonCrashSignalsStillRun)
{
    EXPECT_EXIT(
        {
            auto* registry = TSignalRegistry::Get();
            registry->PushCallback(SIGABRT, TSignalRegistry::TShortSignalHandler([](int) {
                WriteLine("abort\n");
            }));
            registry->PushCallback(SIGUSR2, TSignalRegistry::TShortSignalHandler([](int) {
                WriteLine("usr2\n");
            }));
            raise(SIGABRT);
            // The crash is recorded for this thread: a second crash signal returns at once.
            raise(SIGABRT);
            raise(SIGUSR2);
            std::thread([] { pthread_kill(pthread_self(), SIGUSR2); }).join();
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^abort\nusr2\nusr2\n$");
}

// The order matters: "first" is printed, the default handler resets the disposition and re-raises,
// "last" is printed, and the pending signal kills the process as the dispatcher returns.
// "survived" would show that raise came back.
TEST_F(TSignalRegistryDeathTest, DefaultHandlerEndsTheProcessWithTheSignal)
{
    EXPECT_EXIT(
        {
            auto* registry = TSignalRegistry::Get();
            registry->PushCallback(SIGSEGV, TSignalRegistry::TShortSignalHandler([](int) {
                WriteLine("first\n");
            }));
            registry->PushDefaultSignalHandler(SIGSEGV);
            registry->PushCallback(SIGSEGV, TSignalRegistry::TShortSignalHandler([](int) {
                // Runs: the re-raised signal stays pending until the dispatcher returns.
                WriteLine("last\n");
            }));
            raise(SIGSEGV);
            WriteLine("survived\n");
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "^first\nlast\n$");
}

TEST_F(TSignalRegistryDeathTest, OnlyTheFirstCrashingThreadRunsCallbacks)
{
    EXPECT_EXIT(
        {
            auto* registry = TSignalRegistry::Get();
            registry->PushCallback(SIGSEGV, TSignalRegistry::TShortSignalHandler([](int) {
                // Runs on the thread that won the claim. The pause keeps the default handler from
                // ending the process before the others have tried to claim it too; a second
                // "report" would break the pattern.
                WriteLine("report\n");
                // Give the other threads time to crash and park.
                usleep(300'000);
            }));
            registry->PushDefaultSignalHandler(SIGSEGV);
            std::atomic<bool> go = false;
            std::vector<std::thread> threads;
            for (int index = 0; index < 4; ++index) {
                threads.emplace_back([&] {
                    // Spinning until the flag is set brings the four crashes close together, so
                    // that they compete for the claim.
                    while (!go.load()) {
                    }
                    pthread_kill(pthread_self(), SIGSEGV);
                });
            }
            go.store(true);
            for (auto& thread : threads) {
                // In a passing run no join completes: the threads are either reporting or parked
                // when the signal ends the process.
                thread.join();
            }
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "^report\n$");
}

TEST_F(TSignalRegistryDeathTest, Refusals)
{
    // A failed ZR_VERIFY is expected to print its condition and end the process with SIGILL.
    EXPECT_EXIT(TSignalRegistry::Get()->SetupSignal(SIGALRM), ::testing::KilledBySignal(SIGILL), "ZR_VERIFY\\(false\\)");
    // The push is refused through SetupSignal: SIGALRM is within the table's range but not set up,
    // so the push tries to install the dispatcher first.
    EXPECT_EXIT(
        TSignalRegistry::Get()->PushCallback(SIGALRM, TSignalRegistry::TShortSignalHandler([](int) {})),
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(false\\)");
    // 65 is one past the last valid index, 64.
    EXPECT_EXIT(
        TSignalRegistry::Get()->PushCallback(TSignalRegistry::SignalTableSize, TSignalRegistry::TShortSignalHandler([](int) {})),
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY");
    // -2 and not -1, because -1 is the selector for all crash signals and would be accepted.
    EXPECT_EXIT(TSignalRegistry::Get()->SetupSignal(-2), ::testing::KilledBySignal(SIGILL), "ZR_VERIFY");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

/*
 * Tests the crash report at two levels. The name tables and single report lines are called
 * directly, with standard error redirected into a temporary file where they write to it. The death
 * tests crash a child process through a null pointer and match its whole output and way of dying.
 * Those tests depend on InstallCrashHandler, and some replace the log shutdown hook to see what
 * happens between the last lines of the report.
 */
#include <zr/zr/core/misc/crash_handler.h>
#include <zr/zr/core/logging/log.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/signal_registry.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

// Outside the anonymous namespace so that the dynamic symbol table names it.
volatile int CrashHandlerTestCounter = 0;

// Kept out of line so that it has a stack frame of its own, which the report patterns look for by
// name.
K_NO_INLINE void CrashHandlerTestReadThrough(volatile int* pointer)
{
    // Some work before the fault, so that the faulting instruction is not the first.
    CrashHandlerTestCounter = CrashHandlerTestCounter + 1;
    // The pointee is volatile, so the compiler must perform the read even though the value is
    // unused.
    [[maybe_unused]] int value = *pointer;
}

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Runs the function with descriptor 2 redirected to a temporary file; returns what was
// written there.
std::string CaptureStderr(const std::function<void()>& function)
{
    // Text still buffered for the real standard error is pushed out first, so that it does not end
    // up in the capture.
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    // Keeps a second descriptor for the original target, from which descriptor 2 is restored
    // afterwards.
    int saved = ::dup(2);
    ::dup2(::fileno(file), 2);
    function();
    ::dup2(saved, 2);
    ::close(saved);
    std::string result;
    // The duplicated descriptor shares its file position with this stream, so after the writes the
    // position is at the end and must be moved back.
    std::rewind(file);
    char buffer[4096];
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        result.append(buffer, read);
    }
    std::fclose(file);
    return result;
}

// The last three cases have no text and must give null, which makes the report fall back to the
// number.
TEST(TCrashHandlerTest, SignalNames)
{
    struct TCase
    {
        int Signal;
        const char* Name;
    };
    const TCase cases[] = {
        {SIGILL, "SIGILL (Illegal instruction)"},
        {SIGTRAP, "SIGTRAP (Trace trap)"},
        {SIGABRT, "SIGABRT (Abort)"},
        {SIGFPE, "SIGFPE (Floating-point exception)"},
        {SIGBUS, "SIGBUS (BUS error)"},
        {SIGSEGV, "SIGSEGV (Segmentation violation)"},
        {SIGCHLD, "SIGCHLD (Child status has changed)"},
        {SIGUSR1, nullptr},
        {SIGTERM, nullptr},
        {0, nullptr},
    };
    for (const auto& testCase : cases) {
        const char* name = NDetail::GetSignalName(testCase.Signal);
        if (testCase.Name) {
            // A fatal assertion is used here because EXPECT_STREQ on the next line is meant to
            // compare two real strings.
            ASSERT_NE(name, nullptr) << testCase.Signal;
            EXPECT_STREQ(name, testCase.Name);
        } else {
            EXPECT_EQ(name, nullptr) << testCase.Signal;
        }
    }
}

// Covers at least one code for each signal that has a code table, then pairs without a text,
// including generic codes such as SI_USER and SI_TKILL.
TEST(TCrashHandlerTest, SignalCodeNames)
{
    struct TCase
    {
        int Signal;
        int Code;
        const char* Name;
    };
    const TCase cases[] = {
        {SIGILL, ILL_ILLOPC, "ILL_ILLOPC (Illegal opcode.)"},
        {SIGILL, ILL_BADSTK, "ILL_BADSTK (Internal stack error.)"},
        {SIGFPE, FPE_INTDIV, "FPE_INTDIV (Integer divide by zero.)"},
        {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB (Subscript out of range.)"},
        {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT (Process breakpoint.)"},
        {SIGBUS, BUS_ADRERR, "BUS_ADRERR (Non-existant physical address.)"},
        {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR (Address not mapped to object.)"},
        {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR (Invalid permissions for mapped object.)"},
        {SIGCHLD, CLD_CONTINUED, "CLD_CONTINUED (Stopped child has continued.)"},
        // The same number means different things for different signals.
        {SIGSEGV, 3, nullptr},
        {SIGABRT, SI_USER, nullptr},
        {SIGABRT, 1, nullptr},
        {SIGUSR1, 1, nullptr},
        {SIGSEGV, SI_TKILL, nullptr},
    };
    for (const auto& testCase : cases) {
        const char* name = NDetail::GetSignalCodeName(testCase.Signal, testCase.Code);
        if (testCase.Name) {
            ASSERT_NE(name, nullptr) << testCase.Signal << " " << testCase.Code;
            EXPECT_STREQ(name, testCase.Name);
        } else {
            EXPECT_EQ(name, nullptr) << testCase.Signal << " " << testCase.Code;
        }
    }
}

TEST(TCrashHandlerTest, TimeLineShowsTheSameSecondsTwice)
{
    // The clock is read on both sides of the call because the second may change during the test;
    // the printed time must lie between the two.
    auto before = ::time(nullptr);
    auto output = CaptureStderr([] { NDetail::DumpTimeInfo(); });
    auto after = ::time(nullptr);

    long long first = 0;
    long long second = 0;
    // A result of 2 means that both numbers were parsed; otherwise the captured text is shown.
    ASSERT_EQ(std::sscanf(output.c_str(), "*** Aborted at %lld (Unix time); Try \"date -d @%lld\"", &first, &second), 2) << output;
    EXPECT_EQ(first, second);
    EXPECT_GE(first, before);
    EXPECT_LE(first, after);
    auto expected = "*** Aborted at " + std::to_string(first) + " (Unix time); Try \"date -d @" +
        std::to_string(first) + "\" if you are using GNU date ***\n";
    // Comparing the complete line also catches missing or extra text after the second number,
    // which the scan above ignores.
    EXPECT_EQ(output, expected);
}

// Builds signal records by hand and compares the printed line exactly. The process and thread ids
// vary from run to run, so the expected text is split around them.
TEST(TCrashHandlerTest, SignalLine)
{
    struct TCase
    {
        int Signal;
        int Code;
        uintptr_t Address;
        // Zero selects the fault form of the record, in which Address is stored instead.
        pid_t Sender;
        std::string Head;
        std::string Tail;
    };
    const TCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0,
            "*** SIGSEGV (Segmentation violation) (@0x0) received by PID ",
            ") from PID 0 code SEGV_MAPERR (Address not mapped to object.) ***\n"},
        {SIGBUS, BUS_ADRALN, 0xdeadbeef, 0,
            "*** SIGBUS (BUS error) (@0xdeadbeef) received by PID ",
            ") from PID -559038737 code BUS_ADRALN (Invalid address alignment.) ***\n"},
        // No name text: the number; no code text: the code in decimal. The sender's pid
        // shares its storage with the fault address in the record.
        {SIGUSR1, 12345, 0, 77,
            "*** Signal 10 (@0x4d) received by PID ",
            ") from PID 77 code 12345 ***\n"},
        {SIGABRT, SI_TKILL, 0, 4321,
            "*** SIGABRT (Abort) (@0x10e1) received by PID ",
            ") from PID 4321 code -6 ***\n"},
    };
    for (const auto& testCase : cases) {
        siginfo_t info;
        // Zeroing matters for the expected text: the unset user id next to the pid would otherwise
        // leak into the printed address.
        std::memset(&info, 0, sizeof(info));
        info.si_signo = testCase.Signal;
        info.si_code = testCase.Code;
        // The two fields overlap, so just one of them is set. Pid 77 therefore prints as address
        // 0x4d, and 4321 as 0x10e1.
        if (testCase.Sender) {
            info.si_pid = testCase.Sender;
        } else {
            info.si_addr = reinterpret_cast<void*>(testCase.Address);
        }
        auto output = CaptureStderr([&] { NDetail::DumpSignalInfo(&info); });

        char middle[128];
        // The fiber id is expected to be 0 because the test body runs on a plain thread. The
        // closing parenthesis comes from Tail.
        std::snprintf(middle, sizeof(middle), "%d (FID 0x0 TID 0x%lx",
            static_cast<int>(::getpid()), static_cast<unsigned long>(::pthread_self()));
        EXPECT_EQ(output, testCase.Head + middle + testCase.Tail);
    }
}

TEST(TCrashHandlerTest, ProgramCounterComesFromTheContext)
{
    EXPECT_EQ(NDetail::GetPC(nullptr), nullptr);
    ucontext_t context;
    std::memset(&context, 0, sizeof(context));
    // In a zeroed context the saved program counter is 0, so the result is null here as well, this
    // time read from the register.
    EXPECT_EQ(NDetail::GetPC(&context), nullptr);
}

////////////////////////////////////////////////////////////////////////////////

using TCrashHandlerDeathTest = ::testing::Test;

// The order of the two pushes matters: the report has to be written before the default handler
// lets the signal kill the process.
void InstallCrashHandler()
{
    auto* registry = TSignalRegistry::Get();
    registry->PushCallback(SIGSEGV, &CrashSignalHandler);
    registry->PushDefaultSignalHandler(SIGSEGV);
}

// The pattern is anchored at both ends, so the report must contain these lines in this order and
// nothing else. The handler itself is expected as frame 1 and the faulting function somewhere
// below it, with any number of frames around them.
TEST_F(TCrashHandlerDeathTest, NullPointerReadReport)
{
    // The pointer itself is volatile, so the compiler cannot work out that it is null and change
    // or drop the faulting read.
    static volatile int* NullPointer = nullptr;
    EXPECT_EXIT(
        {
            InstallCrashHandler();
            CrashHandlerTestReadThrough(NullPointer);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "^\\*\\*\\* Aborted at [0-9]+ \\(Unix time\\); Try \"date -d @[0-9]+\" if you are using GNU date \\*\\*\\*\n"
        "PC: @ +0x[0-9a-f]+ <[^\n]*CrashHandlerTestReadThrough[^\n]*\n"
        "\\*\\*\\* SIGSEGV \\(Segmentation violation\\) \\(@0x0\\) received by PID [0-9]+ \\(FID 0x0 TID 0x[0-9a-f]+\\) "
        "from PID 0 code SEGV_MAPERR \\(Address not mapped to object.\\) \\*\\*\\*\n"
        " 1\\. @ +0x[0-9a-f]+ <[^\n]*CrashSignalHandler[^\n]*\n"
        "([ 0-9][0-9]\\. @ [^\n]*\n)*"
        "[ 0-9][0-9]\\. @ [^\n]*CrashHandlerTestReadThrough[^\n]*\n"
        "([ 0-9][0-9]\\. @ [^\n]*\n)*"
        "\\*\\*\\* Wait for logger to shut down \\*\\*\\*\n"
        "\\*\\*\\* Terminate \\*\\*\\*\n$");
}

// With the logging thread running, the log manager's part between the last two lines waits
// for its flush: it allocates nothing and takes no lock (the ThreadSanitizer tree runs the
// crash tests and fails them on a signal-unsafe call), and it ends by the grace timeout,
// before the five-second alarm.
TEST_F(TCrashHandlerDeathTest, WaitForTheLoggingThreadIsSignalSafe)
{
    static volatile int* NullPointer = nullptr;
    // No hook is replaced here, unlike in the two tests further down, and the pattern accepts any
    // text between the wait and terminate lines.
    EXPECT_EXIT(
        {
            InstallCrashHandler();
            NLogging::TLogger logger("Crash");
            ZR_LOG_INFO(logger, "Logged before the crash");
            CrashHandlerTestReadThrough(NullPointer);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\\*\\*\\* Wait for logger to shut down \\*\\*\\*\n(.|\n)*\\*\\*\\* Terminate \\*\\*\\*\n$");
}

void HangingLogShutdown()
{
    // A pause returns once a signal has been handled, so the loop goes back to waiting; the way
    // out is the alarm handler, which exits the process.
    while (true) {
        ::pause();
    }
}

void QuickLogShutdown()
{
    const char text[] = "log manager shut down\n";
    // Runs inside a signal handler, so it uses a raw write instead of stdio. The terminating zero
    // is left out of the length.
    [[maybe_unused]] auto written = ::write(2, text, sizeof(text) - 1);
}

// The hook is set inside the child process, so the parent and the other tests keep their own. The
// marker line shows that the hook ran exactly between the two messages.
TEST_F(TCrashHandlerDeathTest, LogShutdownRunsBetweenWaitAndTerminateLines)
{
    static volatile int* NullPointer = nullptr;
    EXPECT_EXIT(
        {
            NDetail::SetLogManagerShutdownHook(&QuickLogShutdown);
            InstallCrashHandler();
            CrashHandlerTestReadThrough(NullPointer);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\\*\\*\\* Wait for logger to shut down \\*\\*\\*\nlog manager shut down\n\\*\\*\\* Terminate \\*\\*\\*\n$");
}

// Takes about five seconds, until the alarm fires. The child then exits with status 1 instead of
// dying from SIGSEGV, and the terminate line is absent because the hook never returned.
TEST_F(TCrashHandlerDeathTest, HungLogShutdownEndsWithStatusOne)
{
    static volatile int* NullPointer = nullptr;
    EXPECT_EXIT(
        {
            NDetail::SetLogManagerShutdownHook(&HangingLogShutdown);
            InstallCrashHandler();
            CrashHandlerTestReadThrough(NullPointer);
        },
        ::testing::ExitedWithCode(1),
        "\\*\\*\\* Wait for logger to shut down \\*\\*\\*\n\\*\\*\\* Process hung during crash \\*\\*\\*\n$");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

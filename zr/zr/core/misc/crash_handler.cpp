/*
 * Turns a fatal signal into a text report on standard error and then gives the logger a limited
 * time to finish. CrashSignalHandler drives the steps in order: time, program counter, signal
 * details, stack, log shutdown. Each piece of text is put together in a formatter on the stack and
 * sent with a raw write, because the heap and stdio may be in a broken or locked state when the
 * signal arrives. The name lookups return string literals or null, and the callers print the
 * number when there is no text.
 */
#include "crash_handler.h"

#include <zr/zr/core/concurrency/public.h>
#include <library/cpp/zr/misc/assert.h>
#include <library/cpp/zr/misc/raw_formatter.h>
#include <zr/zr/core/misc/stack_trace.h>

#include <zr/zr/library/undumpable/undumpable.h>

#include <ctime>

#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

namespace {

void AppendSignedNumber(TBaseFormatter* formatter, int64_t number)
{
    if (number < 0) {
        formatter->AppendChar('-');
        // Negating as unsigned avoids overflow for the smallest int64_t. For -6 the subtraction
        // wraps around to 6, printed after the minus sign.
        formatter->AppendNumber(static_cast<uint64_t>(0) - static_cast<uint64_t>(number));
    } else {
        formatter->AppendNumber(static_cast<uint64_t>(number));
    }
}

} // namespace

const char* GetSignalName(int signal)
{
    switch (signal) {
        case SIGILL: return "SIGILL (Illegal instruction)";
        case SIGTRAP: return "SIGTRAP (Trace trap)";
        case SIGABRT: return "SIGABRT (Abort)";
        case SIGFPE: return "SIGFPE (Floating-point exception)";
        case SIGBUS: return "SIGBUS (BUS error)";
        case SIGSEGV: return "SIGSEGV (Segmentation violation)";
        case SIGCHLD: return "SIGCHLD (Child status has changed)";
        default: return nullptr;
    }
}

// Code numbers are reused between signals, so the signal has to be chosen first: on Linux, code 1
// is ILL_ILLOPC for SIGILL but SEGV_MAPERR for SIGSEGV. Signals without a case here, SIGABRT among
// them, give null for any code.
const char* GetSignalCodeName(int signal, int code)
{
    switch (signal) {
        case SIGILL:
            switch (code) {
                case ILL_ILLOPC: return "ILL_ILLOPC (Illegal opcode.)";
                case ILL_ILLTRP: return "ILL_ILLTRP (Illegal trap.)";
                case ILL_PRVOPC: return "ILL_PRVOPC (Privileged opcode.)";
                case ILL_ILLOPN: return "ILL_ILLOPN (Illegal operand.)";
                case ILL_ILLADR: return "ILL_ILLADR (Illegal addressing mode.)";
                case ILL_PRVREG: return "ILL_PRVREG (Privileged register.)";
                case ILL_COPROC: return "ILL_COPROC (Coprocessor error.)";
                case ILL_BADSTK: return "ILL_BADSTK (Internal stack error.)";
                default: return nullptr;
            }
        case SIGFPE:
            switch (code) {
                case FPE_FLTDIV: return "FPE_FLTDIV (Floating point divide by zero.)";
                case FPE_FLTOVF: return "FPE_FLTOVF (Floating point overflow.)";
                case FPE_FLTUND: return "FPE_FLTUND (Floating point underflow.)";
                case FPE_FLTRES: return "FPE_FLTRES (Floating point inexact result.)";
                case FPE_FLTINV: return "FPE_FLTINV (Floating point invalid operation.)";
                case FPE_FLTSUB: return "FPE_FLTSUB (Subscript out of range.)";
                case FPE_INTDIV: return "FPE_INTDIV (Integer divide by zero.)";
                case FPE_INTOVF: return "FPE_INTOVF (Integer overflow.)";
                default: return nullptr;
            }
        case SIGTRAP:
            switch (code) {
                case TRAP_BRKPT: return "TRAP_BRKPT (Process breakpoint.)";
                case TRAP_TRACE: return "TRAP_TRACE (Process trace trap.)";
                default: return nullptr;
            }
        case SIGBUS:
            switch (code) {
                case BUS_ADRALN: return "BUS_ADRALN (Invalid address alignment.)";
                case BUS_ADRERR: return "BUS_ADRERR (Non-existant physical address.)";
                case BUS_OBJERR: return "BUS_OBJERR (Object specific hardware error.)";
                default: return nullptr;
            }
        case SIGSEGV:
            switch (code) {
                case SEGV_MAPERR: return "SEGV_MAPERR (Address not mapped to object.)";
                case SEGV_ACCERR: return "SEGV_ACCERR (Invalid permissions for mapped object.)";
                default: return nullptr;
            }
        case SIGCHLD:
            switch (code) {
                case CLD_EXITED: return "CLD_EXITED (Child has exited.)";
                case CLD_KILLED: return "CLD_KILLED (Child was killed.)";
                case CLD_DUMPED: return "CLD_DUMPED (Child terminated abnormally.)";
                case CLD_TRAPPED: return "CLD_TRAPPED (Traced child has trapped.)";
                case CLD_STOPPED: return "CLD_STOPPED (Child has stopped.)";
                case CLD_CONTINUED: return "CLD_CONTINUED (Stopped child has continued.)";
                default: return nullptr;
            }
        default:
            return nullptr;
    }
}

// The saved register is read from the interrupted context, not from the current call, which would
// just point into the handler. Its place depends on the processor, hence the branches; other
// platforms fall through to null.
void* GetPC(void* context)
{
#if defined(__linux__) && defined(__x86_64__)
    if (context) {
        const auto* ucontext = static_cast<const ucontext_t*>(context);
        return reinterpret_cast<void*>(ucontext->uc_mcontext.gregs[REG_RIP]);
    }
#elif defined(__linux__) && defined(__aarch64__)
    if (context) {
        const auto* ucontext = static_cast<const ucontext_t*>(context);
        return reinterpret_cast<void*>(ucontext->uc_mcontext.pc);
    }
#else
    (void)context;
#endif
    return nullptr;
}

void WriteToStderr(const char* buffer, size_t length)
{
    // The result is taken just to satisfy the compiler's unused-result check; a crashing process
    // has nowhere else to report a failed write.
    [[maybe_unused]] auto result = ::write(2, buffer, length);
}

void WriteToStderr(TStringBuf buffer)
{
    WriteToStderr(buffer.data(), buffer.size());
}

void DumpTimeInfo()
{
    auto now = static_cast<uint64_t>(::time(nullptr));
    // The line is completed in the buffer first, so that it goes out in one write and is not split
    // by output from other threads.
    TRawFormatter<256> formatter;
    formatter.AppendString("*** Aborted at ");
    formatter.AppendNumber(now);
    formatter.AppendString(" (Unix time); Try \"date -d @");
    formatter.AppendNumber(now);
    formatter.AppendString("\" if you are using GNU date ***\n");
    WriteToStderr(formatter.GetBuffer());
}

void DumpSignalInfo(siginfo_t* info)
{
    TRawFormatter<256> formatter;
    formatter.AppendString("*** ");
    if (const char* name = GetSignalName(info->si_signo)) {
        formatter.AppendString(name);
    } else {
        formatter.AppendString("Signal ");
        // Reached for signals without a text, for example "Signal 10" for SIGUSR1 on common Linux
        // platforms.
        formatter.AppendNumber(info->si_signo);
    }
    formatter.AppendString(" (@0x");
    // The address is meaningful for faults. In a record of a sent signal the same bytes hold the
    // sender's ids, so pid 77 with user id 0 shows up as 0x4d.
    formatter.AppendNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    formatter.AppendString(")");
    formatter.AppendString(" received by PID ");
    formatter.AppendNumber(static_cast<uint64_t>(::getpid()));
    formatter.AppendString(" (FID 0x");
    formatter.AppendNumber(NConcurrency::GetCurrentFiberId(), 16);
    formatter.AppendString(" TID 0x");
    formatter.AppendNumber(static_cast<uint64_t>(::pthread_self()), 16);
    formatter.AppendString(") ");
    formatter.AppendString("from PID ");
    // The reverse also holds: after a fault this field shows the low 32 bits of the address, which
    // can be negative as a pid. A fault at 0xdeadbeef prints -559038737.
    AppendSignedNumber(&formatter, info->si_pid);
    formatter.AppendString(" ");
    formatter.AppendString("code ");
    if (const char* codeName = GetSignalCodeName(info->si_signo, info->si_code)) {
        formatter.AppendString(codeName);
    } else {
        // Codes of signals sent by a process are zero or negative on Linux, such as -6 for
        // SI_TKILL, so the sign has to be kept.
        AppendSignedNumber(&formatter, info->si_code);
    }
    formatter.AppendString(" ");
    formatter.AppendString("***\n");
    WriteToStderr(formatter.GetBuffer());
}

// Runs when the alarm set by CrashSignalHandler goes off. It leaves through _exit, which skips
// exit handlers and static destructors that could hang in their turn.
void CrashTimeoutHandler(int /*signal*/)
{
    TRawFormatter<256> formatter;
    formatter.AppendString("*** Process hung during crash ***\n");
    WriteToStderr(formatter.GetBuffer());
    ::_exit(1);
}

} // namespace NDetail

// Runs on the crashing thread and relies on its caller to end the process after it returns. The
// cheap and most useful lines come first, so that they are already out if a later step, such as
// walking a damaged stack, fails.
void CrashSignalHandler(int /*signal*/, siginfo_t* info, void* context)
{
    using namespace NDetail;

    DumpTimeInfo();

    {
        // The buffer is larger than the ones used for the other report lines because symbol names
        // can be long.
        TRawFormatter<1024> formatter;
        formatter.AppendString("PC: ");
        DumpStackFrameInfo(&formatter, GetPC(context));
        WriteToStderr(formatter.GetBuffer());
    }

    DumpSignalInfo(info);

    // Lines are written as they are produced instead of being collected, so the frames found so
    // far are kept if the walk breaks off.
    DumpStackTrace([](TStringBuf line) {
        WriteToStderr(line);
    });

    // This has to happen while the process is still alive, since the kernel writes a core dump
    // only when the process dies.
    CutUndumpableFromCoredump();

    {
        TRawFormatter<1024> formatter;
        formatter.AppendString("*** Wait for logger to shut down ***\n");
        WriteToStderr(formatter.GetBuffer());
    }

    ::signal(SIGALRM, &CrashTimeoutHandler);
    ::alarm(5);

    // The alarm handler was installed before the alarm was started, because the default action of
    // SIGALRM would kill the process without a message. The alarm is not cancelled after the hook,
    // so it also limits what runs once this handler has returned.
    if (auto hook = GetLogManagerShutdownHook()) {
        hook();
    }

    {
        TRawFormatter<1024> formatter;
        formatter.AppendString("*** Terminate ***\n");
        WriteToStderr(formatter.GetBuffer());
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

#include "kassert.h"

#include <util/datetime/base.h>
#include <util/generic/singleton.h>
#include <util/generic/string.h>
#include <util/stream/std.h>
#include <util/stream/str.h>
#include <util/string/printf.h>
#include <util/system/backtrace.h>
#include <util/system/guard.h>
#include <util/system/spinlock.h>

#include <cstdarg>
#include <cstdlib>

// The C library's assertion routine (assert.h declares it only without NDEBUG).
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
    const char* function) noexcept;

namespace {
// The report lock: taken by the first failing thread and never released, so that
// later failing threads wait in it until the process ends.
struct TPanicLockHolder
{
    TAdaptiveLock Lock;
};

// Set in the thread that holds the report lock. A check failing while that thread
// writes its report would wait for the lock it holds: it aborts at once instead.
thread_local bool HoldsPanicLock = false;
}

namespace NPrivate {
void Panic(const TStaticBuf& file, int line, const char* function, const char* expr, const char* format, ...) noexcept
{
    if (HoldsPanicLock) {
        abort();
    }
    try {
        auto guard = Guard(Singleton<TPanicLockHolder>()->Lock);
        HoldsPanicLock = true;

        if (*format == ' ') {
            ++format;
        }
        TString message;
        bool formatted = true;
        va_list args;
        va_start(args, format);
        try {
            vsprintf(message, format, args);
        } catch (...) {
            formatted = false;
        }
        va_end(args);
        if (!formatted) {
            // No report can be made; the lock goes with the guard.
            HoldsPanicLock = false;
            guard.Release();
            abort();
        }

        // Never returns: the guard keeps the lock until the process ends.
        InternalPanicImpl(line, function, expr, 0, 0, 0, file.As<std::string_view>(), message.c_str(), message.size());
    } catch (...) {
    }
    abort();
}

void InternalPanicImpl(int line, const char* function, const char* expr, int, int, int, std::string_view file,
    const char* message, size_t messageLength) noexcept
{
    try {
        const TStringBuf msg(message, messageLength);
        const TString now = TInstant::Now().ToStringLocal();

        TString report;
        TStringOutput out(report);
        if (expr) {
            out << "VERIFY failed (" << now << "): " << msg << Endl;
        } else {
            out << "FAIL (" << now << "): " << msg << Endl;
        }
        out << "  " << file << ":" << line << Endl;
        if (expr) {
            out << "  " << function << "(): requirement " << expr << " failed" << Endl;
        } else {
            out << "  " << function << "() failed" << Endl;
        }

        IOutputStream& err = StdErrStream();
        err.Write(report.data(), report.size());
        err.Flush();
        PrintBackTrace();
    } catch (...) {
    }
    abort();
}

void AssertFailed(const char* expr, const char* file, int line, const char* function) noexcept
{
    if (VqIsDebuggerPresent()) {
        __debugbreak();
    }
    try {
        PrintBackTrace();
        const TString text = TString::Join("false && (", expr, ")");
        __assert_fail(text.c_str(), file, static_cast<unsigned>(line), function);
    } catch (...) {
    }
    if (VqIsDebuggerPresent()) {
        __debugbreak();
    }
    try {
        PrintBackTrace();
    } catch (...) {
    }
    __assert_fail("false && \"Exception during assert\"", file, static_cast<unsigned>(line), function);
}
}

bool VqIsDebuggerPresent() noexcept
{
    return false;
}

void __debugbreak() noexcept
{
    __asm__ __volatile__("int3");
}

/*
 * Builds the report of a failed check in a fixed-size buffer, writes it to standard error, runs
 * the shutdown hook if one is installed, and traps.
 */
#include "assert.h"
#include "raw_formatter.h"

#include <atomic>
#include <cerrno>

#include <unistd.h>

namespace NZR::NDetail {

namespace {

// Atomic, since one thread may install the hook while another is failing a check.
std::atomic<TLogManagerShutdownHook> LogManagerShutdownHook{nullptr};

} // namespace

void SetLogManagerShutdownHook(TLogManagerShutdownHook hook) noexcept
{
    LogManagerShutdownHook.store(hook);
}

TLogManagerShutdownHook GetLogManagerShutdownHook() noexcept
{
    return LogManagerShutdownHook.load();
}

void AssertTrapImpl(
    TStringBuf trapType,
    TStringBuf expression,
    TStringBuf file,
    int line,
    TStringBuf function) noexcept
{
    // Text beyond 1024 bytes is cut off, so a very long expression can push out the location.
    TRawFormatter<1024> formatter;
    formatter.AppendString(trapType);
    formatter.AppendString("(");
    formatter.AppendString(expression);
    formatter.AppendString(") at ");
    formatter.AppendString(file);
    formatter.AppendString(":");
    if (line < 0) {
        formatter.AppendChar('-');
        // Widened before the negation, because negating the smallest int would overflow.
        formatter.AppendNumber(-static_cast<int64_t>(line));
    } else {
        formatter.AppendNumber(line);
    }
    if (!function.empty()) {
        formatter.AppendString(" in ");
        formatter.AppendString(function);
        formatter.AppendString("\n");
    }

    // One write; retried only when interrupted.
    while (::write(2, formatter.GetData(), formatter.GetBytesWritten()) < 0 && errno == EINTR) {
    }

    // Runs after the write, so the report is already out if the hook hangs or crashes.
    if (auto hook = GetLogManagerShutdownHook()) {
        hook();
    }

    __builtin_trap();
}

} // namespace NZR::NDetail

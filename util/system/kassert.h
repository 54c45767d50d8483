#pragma once

// Invariant checks of the core library.
//
//   K_VERIFY(cond, fmt, args...)   fatal report when cond is false (printf-style message, optional)
//   K_ABORT_UNLESS(cond, ...)      the same
//   K_FAIL(fmt, args...)           fatal report, unconditionally
//   K_ASSERT(cond[, ...])          debug assertion (compiled in): prints the stack, then the
//                                  platform's assertion message with "false && (cond)", and aborts
//
// The message arguments are evaluated only when the check fails. Thread-safe: only the
// first failing thread writes a report (see NPrivate::Panic).

#include <util/system/compiler.h>
#include <util/system/src_root.h>

#include <cstddef>
#include <string_view>

namespace NPrivate {
// Writes the fatal failure report for the first failing thread and aborts.
// `format` carries one leading blank put there by the macros; it is skipped.
// `expr` is the failed condition's text, or null for K_FAIL.
[[noreturn]] void Panic(const TStaticBuf& file, int line, const char* function, const char* expr, const char* format, ...) noexcept
    K_PRINTF_FORMAT(5, 6);

// Writes the report for an already formatted message and aborts. The three int
// parameters are placeholders and are not read.
[[noreturn]] void InternalPanicImpl(int line, const char* function, const char* expr, int, int, int,
    std::string_view file, const char* message, size_t messageLength) noexcept;

// The K_ASSERT path: stack trace, then the platform's assertion failure routine.
[[noreturn]] void AssertFailed(const char* expr, const char* file, int line, const char* function) noexcept;
}

// Whether a debugger is attached; always false on this platform.
bool VqIsDebuggerPresent() noexcept;

// Executes the processor's breakpoint instruction (int3) and returns.
void __debugbreak() noexcept;

#define K_VERIFY(expr, ...) \
    do { \
        if (K_UNLIKELY(!(expr))) { \
            ::NPrivate::Panic(K_STATIC_FILE, __LINE__, __FUNCTION__, #expr, " " __VA_ARGS__); \
        } \
    } while (false)

#define K_ABORT_UNLESS(expr, ...) K_VERIFY(expr, __VA_ARGS__)

#define K_FAIL(...) \
    do { \
        ::NPrivate::Panic(K_STATIC_FILE, __LINE__, __FUNCTION__, nullptr, " " __VA_ARGS__); \
    } while (false)

// Extra arguments (a message) are accepted and ignored.
#define K_ASSERT(expr, ...) \
    do { \
        if (K_UNLIKELY(!(expr))) { \
            ::NPrivate::AssertFailed(#expr, __FILE__, __LINE__, __FUNCTION__); \
        } \
    } while (false)

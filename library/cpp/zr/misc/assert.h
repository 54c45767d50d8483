#pragma once

// The framework's invariant checks: ZR_VERIFY, ZR_ASSERT, ZR_ABORT and ZR_UNIMPLEMENTED.
// A failed check writes one report line to standard error, shuts the log manager down
// (through the hook the log manager installs) and stops the process with a processor
// trap (SIGILL). Thread-safe: the handler keeps no state and takes no lock.

#include <util/generic/strbuf.h>
#include <util/system/compiler.h>
#include <util/system/src_root.h>

namespace NZR::NDetail {
// Writes "<type>(<expression>) at <file>:<line>[ in <function>\n]" to fd 2, shuts the
// log manager down and traps. `file` is repository-relative.
[[noreturn]] K_NO_INLINE void AssertTrapImpl(
    TStringBuf trapType,
    TStringBuf expression,
    TStringBuf file,
    int line,
    TStringBuf function) noexcept;

// The routine that shuts the log manager down (TLogManager::Get()->Shutdown()). The log
// manager installs it when it is linked in; until then the handler skips that step.
using TLogManagerShutdownHook = void (*)();
void SetLogManagerShutdownHook(TLogManagerShutdownHook hook) noexcept;
TLogManagerShutdownHook GetLogManagerShutdownHook() noexcept;
}

#define ZR_DETAIL_ASSERT_TRAP(trapType, expr) \
    ::NZR::NDetail::AssertTrapImpl( \
        ::TStringBuf(trapType), \
        ::TStringBuf(expr), \
        K_STATIC_FILE.As<::TStringBuf>(), \
        __LINE__, \
        ::TStringBuf(__func__))

#define ZR_VERIFY(expr) \
    do { \
        if (K_UNLIKELY(!(expr))) { \
            ZR_DETAIL_ASSERT_TRAP("ZR_VERIFY", #expr); \
        } \
    } while (false)

#define ZR_ASSERT(expr) \
    do { \
        if (K_UNLIKELY(!(expr))) { \
            ZR_DETAIL_ASSERT_TRAP("ZR_ASSERT", #expr); \
        } \
    } while (false)

#define ZR_ABORT() \
    do { \
        ZR_DETAIL_ASSERT_TRAP("ZR_ABORT", ""); \
    } while (false)

#define ZR_UNIMPLEMENTED() \
    do { \
        ZR_DETAIL_ASSERT_TRAP("ZR_UNIMPLEMENTED", ""); \
    } while (false)

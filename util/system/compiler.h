#pragma once

// Small compiler-specific macros shared by the whole code base.
// Everything here is a pure compile-time facility; no runtime state.

#define K_LIKELY(x) __builtin_expect(!!(x), 1)
#define K_UNLIKELY(x) __builtin_expect(!!(x), 0)

#define K_FORCE_INLINE inline __attribute__((__always_inline__))
#define K_NO_INLINE __attribute__((__noinline__))
#define K_NO_RETURN [[noreturn]]
#define K_WARN_UNUSED_RESULT [[nodiscard]]
#define K_UNUSED(x) ((void)(x))
#define K_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((__format__(__printf__, fmtIndex, argIndex)))
#define K_PUBLIC __attribute__((__visibility__("default")))
#define K_HIDDEN __attribute__((__visibility__("hidden")))
#define K_PURE_FUNCTION __attribute__((__pure__))
#define K_LIFETIME_BOUND

#define K_STRINGIZE_IMPL(x) #x
#define K_STRINGIZE(x) K_STRINGIZE_IMPL(x)
#define K_CAT_IMPL(a, b) a##b
#define K_CAT(a, b) K_CAT_IMPL(a, b)

// Number of variadic arguments (1..4) and dispatch on it, for macros with optional arguments.
#define K_PASS_VA_ARGS(x) x
#define K_MACRO_IMPL_DISPATCHER_4(_1, _2, _3, _4, IMPL, ...) IMPL
#define K_MACRO_IMPL_DISPATCHER_2(_1, _2, IMPL, ...) IMPL

#if defined(K_SANITIZER_ADDRESS)
#define K_NO_SANITIZE_ADDRESS __attribute__((__no_sanitize_address__))
#else
#define K_NO_SANITIZE_ADDRESS
#endif

// Spin-wait hint for busy loops.
static inline void SpinLockPause() noexcept
{
    __builtin_ia32_pause();
}

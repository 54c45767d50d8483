// Start-up processor check: ends the process with a plain message when the processor
// lacks an instruction set the program was built for, before any other static
// initialiser can run an unsupported instruction. This unit itself is compiled for the
// base x86-64 instruction set.

#include <util/system/cpu_id.h>

#include <err.h>

namespace {
[[noreturn]] void ReportISAError(const char* name)
{
    err(-1, "This program was compiled for %s which is not supported on your system, exiting...", name);
}

#define K_DEF_ISA_ASSERT(name) \
    [[maybe_unused]] void Assert##name() \
    { \
        if (!NX86::Have##name()) { \
            ReportISAError(#name); \
        } \
    }

K_DEF_ISA_ASSERT(SSE42)
K_DEF_ISA_ASSERT(PCLMUL)
K_DEF_ISA_ASSERT(AES)
K_DEF_ISA_ASSERT(AVX)
K_DEF_ISA_ASSERT(AVX2)
K_DEF_ISA_ASSERT(FMA)

#undef K_DEF_ISA_ASSERT

// The sets the program is built for, in the order they are checked; the build tells
// through the K_CPU_CHECK_* definitions (SSE4.2 alone by default).
class TBuildCpuChecker
{
public:
    TBuildCpuChecker()
    {
        Check();
    }

private:
    void Check() const
    {
#if !defined(K_CPU_CHECK_NO_SSE42)
        AssertSSE42();
#endif
#if defined(K_CPU_CHECK_PCLMUL)
        AssertPCLMUL();
#endif
#if defined(K_CPU_CHECK_AES)
        AssertAES();
#endif
#if defined(K_CPU_CHECK_AVX)
        AssertAVX();
#endif
#if defined(K_CPU_CHECK_AVX2)
        AssertAVX2();
#endif
#if defined(K_CPU_CHECK_FMA)
        AssertFMA();
#endif
    }
};

// Priority 101, the first open to program code: runs before every other initialiser.
const TBuildCpuChecker CheckCpuWeAreRunningOn __attribute__((init_priority(101)));
}

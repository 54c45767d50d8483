// ThreadSanitizer options of this test executable.
//
// Debian's gRPC, gpr and Abseil are not built with ThreadSanitizer. tools/tsan.supp
// suppresses races whose stacks pass through them, but gRPC's own threads also copy
// channel-argument strings through libstdc++ (equally uninstrumented), and such a report
// has no frame of gRPC left to match: only the memcpy interceptor called from the C++
// runtime. gRPC orders those accesses with its own atomics, which ThreadSanitizer cannot
// see. So here the interceptors ignore calls made from uninstrumented libraries; every
// access made by this project's code is still checked.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

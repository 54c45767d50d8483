// Functions that a test program calls through the lazily linked jumps
// (lazy_link_test.cpp): every kind of argument the stubs must hand on unchanged.
// Built again with K_LAZY_TEST_PARTIAL, it is the same library without
// KLazyTestVariadic, as an older or newer version may lack a function.
#include <stdarg.h>

long KLazyTestIntegers(long a, long b, long c, long d, long e, long f, long g, long h)
{
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

double KLazyTestMixed(double a, long b, double c, double d, double e, double f, double g, double h, double i, double j, long k)
{
    return a + 2 * (double)b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * (double)k;
}

#ifndef K_LAZY_TEST_PARTIAL
double KLazyTestVariadic(int count, ...)
{
    va_list args;
    va_start(args, count);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += (i + 1) * va_arg(args, double);
    }
    va_end(args);
    return sum;
}
#endif

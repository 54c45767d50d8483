#include <library/python/runtime_py3/main/lazy_link.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

// Defined by the unit that tools/py_embed/lazy_link.py writes for the test library,
// which the program does not link.
extern "C" {
long KLazyTestIntegers(long a, long b, long c, long d, long e, long f, long g, long h);
double KLazyTestMixed(double a, long b, double c, double d, double e, double f, double g, double h, double i, double j, long k);
double KLazyTestVariadic(int count, ...);
extern KLazyLinkedLibrary k_lazy_link_0_library;
}

namespace {

bool Mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/libk_lazy_link_test.so") != std::string::npos;
}

// Runs first (a death test): the library is not loaded in this process yet.
TEST(TLazyLinkDeathTest, ALibraryThatCannotBeLoadedEndsTheProcessAtTheFirstCall)
{
    EXPECT_DEATH(
        {
            k_lazy_link_0_library.Soname = "libk_lazy_link_absent.so";
            KLazyTestIntegers(1, 2, 3, 4, 5, 6, 7, 8);
        },
        "^cannot load libk_lazy_link_absent.so: .*libk_lazy_link_absent.so");
}

TEST(TLazyLinkTest, TheFirstCallLoadsTheLibraryAndEveryArgumentArrives)
{
    EXPECT_FALSE(Mapped());
    // The first call of any function goes through the stub, with arguments in every
    // integer and vector register and on the stack.
    EXPECT_DOUBLE_EQ(KLazyTestMixed(1.5, 2, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11),
        1.5 + 4 + 10.5 + 18 + 27.5 + 39 + 52.5 + 68 + 85.5 + 105 + 121);
    EXPECT_TRUE(Mapped());
    EXPECT_EQ(KLazyTestIntegers(1, 2, 3, 4, 5, 6, 7, 8), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64);
    EXPECT_DOUBLE_EQ(KLazyTestVariadic(3, 1.0, 2.0, 3.0), 1.0 + 4.0 + 9.0);
    EXPECT_EQ(KLazyTestIntegers(-1, 0, 0, 0, 0, 0, 0, 1), 7);
}

TEST(TLazyLinkTest, EveryFunctionGoesThroughItsOwnStubFirst)
{
    // A fresh process for each function: the first call of each is the one that loads.
    EXPECT_EXIT(
        {
            const bool ok = KLazyTestVariadic(2, 0.5, 0.25) == 1.0 && Mapped();
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            const bool ok = KLazyTestIntegers(8, 7, 6, 5, 4, 3, 2, 1) == 120 && Mapped();
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

#include <library/python/runtime_py3/main/lazy_link.h>

#include <util/system/testing/fresh_process.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Defined by the unit that tools/py_embed/lazy_link.py writes for the test library,
// which the program does not link.
extern "C" {
long KLazyTestIntegers(long a, long b, long c, long d, long e, long f, long g, long h);
double KLazyTestMixed(double a, long b, double c, double d, double e, double f, double g, double h, double i, double j, long k);
double KLazyTestVariadic(int count, ...);
extern KLazyLinkedLibrary k_lazy_link_0_library;
}

namespace {

// The version of the test library that lacks KLazyTestVariadic.
const char PartialLibrary[] = "libk_lazy_link_test_partial.so";

bool Mapped(const char* library = "/libk_lazy_link_test.so")
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(library) != std::string::npos;
}

size_t IndexOf(const char* name)
{
    for (size_t i = 0; i < k_lazy_link_0_library.Count; ++i) {
        if (strcmp(k_lazy_link_0_library.Names[i], name) == 0) {
            return i;
        }
    }
    ADD_FAILURE() << name << " is not in the table";
    return 0;
}

// Run first (death tests): the library is not loaded in this process yet, and each
// statement runs in a child of its own.
TEST(TLazyLinkDeathTest, ALibraryThatCannotBeLoadedEndsTheProcessAtTheFirstCall)
{
    EXPECT_DEATH(
        {
            k_lazy_link_0_library.Soname = "libk_lazy_link_absent.so";
            KLazyTestIntegers(1, 2, 3, 4, 5, 6, 7, 8);
        },
        "^cannot load libk_lazy_link_absent.so: .*libk_lazy_link_absent.so");
}

TEST(TLazyLinkDeathTest, ALibraryNeedsOnlyTheFunctionsCalled)
{
    // The library found lacks a function of the one the program was built against:
    // the others work, and only a call of the missing one ends the process, naming it.
    EXPECT_EXIT(
        {
            k_lazy_link_0_library.Soname = PartialLibrary;
            const bool ok = KLazyTestIntegers(1, 2, 3, 4, 5, 6, 7, 8) == 204 && KLazyTestMixed(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1) == 66 && Mapped("/libk_lazy_link_test_partial.so");
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            k_lazy_link_0_library.Soname = PartialLibrary;
            if (KLazyTestIntegers(1, 2, 3, 4, 5, 6, 7, 8) == 204) {
                KLazyTestVariadic(1, 1.0);
            }
        },
        "^cannot load libk_lazy_link_test_partial.so: .*libk_lazy_link_test_partial.so: undefined symbol: KLazyTestVariadic\n");
}

TEST(TLazyLinkDeathTest, FindTellsWhyAndLeavesTheProcessRunning)
{
    struct TCase
    {
        const char* Soname;
        const char* Function;
        const char* Error; // the start of the reason; null: found
    };
    const TCase cases[] = {
        {PartialLibrary, "KLazyTestIntegers", nullptr},
        {PartialLibrary, "KLazyTestVariadic", "cannot load libk_lazy_link_test_partial.so: "},
        {"libk_lazy_link_absent.so", "KLazyTestIntegers", "cannot load libk_lazy_link_absent.so: libk_lazy_link_absent.so: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Soname) + " " + c.Function);
        EXPECT_EXIT(
            {
                k_lazy_link_0_library.Soname = c.Soname;
                char error[256] = "untouched";
                void* address = KLazyLinkFind(&k_lazy_link_0_library, IndexOf(c.Function), error, sizeof(error));
                bool ok;
                if (c.Error) {
                    ok = !address && strncmp(error, c.Error, strlen(c.Error)) == 0 && (strstr(error, c.Function) || strstr(error, c.Soname));
                } else {
                    // The slot is pointed at the function: the call no longer goes
                    // through the stub.
                    ok = address && k_lazy_link_0_library.Slots[IndexOf(c.Function)] == address && strcmp(error, "untouched") == 0;
                }
                // The process goes on, and a second look tells the same.
                ok = ok && (KLazyLinkFind(&k_lazy_link_0_library, IndexOf(c.Function), error, sizeof(error)) == address);
                fprintf(stderr, "%s\n", error);
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(TLazyLinkDeathTest, ThreadsCallingFirstAtOnceAllArrive)
{
    // Every thread's first call goes through the stubs while the others load and look
    // up: each gets its own result.
    EXPECT_EXIT(
        {
            std::vector<long> results(8);
            std::vector<std::thread> threads;
            for (long t = 0; t < 8; ++t) {
                threads.emplace_back([&results, t] {
                    results[t] = KLazyTestIntegers(t, 0, 0, 0, 0, 0, 0, 1) + static_cast<long>(KLazyTestMixed(0, t, 0, 0, 0, 0, 0, 0, 0, 0, 0));
                });
            }
            bool ok = true;
            for (long t = 0; t < 8; ++t) {
                threads[t].join();
                ok = ok && results[t] == t + 8 + 2 * t;
            }
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TLazyLinkTest, TheFirstCallLoadsTheLibraryAndEveryArgumentArrives)
{
    // In a fresh process: once loaded, the library stays for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_FALSE(Mapped());
        // The first call of any function goes through the stub, with arguments in every
        // integer and vector register and on the stack.
        EXPECT_DOUBLE_EQ(KLazyTestMixed(1.5, 2, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11),
            1.5 + 4 + 10.5 + 18 + 27.5 + 39 + 52.5 + 68 + 85.5 + 105 + 121);
        EXPECT_TRUE(Mapped());
        EXPECT_EQ(KLazyTestIntegers(1, 2, 3, 4, 5, 6, 7, 8), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64);
        EXPECT_DOUBLE_EQ(KLazyTestVariadic(3, 1.0, 2.0, 3.0), 1.0 + 4.0 + 9.0);
        EXPECT_EQ(KLazyTestIntegers(-1, 0, 0, 0, 0, 0, 0, 1), 7);
    });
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

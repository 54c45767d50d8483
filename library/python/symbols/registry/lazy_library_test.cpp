/*
 * Runs the lazy loader on three cases: libc with names it has, a library that does not exist, and
 * libc with one name it lacks. The three objects are shared by the tests, and each loads at most
 * once in a process, so later calls see the stored outcome.
 */
#include "lazy_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr const char* LibcNames[] = {"strlen", "labs"};
constinit NPrivate::TLazyLibrary<2> Libc("libc.so.6", LibcNames);

constexpr const char* MissingNames[] = {"strlen"};
constinit NPrivate::TLazyLibrary<1> Missing("libzz_no_such_library.so.1", MissingNames);

// The first name exists and the second does not, which makes the whole load fail; hence even
// Function(0), for strlen, ends the process below.
constexpr const char* WrongNames[] = {"strlen", "zz_no_such_function"};
constinit NPrivate::TLazyLibrary<2> Wrong("libc.so.6", WrongNames);

static_assert(NPrivate::IndexOf(LibcNames, "labs") == 1);

TEST(LazyLibraryTest, StubsCallTheLibrarysFunctions)
{
    EXPECT_EQ(Libc.Load(), nullptr);
    // The library's own function: under a sanitizer the process-wide name is its
    // interceptor, not libc's.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only for a library already in the process.
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(Libc.Function(0), dlsym(libc, "strlen"));
    dlclose(libc);
    EXPECT_EQ((NPrivate::TLazyStub<Libc, 0, decltype(::strlen)>::Call("lazy")), 4u);
    EXPECT_EQ((NPrivate::TLazyStub<Libc, NPrivate::IndexOf(LibcNames, "labs"), decltype(::labs)>::Call(-7)), 7);
}

TEST(LazyLibraryTest, FailuresGiveTheReasonEveryTime)
{
    struct TCase
    {
        // A plain function pointer, because Missing and Wrong have different types,
        // TLazyLibrary<1> and TLazyLibrary<2>.
        const char* (*Load)();
        const char* Expected;
    };
    const TCase cases[] = {
        {[] { return Missing.Load(); }, "libzz_no_such_library.so.1"},
        {[] { return Wrong.Load(); }, "zz_no_such_function"},
    };
    for (const TCase& c : cases) {
        const char* first = c.Load();
        ASSERT_NE(first, nullptr) << c.Expected;
        EXPECT_NE(std::string(first).find(c.Expected), std::string::npos) << first;
        // Loaded once: the same answer again, without another attempt.
        EXPECT_EQ(c.Load(), first);
    }
}

TEST(LazyLibraryDeathTest, CallingAStubOfALibraryThatCannotLoadEndsTheProcess)
{
    // The name appears twice: once as the prefix from LazyLibraryFailed, once within the loader's
    // reason.
    EXPECT_DEATH((NPrivate::TLazyStub<Missing, 0, decltype(::strlen)>::Call("x")),
        "cannot load libzz_no_such_library.so.1: .*libzz_no_such_library.so.1");
    EXPECT_DEATH(Wrong.Function(0), "cannot load libc.so.6: .*zz_no_such_function");
}
}

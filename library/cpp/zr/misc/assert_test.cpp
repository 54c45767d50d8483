/*
 * Checks the exact text a failed check leaves on standard error and that the process then dies of
 * SIGILL. Each failing statement runs in a child process, whose output is matched against a
 * pattern; most patterns are anchored at both ends, so stray output fails the test too.
 */
#include <library/cpp/zr/misc/assert.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <unistd.h>

namespace NZR {
namespace {

// Fixed arguments make the whole report predictable, whatever line this call stands on.
void Foo()
{
    NDetail::AssertTrapImpl("ZR_VERIFY", "x == 1", "zr/zr/core/misc/foo.cpp", 42, "Foo");
}

void ShutdownHook()
{
    const char text[] = "log manager shut down\n";
    // Writes to the same descriptor as the report, so the order of the two shows in the captured
    // output. The terminating zero is left out.
    [[maybe_unused]] auto written = ::write(2, text, sizeof(text) - 1);
}

TEST(TAssertTrapDeathTest, ReportLine)
{
    EXPECT_EXIT(Foo(), ::testing::KilledBySignal(SIGILL), "^ZR_VERIFY\\(x == 1\\) at zr/zr/core/misc/foo.cpp:42 in Foo\n$");
    EXPECT_EXIT(
        NDetail::AssertTrapImpl("ZR_ABORT", "", "a/b.cpp", 7, "Bar"),
        ::testing::KilledBySignal(SIGILL),
        "^ZR_ABORT\\(\\) at a/b.cpp:7 in Bar\n$");
    // Line 0, and no function: no " in " and no newline.
    EXPECT_EXIT(
        NDetail::AssertTrapImpl("ZR_ASSERT", "y", "c.cpp", 0, ""),
        ::testing::KilledBySignal(SIGILL),
        "^ZR_ASSERT\\(y\\) at c.cpp:0$");
}

TEST(TAssertTrapDeathTest, LongReportIsCutAt1024Bytes)
{
    std::string expression(2000, 'e');
    // "ZR_VERIFY(" is 10 bytes: the report ends 1014 bytes into the expression.
    std::string expected = "^ZR_VERIFY\\(" + std::string(1014, 'e') + "$";
    // The cut takes the location, the function and the final newline with it.
    EXPECT_EXIT(
        NDetail::AssertTrapImpl("ZR_VERIFY", expression, "f.cpp", 1, "F"),
        ::testing::KilledBySignal(SIGILL),
        expected);
}

TEST(TAssertTrapDeathTest, MacrosReportTheirSite)
{
    // Matches neither 1, 3 nor a negative number, so each check below that reads it fails.
    int value = 2;
    EXPECT_EXIT(ZR_VERIFY(value == 1), ::testing::KilledBySignal(SIGILL),
        "^ZR_VERIFY\\(value == 1\\) at library/cpp/zr/misc/assert_test.cpp:[0-9]+ in TestBody\n$");
    EXPECT_EXIT(ZR_ASSERT(value < 0), ::testing::KilledBySignal(SIGILL),
        "^ZR_ASSERT\\(value < 0\\) at library/cpp/zr/misc/assert_test.cpp:[0-9]+ in TestBody\n$");
    EXPECT_EXIT(ZR_ABORT(), ::testing::KilledBySignal(SIGILL), "^ZR_ABORT\\(\\) at .* in TestBody\n$");
    EXPECT_EXIT(ZR_UNIMPLEMENTED(), ::testing::KilledBySignal(SIGILL), "^ZR_UNIMPLEMENTED\\(\\) at .* in TestBody\n$");
    // Inside a lambda __func__ is the name of its call operator, not of the enclosing test.
    EXPECT_EXIT([&] { ZR_VERIFY(value == 3); }(), ::testing::KilledBySignal(SIGILL), " in operator\\(\\)\n$");

    // A passing check evaluates its condition once and does nothing else.
    int evaluations = 0;
    ZR_VERIFY(++evaluations == 1);
    ZR_ASSERT(++evaluations == 2);
    EXPECT_EQ(evaluations, 2);
}

TEST(TAssertTrapDeathTest, ShutsTheLogManagerDownAfterTheReport)
{
    // The hook is installed inside the statement, hence only in the child process; the other
    // tests' exact patterns would fail if it stayed set in the parent.
    EXPECT_EXIT(
        {
            NDetail::SetLogManagerShutdownHook(&ShutdownHook);
            Foo();
        },
        ::testing::KilledBySignal(SIGILL),
        "^ZR_VERIFY\\(x == 1\\) at zr/zr/core/misc/foo.cpp:42 in Foo\nlog manager shut down\n$");
}

} // namespace
} // namespace NZR

#pragma once

// Test helper: runs a test's statements in a process that starts afresh, for what happens
// once per process (a first use, a registration that stays until the end) and must still
// be seen when the test runs again in the same process (--gtest_repeat). The process is
// the test executable started again for this test alone (GoogleTest's "threadsafe" death
// test style, the tree's default: cmake/gtest_main.cpp). Every assertion the statements
// fail is written to its standard error, which the test's failure shows. Header-only, for
// GoogleTest executables.
//
//   TEST(TRegistryTest, FirstLookupRunsThePendingActions)
//   {
//       EXPECT_IN_FRESH_PROCESS({
//           ...
//           EXPECT_EQ(runs, 1);
//       });
//   }

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

namespace NTesting {
// The side of the fresh process: runs the statements, writes what they failed to standard
// error and ends the process, with status 0 when nothing failed.
template <class F>
[[noreturn]] void RunAndExitWithFailures(F&& statements)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        statements();
    }
    int failed = 0;
    for (int index = 0; index < results.size(); ++index) {
        const auto& result = results.GetTestPartResult(index);
        if (result.failed()) {
            ++failed;
            fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                result.message());
        }
    }
    fflush(stdout);
    fflush(stderr);
    _exit(failed ? 1 : 0);
}
}

#define EXPECT_IN_FRESH_PROCESS(...) \
    EXPECT_EXIT(::NTesting::RunAndExitWithFailures([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), "")

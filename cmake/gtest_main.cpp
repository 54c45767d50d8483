// The main of every GoogleTest executable of the tree (k_add_gtest, cmake/KBuild.cmake).
//
// Death tests run in the "threadsafe" style: the child is this executable started again,
// running only the test at hand, not a fork of the process as it stands. A fork keeps the
// forking thread alone, while the threads an earlier test or an earlier --gtest_repeat
// run left behind (a logging thread, a pool's workers) may hold locks, and the child's
// way out joins them: it would hang. A test may also count on a child that starts fresh
// (a process-wide once, the first thread ids). --gtest_death_test_style or
// GTEST_DEATH_TEST_STYLE, when given, still choose.

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (!std::getenv("GTEST_DEATH_TEST_STYLE")) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

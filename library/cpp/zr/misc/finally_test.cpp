/*
 * Checks that a scope guard calls its callable once on leaving the scope, normally or by
 * exception, and not at all after a release. A second test nests guards through recursion and
 * unwinds them with one exception.
 */
#include <library/cpp/zr/misc/finally.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TFinallyTest, RunsOnceOnEveryExitUnlessReleased)
{
    struct TCase
    {
        const char* Name;
        bool Throw;
        bool Release;
        int ExpectedRuns;
    };
    std::vector<TCase> cases = {
        {"normal exit", false, false, 1},
        {"exception", true, false, 1},
        {"released, normal exit", false, true, 0},
        {"released, exception", true, true, 0},
    };
    for (const auto& testCase : cases) {
        // Declared outside the try block, because the guard writes to it while the scope is being
        // left and the checks read it afterwards.
        int runs = 0;
        bool caught = false;
        try {
            auto guard = Finally([&] { ++runs; });
            // Creating the guard must not call the callable.
            EXPECT_EQ(runs, 0) << testCase.Name;
            if (testCase.Release) {
                guard.Release();
            }
            if (testCase.Throw) {
                throw std::runtime_error("leaving");
            }
        } catch (const std::runtime_error&) {
            caught = true;
        }
        EXPECT_EQ(caught, testCase.Throw) << testCase.Name;
        EXPECT_EQ(runs, testCase.ExpectedRuns) << testCase.Name;
    }
}

// Nested guards undo in reverse order, as the nesting counters of recursive parsers need.
TEST(TFinallyTest, NestedGuardsRunInReverseOrder)
{
    std::vector<int> order;
    int level = 0;
    // The lambda receives itself as an argument to be able to recurse, and states its return type
    // because that type cannot be deduced before the recursive call.
    auto enter = [&](int depth, auto& self) -> void {
        ++level;
        auto guard = Finally([&, depth] {
            --level;
            order.push_back(depth);
        });
        // Thrown once the third guard exists, so all three unwind: level goes from 3 back to 0 and
        // the depths are recorded as 3, 2, 1.
        if (depth == 3) {
            throw std::runtime_error("too deep");
        }
        self(depth + 1, self);
    };
    EXPECT_THROW(enter(1, enter), std::runtime_error);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

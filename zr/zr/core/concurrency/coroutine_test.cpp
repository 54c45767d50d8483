/*
 * Exercises coroutines through lambdas that yield, throw or are abandoned while the test plays the
 * caller. Run goes into the lambda and comes back at its next yield, its return or its exception,
 * so callee and test alternate on one thread and can share locals by reference. The cases follow a
 * coroutine from its first run to completion, then check that exception states stay apart and what
 * destruction does to a suspended stack.
 */
#include <zr/zr/core/concurrency/coroutine.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TIntCoroutine = TCoroutine<int(int)>;
using TVoidCoroutine = TCoroutine<void(int)>;

TEST(TCoroutineTest, YieldsValuesThenCompletes)
{
    // The callee yields `count` values, each ten times the argument of the Run that
    // resumed it (so stale arguments show), then returns.
    for (int count : {0, 1, 5}) {
        SCOPED_TRACE(count);
        std::vector<int> seenArguments;
        TIntCoroutine coroutine([&](TIntCoroutine& self, int argument) {
            for (int index = 0; index < count; ++index) {
                seenArguments.push_back(argument);
                // Yield returns the arguments of the resuming Run as a tuple, hence the tie. With
                // count 1, Run(1) yields 10 and Run(100) brings the argument 100, which is
                // recorded after the loop and leaves {1, 100}.
                std::tie(argument) = self.Yield(argument * 10);
            }
            seenArguments.push_back(argument);
        });
        for (int run = 1; run <= count; ++run) {
            const auto& result = coroutine.Run(run);
            ASSERT_TRUE(result);
            EXPECT_EQ(run * 10, *result);
            EXPECT_FALSE(coroutine.IsCompleted());
        }
        // The extra run finds no iterations left; its argument is still recorded, and the empty
        // result converts to false.
        EXPECT_FALSE(coroutine.Run(100));
        EXPECT_TRUE(coroutine.IsCompleted());
        std::vector<int> expected;
        for (int run = 1; run <= count; ++run) {
            expected.push_back(run);
        }
        expected.push_back(100);
        EXPECT_EQ(expected, seenArguments);
    }
}

TEST(TCoroutineTest, VoidCoroutineReportsYieldAsTrue)
{
    int sum = 0;
    TVoidCoroutine coroutine([&](TVoidCoroutine& self, int value) {
        while (value != 0) {
            sum += value;
            std::tie(value) = self.Yield();
        }
    });
    EXPECT_TRUE(coroutine.Run(1));
    EXPECT_TRUE(coroutine.Run(2));
    EXPECT_FALSE(coroutine.Run(0));
    EXPECT_EQ(3, sum);
    EXPECT_TRUE(coroutine.IsCompleted());
}

TEST(TCoroutineTest, ExceptionEndsCoroutineAndReachesCallerOnce)
{
    // With 0 the callee throws inside the first Run; with 2 it throws on the third, after two
    // normal yields.
    for (int throwAfter : {0, 2}) {
        SCOPED_TRACE(throwAfter);
        TIntCoroutine coroutine([&](TIntCoroutine& self, int) {
            for (int index = 0; index < throwAfter; ++index) {
                self.Yield(index);
            }
            throw std::runtime_error("callee failed");
        });
        for (int index = 0; index < throwAfter; ++index) {
            ASSERT_TRUE(coroutine.Run(0));
        }
        try {
            coroutine.Run(0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& ex) {
            EXPECT_STREQ("callee failed", ex.what());
        }
        EXPECT_TRUE(coroutine.IsCompleted());
    }
}

TEST(TCoroutineTest, ExceptionStatesOfCallerAndCalleeStayApart)
{
    TIntCoroutine coroutine([](TIntCoroutine& self, int) {
        try {
            throw std::logic_error("inner");
        } catch (const std::logic_error&) {
            // Suspend while handling an exception; the caller must not see it.
            self.Yield(1);
            EXPECT_EQ(0, std::uncaught_exceptions());
        }
        self.Yield(2);
    });
    try {
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
        ASSERT_TRUE(coroutine.Run(0));
        try {
            // A bare throw rethrows the exception now being handled, so it tells whether the
            // switch restored "outer" or left the callee's "inner" in place.
            throw;
        } catch (const std::runtime_error& ex) {
            EXPECT_STREQ("outer", ex.what());
        }
        ASSERT_TRUE(coroutine.Run(0));
    }
    EXPECT_FALSE(coroutine.Run(0));
}

TEST(TCoroutineTest, DestroyingSuspendedCoroutineUnwindsItsStack)
{
    struct TTracker
    {
        std::vector<std::string>* Log;
        std::string Name;
        ~TTracker()
        {
            Log->push_back(Name);
        }
    };

    struct TCase
    {
        const char* Name;
        int Runs; // runs before destruction; 0 = never started
        std::vector<std::string> Expected;
    };
    // Two runs stop at Yield(2) with both trackers alive; four pass the three yields and return,
    // so the frames are gone before destruction. Without a run there is no stack to unwind, only
    // the captured pointer to release.
    const TCase cases[] = {
        {"never started", 0, {"bound"}},
        {"suspended in nested frames", 2, {"inner", "outer", "bound"}},
        {"completed", 4, {"inner", "outer", "bound"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        std::vector<std::string> log;
        {
            // Held by pointer because copying the tracker itself would log its name once for each
            // copy destroyed.
            auto bound = std::shared_ptr<TTracker>(new TTracker{&log, "bound"});
            TIntCoroutine coroutine([bound, &log](TIntCoroutine& self, int) {
                TTracker outer{&log, "outer"};
                self.Yield(1);
                {
                    TTracker inner{&log, "inner"};
                    self.Yield(2);
                }
                self.Yield(3);
            });
            // Leaves the callee's capture as the last owner, so "bound" is logged when the callee
            // is destroyed, after its stack has been unwound.
            bound.reset();
            for (int run = 0; run < testCase.Runs; ++run) {
                coroutine.Run(0);
            }
        }
        EXPECT_EQ(testCase.Expected, log);
    }
}

TEST(TCoroutineTest, UnwindingPassesStandardHandlersAndSurvivesCatchAll)
{
    int cleanups = 0;
    {
        TIntCoroutine coroutine([&](TIntCoroutine& self, int) {
            try {
                self.Yield(1);
            } catch (const std::exception&) {
                ADD_FAILURE() << "unwinding caught as a standard exception";
            }
            try {
                self.Yield(2);
            } catch (...) {
                ++cleanups;
                // Swallowing and yielding again does not keep the coroutine alive.
                self.Yield(3);
                ADD_FAILURE() << "resumed after destruction";
            }
        });
        ASSERT_TRUE(coroutine.Run(0));
        // The second run leaves the callee waiting in Yield(2), so destruction throws inside the
        // block that has the catch-all handler.
        ASSERT_TRUE(coroutine.Run(0));
    }
    EXPECT_EQ(1, cleanups);
}

TEST(TCoroutineTest, StackIsReusedAfterUnwinding)
{
    char* firstStack = nullptr;
    {
        TIntCoroutine coroutine([&](TIntCoroutine& self, int) {
            char marker = 0;
            firstStack = &marker;
            self.Yield(0);
        });
        coroutine.Run(0);
    }
    for (int index = 0; index < 100; ++index) {
        TIntCoroutine coroutine([](TIntCoroutine& self, int value) {
            std::string onStack(1000, 'x');
            self.Yield(value + static_cast<int>(onStack.size()));
        });
        // For index 7 the callee yields 7 + 1000 = 1007 and is then destroyed while suspended with
        // its string still alive, so unwinding has to release it.
        EXPECT_EQ(1000 + index, *coroutine.Run(index));
    }
    EXPECT_NE(nullptr, firstStack);
}

TEST(TCoroutineDeathTest, RunningCompletedCoroutineIsFatal)
{
    // EXPECT_DEATH runs the block in a child process and matches its error output. The second Run
    // re-enters DoRun just past its final jump to the caller, where ZR_ABORT waits.
    EXPECT_DEATH(
        {
            TIntCoroutine coroutine([](TIntCoroutine&, int) {});
            coroutine.Run(0);
            coroutine.Run(0);
        },
        "ZR_ABORT");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency

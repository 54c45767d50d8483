#include <library/cpp/zr/system/thread_id.h>

#include <util/system/testing/fresh_process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace NZR {
namespace {

TEST(TSequentialThreadIdTest, DenseStableAndDistinct)
{
    // In a fresh process: the id an earlier run gave this thread is not next to the ids
    // of the threads started now.
    EXPECT_IN_FRESH_PROCESS({
        auto mine = GetSequentialThreadId();
        EXPECT_EQ(GetSequentialThreadId(), mine);
        EXPECT_NE(mine, InvalidSequentialThreadId);

        std::vector<TSequentialThreadId> ids(16);
        std::vector<std::thread> threads;
        for (int index = 0; index < 16; ++index) {
            threads.emplace_back([&, index] {
                ids[index] = GetSequentialThreadId();
                EXPECT_EQ(GetSequentialThreadId(), ids[index]);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ids.push_back(mine);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
        // Handed out one after another: 17 ids in a row (other threads of the process may
        // have taken ids before, none in between).
        EXPECT_EQ(ids.back() - ids.front(), 16u);
    });
}

TEST(TSequentialThreadIdTest, FirstThreadsGetZeroAndOne)
{
    // Run in a fresh process so that no thread has asked before.
    EXPECT_EXIT(
        {
            TSequentialThreadId first = GetSequentialThreadId();
            TSequentialThreadId second = 0;
            std::thread([&] { second = GetSequentialThreadId(); }).join();
            _exit(first == 0 && second == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "");
}

} // namespace
} // namespace NZR

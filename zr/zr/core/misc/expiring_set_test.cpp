#include <zr/zr/core/misc/expiring_set.h>

#include <library/cpp/zr/misc/guid.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TExpiringSetTest, KeysLeaveWithTheirPack)
{
    TExpiringSet<TGuid> set;
    TGuid first(1, 2, 3, 4);
    TGuid second(5, 6, 7, 8);

    set.Reconfigure(TDuration::MilliSeconds(50));
    set.Update({first});
    // Inserted again by a pack that lives much longer. (Inserted without an expiry pass, so
    // that the first pack is still there however long this thread was held up.)
    set.Reconfigure(TDuration::Hours(1));
    set.Insert({first, second});
    EXPECT_TRUE(set.Contains(first));
    EXPECT_TRUE(set.Contains(second));

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    set.Update({});
    // The first pack expired and took its key along, although the second pack has it too.
    EXPECT_FALSE(set.Contains(first));
    EXPECT_TRUE(set.Contains(second));

    set.Clear();
    EXPECT_FALSE(set.Contains(second));
    // Nothing is left queued: a later expiry pass removes nothing new.
    set.Insert({second});
    set.RemoveExpired();
    EXPECT_TRUE(set.Contains(second));
}

TEST(TExpiringSetTest, PacksOfAZeroLifetimeExpireOnceTheClockMoves)
{
    TExpiringSet<int> set;
    set.Insert({1});
    EXPECT_TRUE(set.Contains(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set.RemoveExpired();
    EXPECT_FALSE(set.Contains(1));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

/*
 * Checks both outcomes of the insertion helper: a new key yields the position of its entry, and a
 * repeated key ends the process.
 */
#include <zr/zr/core/misc/collection_helpers.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TCollectionHelpersTest, EmplaceOrCrashInsertsNewKeys)
{
    THashMap<int, TString> map;
    auto it = EmplaceOrCrash(map, 7, "seven");
    EXPECT_EQ(it->first, 7);
    EXPECT_EQ(it->second, "seven");
    EmplaceOrCrash(map, 0, "zero");
    EXPECT_EQ(map.size(), 2u);
}

TEST(TCollectionHelpersDeathTest, EmplaceOrCrashOfAPresentKeyIsFatal)
{
    THashMap<int, TString> map;
    EmplaceOrCrash(map, 7, "seven");
    // The failing call runs in a child process, so the parent survives and its map still holds the
    // first value.
    EXPECT_DEATH(EmplaceOrCrash(map, 7, "again"), "ZR_VERIFY\\(emplaced\\)");
    EXPECT_EQ(map.at(7), "seven");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

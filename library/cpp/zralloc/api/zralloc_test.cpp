/*
 * Checks the allocator interface against the malloc the program is linked with: size ranks, usable
 * sizes, memory tags with and without hooks, and the fatal free of null. The hook table is
 * process-wide, so the test that installs hooks removes them again; left in place, they would
 * change what the tag test sees.
 */
#include <library/cpp/zralloc/api/zralloc.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <utility>
#include <vector>

namespace NZRAlloc {
namespace {

TEST(TZRAllocTest, SmallRanks)
{
    static_assert(SizeToSmallRank(48) == 3);
    static_assert(SizeToSmallRank(49) == 4);
    // Rank 6 holds 128 bytes, too few for 168, so the search stops at rank 7 with 192.
    static_assert(SizeToSmallRank(168) == 7);
    static_assert(SizeToSmallRank(1224) == 13);
    static_assert(SizeToSmallRank(32768) == 22);

    struct TCase
    {
        void* Ptr;
        size_t AtLeast;
    };
    const TCase cases[] = {
        {AllocateConstSize<48>(), 48},
        {AllocateConstSize<49>(), 64},
        {AllocateConstSize<1224>(), 1536},
        {NDetail::AllocateConstSizeAligned<168, 8>(), 192},
        {AllocateSmall(1), 16},
        {Allocate(1000), 1000},
    };
    for (const auto& testCase : cases) {
        ASSERT_NE(testCase.Ptr, nullptr);
        // A lower bound only, since malloc may round the request up further.
        EXPECT_GE(::malloc_usable_size(testCase.Ptr), testCase.AtLeast);
        FreeNonNull(testCase.Ptr);
    }

    void* page = AllocatePageAligned(100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    FreeNonNull(page);
}

TEST(TZRAllocTest, AllocationSizesFollowSizeClasses)
{
    EXPECT_EQ(GetAllocationSize(0), 0u);
    size_t previous = 0;
    for (size_t size = 1; size < 100000; size = size * 3 / 2 + 1) {
        auto real = GetAllocationSize(size);
        EXPECT_GE(real, size);
        EXPECT_GE(real, previous);
        // A request of the real size needs no larger class.
        EXPECT_EQ(GetAllocationSize(real), real);
        previous = real;
    }
}

TEST(TZRAllocTest, CLibraryChunkSizes)
{
    // Without jemalloc the sizes are the C library's: two-word steps, at least three words.
    const std::pair<size_t, size_t> cases[] = {{1, 24}, {24, 24}, {25, 40}, {40, 40}, {41, 56}, {100, 104}, {4096, 4104}};
    // With 8-byte words, 25 becomes (25 + 8 + 15) rounded down to 48, less the 8-byte header: 40.
    // A request of 1 gives 16 and is raised to the minimum chunk of 32, hence 24.
    for (auto [size, usable] : cases) {
        EXPECT_EQ(NDetail::GetCLibraryAllocationSize(size), usable) << size;
    }
    for (size_t size = 1; size < 100000; size = size * 3 / 2 + 1) {
        auto real = NDetail::GetCLibraryAllocationSize(size);
        EXPECT_GE(real, size);
        EXPECT_EQ(NDetail::GetCLibraryAllocationSize(real), real);
    }
}

TEST(TZRAllocTest, TagsAndFibersAreIgnored)
{
    EXPECT_EQ(GetCurrentMemoryTag(), NullMemoryTag);
    {
        TMemoryTagGuard guard(17);
        EXPECT_EQ(GetCurrentMemoryTag(), NullMemoryTag);
    }
    SetCurrentFiberId(5);
}

std::vector<std::string> TagCalls;

TMemoryTag RecordGetCurrentMemoryTag() noexcept
{
    TagCalls.push_back("get");
    // A fixed answer that ignores earlier sets, so the guard in the test below restores 4.
    return 4;
}

void RecordSetCurrentMemoryTag(TMemoryTag tag) noexcept
{
    TagCalls.push_back("set " + std::to_string(tag));
}

TEST(TZRAllocTest, MemoryTagHooksReceiveTheTagCalls)
{
    // Static because the allocator keeps the pointer, not a copy.
    static constexpr TMemoryTagHooks Hooks{
        .GetCurrentMemoryTag = RecordGetCurrentMemoryTag,
        .SetCurrentMemoryTag = RecordSetCurrentMemoryTag,
    };

    TagCalls.clear();
    SetMemoryTagHooks(&Hooks);
    {
        TMemoryTagGuard guard(17);
        EXPECT_EQ(GetCurrentMemoryTag(), 4u);
    }
    SetMemoryTagHooks(nullptr);
    EXPECT_EQ(GetCurrentMemoryTag(), NullMemoryTag);
    // With the hooks removed this call is not recorded, so the expected list ends with the guard's
    // restoring call.
    SetCurrentMemoryTag(8);

    std::vector<std::string> expected{"get", "set 17", "get", "set 4"};
    EXPECT_EQ(TagCalls, expected);
}

TEST(TZRAllocDeathTest, FreeingNullIsFatal)
{
    // The statement runs in a child process, so the abort does not end the test program. The
    // pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(FreeNonNull(nullptr), "false && \\(ptr\\)");
}

} // namespace
} // namespace NZRAlloc

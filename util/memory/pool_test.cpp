#include <util/memory/pool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
// Records the blocks it hands out and takes back.
class TRecordingAllocator : public IAllocator
{
public:
    TBlock Allocate(size_t len) override
    {
        Sizes.push_back(len);
        ++Live;
        return TDefaultAllocator::Instance()->Allocate(len);
    }

    void Release(const TBlock& block) override
    {
        Released.push_back(block.Len);
        --Live;
        TDefaultAllocator::Instance()->Release(block);
    }

    std::vector<size_t> Sizes;
    std::vector<size_t> Released;
    int Live = 0;
};
}

TEST(TMemoryPool, FirstAllocation)
{
    TRecordingAllocator alloc;
    TMemoryPool pool(2048, TMemoryPool::TExpGrow::Instance(), &alloc);
    EXPECT_EQ(pool.Available(), 0u);
    EXPECT_EQ(pool.MemoryAllocated(), 0u);
    EXPECT_EQ(pool.MemoryWaste(), 0u);

    void* p = pool.Allocate(1, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    ASSERT_EQ(alloc.Sizes.size(), 1u);
    EXPECT_EQ(alloc.Sizes[0], 4096u);
    EXPECT_EQ(pool.Available(), 4056u);
    EXPECT_EQ(pool.MemoryAllocated(), 40u);
    EXPECT_EQ(pool.MemoryWaste(), 4056u);
}

TEST(TMemoryPool, GrowthAndClear)
{
    TRecordingAllocator alloc;
    {
        TMemoryPool pool(2048, TMemoryPool::TExpGrow::Instance(), &alloc);
        pool.Allocate(4000);
        pool.Allocate(100); // does not fit: the next block is twice the data length
        ASSERT_EQ(alloc.Sizes.size(), 2u);
        EXPECT_EQ(alloc.Sizes[1], 8192u);
        EXPECT_EQ(pool.MemoryAllocated(), 32u + 4000u + 32u + 104u);

        // A request larger than the block size gets a chunk of its own size.
        pool.Allocate(100000);
        EXPECT_EQ(alloc.Sizes[2], 131072u);

        pool.Clear();
        EXPECT_EQ(alloc.Live, 0);
        EXPECT_EQ(pool.MemoryAllocated(), 0u);
        EXPECT_EQ(pool.Available(), 0u);

        // Sized from the origin again.
        pool.Allocate(1);
        EXPECT_EQ(alloc.Sizes.back(), 4096u);
    }
    EXPECT_EQ(alloc.Live, 0);
}

TEST(TMemoryPool, ClearKeepingFirstChunk)
{
    TRecordingAllocator alloc;
    TMemoryPool pool(2048, TMemoryPool::TExpGrow::Instance(), &alloc);
    pool.Allocate(4000);
    pool.Allocate(4000);
    pool.DoClear(true);
    EXPECT_EQ(alloc.Live, 1);
    EXPECT_EQ(pool.Available(), 4096u - 32u);
    EXPECT_EQ(pool.MemoryAllocated(), 32u);
    pool.Allocate(4000);
    EXPECT_EQ(alloc.Sizes.size(), 2u); // served from the kept chunk
}

TEST(TMemoryPool, AlignmentAndNoRounding)
{
    TRecordingAllocator alloc;
    TMemoryPool::TOptions options;
    options.RoundChunkToPowerOfTwo = false;
    TMemoryPool pool(1000, TMemoryPool::TExpGrow::Instance(), &alloc, options);
    pool.Allocate(3, 8);
    void* p = pool.RawAllocate(16, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(alloc.Sizes[0], 1032u);

    const char* copy = pool.Append("text", 4);
    EXPECT_STREQ(copy, "text");
}

/*
 * Checks slot allocation and tag lifetime through the guards. InstalledTags reads the slots the
 * way a signal handler would and treats a thread without slots as having none installed. The
 * expected indexes rely on guards taking the lowest free slot, so the order in which guards are
 * created matters.
 */
#include <zr/zr/library/profiling/cpu_profiler_tags.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZRProf {
namespace {

int InstalledTags()
{
    auto* tags = GetCpuProfilerTags();
    if (!tags) {
        return 0;
    }
    int count = 0;
    for (const auto& slot : *tags) {
        count += slot.GetFromSignal() != nullptr;
    }
    return count;
}

TEST(TCpuProfilerTagsTest, FourSlotsPerThread)
{
    auto tag = NZR::New<TProfilerTag>("user", TString("root"));
    EXPECT_EQ(tag->GetStringValue(), "root");
    EXPECT_FALSE(tag->GetIntValue());

    {
        TCpuProfilerTagGuard first(tag);
        TCpuProfilerTagGuard second(NZR::New<TProfilerTag>("pool", int64_t(5)));
        TCpuProfilerTagGuard third(NZR::New<TProfilerTag>("a"));
        TCpuProfilerTagGuard fourth(NZR::New<TProfilerTag>("b"));
        EXPECT_EQ(first.GetTagIndex(), 0);
        EXPECT_EQ(fourth.GetTagIndex(), 3);
        EXPECT_EQ(InstalledTags(), 4);
        EXPECT_EQ((*GetCpuProfilerTags())[0].GetFromSignal(), tag.Get());
        // One reference is the local variable's and the other the slot's; the constructor's
        // by-value parameter is already gone.
        EXPECT_EQ(NZR::GetRefCounter(tag.Get())->GetRefCount(), 2);

        // A fifth tag finds no slot.
        {
            TCpuProfilerTagGuard fifth(NZR::New<TProfilerTag>("c"));
            EXPECT_EQ(fifth.GetTagIndex(), -1);
        }
        EXPECT_EQ(InstalledTags(), 4);

        // Other threads have slots of their own.
        std::thread([] {
            // No guard has run on this thread yet, so the slot pointer is null and the count is 0.
            EXPECT_EQ(InstalledTags(), 0);
            TCpuProfilerTagGuard own(NZR::New<TProfilerTag>("thread"));
            EXPECT_EQ(own.GetTagIndex(), 0);
        }).join();

        // Moving transfers the slot.
        TCpuProfilerTagGuard moved(std::move(second));
        EXPECT_EQ(second.GetTagIndex(), -1);
        EXPECT_EQ(moved.GetTagIndex(), 1);
        third = std::move(moved);
        EXPECT_EQ(third.GetTagIndex(), 1);
        // The move assignment first freed slot 2, then took over slot 1, which leaves slots 0, 1
        // and 3.
        EXPECT_EQ(InstalledTags(), 3);
    }
    EXPECT_EQ(InstalledTags(), 0);
    // Ending the guard released the slot's reference.
    EXPECT_EQ(NZR::GetRefCounter(tag.Get())->GetRefCount(), 1);
}

TEST(TCpuProfilerTagsTest, TagDiesWithItsLastReference)
{
    NZR::TWeakPtr<TProfilerTag> weak;
    {
        auto tag = NZR::New<TProfilerTag>("temporary");
        weak = tag;
        // Moving the local in leaves the slot as sole owner, so the guard's end destroys the tag.
        TCpuProfilerTagGuard guard(std::move(tag));
        EXPECT_FALSE(weak.IsExpired());
    }
    EXPECT_TRUE(weak.IsExpired());
}

} // namespace
} // namespace NZRProf

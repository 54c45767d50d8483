/*
 * Exercises growable blobs, shared references to bytes, arrays of shared parts and allocation
 * tags. Many tests take the tracker's live bytes under a tag's key before they start and compare
 * later readings with that baseline, because the counts are process-wide and other tests use the
 * same tags. Buffer addresses are compared to show that a move or a conversion hands over storage
 * without copying it. The death tests match the text of the failed assertion, so rewording one of
 * those conditions means changing its pattern here.
 */
#include <library/cpp/zr/memory/allocation_tags.h>
#include <library/cpp/zr/memory/ref.h>

#include <library/cpp/zr/memory/ref_counted_tracker.h>

#include <gtest/gtest.h>

#include <cstring>

namespace NZR {
namespace {

// Needs no members: the address of its type record is the tracker key, which keeps blob bytes
// apart from those counted under TTestSharedTag.
struct TTestBlobTag
{ };

struct TTestSharedTag
{ };

// A key with no counts yet reads as zero, so a baseline may be taken before the tag is first used.
uint64_t BytesAlive(TRefCountedTypeKey key)
{
    return TRefCountedTracker::Get()->GetBytesAlive(key);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TBlobTest, SizesAndCapacities)
{
    TBlob empty(TTestBlobTag{});
    EXPECT_EQ(empty.Begin(), nullptr);
    EXPECT_EQ(empty.Capacity(), 0u);

    TBlob zeroed(TTestBlobTag{}, 5, /*initializeStorage*/ true);
    EXPECT_EQ(zeroed.Size(), 5u);
    // A small request is rounded up: 5 bytes get a 16-byte buffer, while Size() stays 5.
    EXPECT_EQ(zeroed.Capacity(), 16u);
    for (size_t index = 0; index < 5; ++index) {
        EXPECT_EQ(zeroed[index], 0);
    }

    struct TCase
    {
        size_t InitialSize;
        size_t NewSize;
        size_t ExpectedCapacity;
    };
    // When the buffer is too small, the new capacity is the larger of the requested size and one
    // and a half times the old capacity: 16 to 17 gives 24, 16 to 100 gives 100. The row from 1 to
    // 5 fits in the initial 16 bytes, so nothing grows.
    const TCase growth[] = {
        {16, 17, 24},
        {16, 100, 100},
        {16, 16, 16},
        {1, 5, 16},
        {24, 25, 36},
    };
    for (const auto& testCase : growth) {
        TBlob blob(TTestBlobTag{}, testCase.InitialSize);
        blob.Resize(testCase.NewSize);
        EXPECT_EQ(blob.Capacity(), testCase.ExpectedCapacity) << testCase.InitialSize << " -> " << testCase.NewSize;
        EXPECT_EQ(blob.Size(), testCase.NewSize);
    }
}

TEST(TBlobTest, ResizeAppendAndMove)
{
    TBlob blob(TTestBlobTag{});
    // Appending nothing to an empty blob must not allocate.
    blob.Append(TRef::FromStringBuf(""));
    EXPECT_EQ(blob.Begin(), nullptr);

    blob.Append(TRef::FromStringBuf("hello"));
    blob.Append(' ');
    blob.Append("world", 5);
    EXPECT_EQ(TRef::FromBlob(blob).ToStringBuf(), "hello world");

    // Shrinking keeps capacity and bytes.
    auto capacity = blob.Capacity();
    blob.Resize(5);
    EXPECT_EQ(blob.Capacity(), capacity);
    EXPECT_EQ(TRef::FromBlob(blob).ToStringBuf(), "hello");
    // Bytes 5 and 6 still hold the space and the 'w' of "hello world", so the zeros show that
    // growing within the capacity clears reused bytes too.
    blob.Resize(7, /*initializeStorage*/ true);
    EXPECT_EQ(blob[5], 0);
    EXPECT_EQ(blob[6], 0);

    // Appending the blob's own bytes while it grows.
    TBlob self(TTestBlobTag{}, TRef::FromStringBuf("abcdefghijklmnop"));
    // The blob has to be exactly full here; with spare room the append would not reallocate, and
    // the case of a source inside the old buffer would go untested.
    ASSERT_EQ(self.Capacity(), 16u);
    self.Append(self.Begin(), self.Size());
    EXPECT_EQ(TRef::FromBlob(self).ToStringBuf(), "abcdefghijklmnopabcdefghijklmnop");

    char* buffer = blob.Begin();
    TBlob moved(std::move(blob));
    EXPECT_EQ(moved.Begin(), buffer);
    EXPECT_EQ(blob.Begin(), nullptr);
    EXPECT_EQ(blob.Size(), 0u);
    EXPECT_EQ(blob.Capacity(), 0u);

    TBlob target(TTestBlobTag{}, 3);
    target = std::move(moved);
    // Move assignment takes over the source's buffer in place of the target's own.
    EXPECT_EQ(target.Begin(), buffer);

    TBlob aligned(TTestBlobTag{}, 10, true, /*pageAligned*/ true);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.Begin()) % GetPageSize(), 0u);
    EXPECT_EQ(RoundUpToPage(1), GetPageSize());
    // An exact multiple of the page size is not bumped to the next page, and zero stays zero.
    EXPECT_EQ(RoundUpToPage(GetPageSize()), GetPageSize());
    EXPECT_EQ(RoundUpToPage(0), 0u);
}

TEST(TBlobTest, TrackedBytesFollowTheBuffer)
{
    auto key = GetRefCountedTypeKey<TTestBlobTag>();
    auto before = BytesAlive(key);
    {
        TBlob blob(TTestBlobTag{}, 10);
        // The tracker counts capacity, not size: 10 bytes count as 16, and 17 bytes count as 24
        // after the growth.
        EXPECT_EQ(BytesAlive(key) - before, 16u);
        blob.Resize(17);
        EXPECT_EQ(BytesAlive(key) - before, 24u);
        TBlob moved(std::move(blob));
        // The count travels with the buffer, so a move neither doubles nor drops it.
        EXPECT_EQ(BytesAlive(key) - before, 24u);
    }
    // Both blobs are destroyed by now; the moved-from one must not subtract the bytes a second
    // time.
    EXPECT_EQ(BytesAlive(key), before);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TSharedRefTest, FromStringSharesTheBytes)
{
    auto key = GetRefCountedTypeKey<TTestSharedTag>();
    auto before = BytesAlive(key);

    TString text = "some payload";
    const char* data = text.data();
    auto ref = TSharedRef::FromString<TTestSharedTag>(std::move(text));
    // The same address means the string's storage was adopted rather than copied.
    EXPECT_EQ(ref.Begin(), data);
    EXPECT_EQ(ref.ToStringBuf(), "some payload");
    EXPECT_EQ(BytesAlive(key) - before, 12u);

    // A copy keeps the bytes alive after the original goes.
    TSharedRef copy = ref;
    ref.Reset();
    EXPECT_TRUE(ref.Empty());
    EXPECT_FALSE(ref.GetHolder());
    EXPECT_EQ(copy.ToStringBuf(), "some payload");
    // Slice takes start and end offsets, not a length: 5 to 12 is the last 7 of the 12 bytes.
    EXPECT_EQ(copy.Slice(5, 12).ToStringBuf(), "payload");

    copy.Reset();
    EXPECT_EQ(BytesAlive(key), before);
}

TEST(TSharedRefTest, FromBlobAndAllocate)
{
    TBlob blob(TTestBlobTag{}, TRef::FromStringBuf("blob bytes"));
    const char* data = blob.Begin();
    auto ref = TSharedRef::FromBlob(std::move(blob));
    EXPECT_EQ(ref.Begin(), data);
    EXPECT_EQ(ref.ToStringBuf(), "blob bytes");

    auto empty = TSharedRef::FromBlob(TBlob(TTestBlobTag{}));
    EXPECT_TRUE(empty.Empty());
    // Empty() speaks of the size only. A reference made from an empty blob still has a holder,
    // unlike one that was reset.
    EXPECT_TRUE(empty.GetHolder());

    auto key = GetRefCountedTypeKey<TTestSharedTag>();
    auto before = BytesAlive(key);
    auto mutableRef = TSharedMutableRef::Allocate<TTestSharedTag>(100);
    EXPECT_EQ(mutableRef.Size(), 100u);
    for (char ch : mutableRef) {
        EXPECT_EQ(ch, 0);
    }
    // Exactly the requested 100 bytes are counted, without the rounding seen for blobs.
    EXPECT_EQ(BytesAlive(key) - before, 100u);
    ::memcpy(mutableRef.Begin(), "xyz", 3);
    // The conversion shares ownership, so the bytes written above outlive the reset of the mutable
    // reference.
    TSharedRef frozen = mutableRef;
    mutableRef.Reset();
    EXPECT_EQ(frozen.Slice(0, 3).ToStringBuf(), "xyz");
    frozen.Reset();
    EXPECT_EQ(BytesAlive(key), before);
}

TEST(TSharedRefArrayTest, PartsAndPool)
{
    auto key = GetRefCountedTypeKey<TTestSharedTag>();
    auto before = BytesAlive(key);

    auto external = TSharedRef::FromString<TTestSharedTag>("external");
    // Declared outside the block so that it outlives the builder and the array handle.
    TSharedRef carvedCopy;
    {
        // Room for three parts and a pool of 10 bytes, which the two carved parts of 4 and 6 bytes
        // use up; the external part takes nothing from the pool.
        TSharedRefArrayBuilder builder(3, 10, GetRefCountedTypeCookie<TTestSharedTag>());
        auto first = builder.AllocateAndAdd(4);
        ::memcpy(first.Begin(), "abcd", 4);
        auto second = builder.AllocateAndAdd(6);
        ::memcpy(second.Begin(), "efghij", 6);
        // Parts are carved back to back, with no padding between them.
        EXPECT_EQ(second.Begin(), first.Begin() + 4);
        builder.Add(external);
        auto array = builder.Finish();

        ASSERT_EQ(array.Size(), 3u);
        EXPECT_EQ(array[0].ToStringBuf(), "abcd");
        EXPECT_EQ(array[1].ToStringBuf(), "efghij");
        EXPECT_EQ(array[2].ToStringBuf(), "external");
        // One reference is the local variable's, the other the array's third part.
        EXPECT_EQ(GetRefCounter(external.GetHolder().Get())->GetRefCount(), 2);

        // Carved parts point back at the array without a reference.
        auto* impl = array[0].GetHolder().Get();
        // The single reference is the array handle's. If the two carved parts counted as well, the
        // array would hold itself alive and never be freed.
        EXPECT_EQ(GetRefCounter(impl)->GetRefCount(), 1);

        carvedCopy = array[1];
        // A part copied out does take a reference, as it may outlive the array handle.
        EXPECT_EQ(GetRefCounter(impl)->GetRefCount(), 2);
    }
    // The copy keeps the whole array alive.
    EXPECT_EQ(carvedCopy.ToStringBuf(), "efghij");
    // Still 2, because the array that carvedCopy keeps alive also keeps its other parts, the
    // external one included.
    EXPECT_EQ(GetRefCounter(external.GetHolder().Get())->GetRefCount(), 2);
    carvedCopy.Reset();
    // Dropping the last reference to the array destroyed its parts and so released the external
    // string.
    EXPECT_EQ(GetRefCounter(external.GetHolder().Get())->GetRefCount(), 1);
    external.Reset();
    EXPECT_EQ(BytesAlive(key), before);

    TSharedRefArray none;
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.begin(), none.end());
}

TEST(TSharedRefArrayDeathTest, BuilderMisuse)
{
    // Even an empty reference takes up a part, so the second Add runs past the single slot.
    EXPECT_DEATH(
        {
            TSharedRefArrayBuilder builder(1, 0);
            builder.Add(TSharedRef());
            builder.Add(TSharedRef());
        },
        "ZR_ASSERT\\(CurrentPartIndex_ < Impl_->Size\\(\\)\\)");
    // There are parts enough, but 6 + 6 = 12 bytes pass the end of the 10-byte pool.
    EXPECT_DEATH(
        {
            TSharedRefArrayBuilder builder(2, 10);
            builder.AllocateAndAdd(6);
            builder.AllocateAndAdd(6);
        },
        "CurrentAllocationPtr_ \\+ size <= Impl_->GetBeginAllocationPtr\\(\\) \\+ AllocationCapacity_");
    // Index 1 is one past the end of a one-part array.
    EXPECT_DEATH(
        {
            TSharedRefArrayBuilder builder(1, 0);
            auto array = builder.Finish();
            array[1];
        },
        "ZR_ASSERT\\(index < Size\\(\\)\\)");
}

TEST(TAllocationTagsTest, FreeListExistsAndTagsAreRefCounted)
{
    EXPECT_TRUE(NTracing::TAllocationTagsFreeList::Get()->IsEmpty());
    auto tags = New<NTracing::TAllocationTags>(NTracing::TAllocationTags::TTags{{"user", "root"}});
    // Both pointers share one tags object, so the checks below read it through the second.
    NTracing::TAllocationTagsPtr copy = tags;
    EXPECT_EQ(copy->GetTags().size(), 1u);
    EXPECT_EQ(copy->GetTags()[0].second, "root");
}

} // namespace
} // namespace NZR

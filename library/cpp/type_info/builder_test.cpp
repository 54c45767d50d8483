/*
 * Checks what the builders produce and when they refuse: the order and replacement of pieces,
 * duplicates found at build time, empty builds, and missing pieces, which end the process. Pools
 * made with true deduplicate, which the tests on caching and shared strings need; the others use
 * false where that makes no difference.
 */
#include "test_helpers.h"

#include <library/cpp/type_info/builder.h>
#include <library/cpp/type_info/type_equivalence.h>

#include <gtest/gtest.h>

using namespace NTi;
using NTiTest::MakePool;
using NTiTest::Message;

TEST(TStructBuilderRaw, MembersInOrderOfAddition)
{
    auto pool = MakePool(false);
    TStructBuilderRaw b(*pool);
    b.AddMemberName("a").AddMemberType(TBoolType::InstanceRaw()).AddMember();
    EXPECT_FALSE(b.HasMemberName() || b.HasMemberType());
    // The type may come before the name, and the name given last wins, so "first" leaves no member
    // behind.
    b.AddMemberType(TInt8Type::InstanceRaw()).AddMemberName("first").AddMemberName("b").AddMember();
    const TStructType* s = b.BuildRaw();
    ASSERT_EQ(s->GetMembers().size(), 2u);
    EXPECT_EQ(s->GetMembers()[0].GetName(), "a");
    EXPECT_TRUE(s->GetMembers()[0].GetTypeRaw()->IsBool());
    EXPECT_EQ(s->GetMembers()[1].GetName(), "b");
    EXPECT_FALSE(s->GetName().Defined());
    EXPECT_FALSE(s->GetHashRaw().Defined());
    // A built struct starts without a hash; GetHash computes and stores it, so the raw field is
    // defined from then on.
    const uint64_t hash = s->GetHash();
    EXPECT_EQ(s->GetHashRaw(), hash);
}

TEST(TStructBuilderRaw, DuplicatesRefusedAtBuild)
{
    auto pool = MakePool(false);
    TStructBuilderRaw b(*pool);
    b.AddMemberName("a").AddMemberType(TBoolType::InstanceRaw()).AddMember();
    b.AddMemberName("a").AddMemberType(TInt8Type::InstanceRaw()).AddMember();
    // AddMember accepted the second "a", as names are compared only during a build. The failed
    // first build leaves the builder as it was, so the second meets the same duplicate.
    for (int variant = 0; variant < 2; ++variant) {
        try {
            variant ? (void)b.BuildVariantRaw() : (void)b.BuildRaw();
            FAIL() << "no exception";
        } catch (const TIllegalTypeException& e) {
            EXPECT_EQ(Message(e), "duplicate struct item 'a'");
        }
    }
}

TEST(TBuilders, EmptyBuildsAndVariants)
{
    auto pool = MakePool(false);
    TStructBuilderRaw s(*pool);
    EXPECT_TRUE(s.BuildRaw()->GetMembers().empty());
    TTupleBuilderRaw t(*pool);
    // TVariantType::CreateRaw would refuse this empty tuple; the builder does not go through that
    // check.
    const TVariantType* v = t.BuildVariantRaw();
    EXPECT_TRUE(v->GetUnderlyingTypeRaw()->AsTupleRaw()->GetElements().empty());
    // The earlier build did not use up the builder, so it can take further elements.
    t.AddElementType(TBoolType::InstanceRaw()).AddElement();
    EXPECT_FALSE(t.HasElementType());
    EXPECT_EQ(t.BuildRaw()->GetElements().size(), 1u);
}

TEST(TBuilders, BypassTheTypeCacheButShareStrings)
{
    auto pool = MakePool(true);
    TStructBuilderRaw b(*pool);
    b.AddMemberName("k").AddMemberType(TBoolType::InstanceRaw()).AddMember();
    const TStructType* first = b.BuildRaw();
    const TStructType* second = b.BuildRaw();
    EXPECT_NE(first, second);
    EXPECT_TRUE(NEq::TStrictlyEqual()(first, second));
    // CreateRaw looks in the cache, where the two built structs were never saved, and so makes a
    // third object.
    const TStructType* created = TStructType::CreateRaw(*pool, Nothing(), first->GetMembers());
    EXPECT_NE(created, first);
    EXPECT_NE(created, second);
    TStructBuilderRaw other(*pool);
    // This name stays pending until a type joins it further down.
    other.AddMemberName("k");
    // Equal data pointers show that the pool stores the text "k" once for separate structs.
    EXPECT_EQ(first->GetMembers()[0].GetName().data(), created->GetMembers()[0].GetName().data());

    // A heap type added as a member is adopted: the pool's cached twin when there is one.
    const TOptionalType* cached = pool->OptionalRaw(TBoolType::InstanceRaw());
    auto heap = Optional(Bool());
    other.AddMemberType(heap.Get());
    other.AddMember();
    EXPECT_EQ(other.BuildRaw()->GetMembers()[0].GetTypeRaw(), cached);
}

TEST(TTaggedBuilderRaw, TagAndItem)
{
    auto pool = MakePool(true);
    TTaggedBuilderRaw b(*pool);
    EXPECT_FALSE(b.GetItem().Defined());
    const size_t before = pool->MemoryAllocated();
    // An empty tag is a tag that has been set, and it takes no pool memory.
    b.SetTag("");
    EXPECT_TRUE(b.HasTag());
    EXPECT_EQ(pool->MemoryAllocated(), before);
    b.SetItem(TInt8Type::InstanceRaw());
    ASSERT_TRUE(b.CanBuild());
    const TTaggedType* t = b.BuildRaw();
    EXPECT_EQ(t->GetTag(), "");
    EXPECT_TRUE(t->GetItemTypeRaw()->IsInt8());
}

TEST(TBuildersDeathTest, IncompletePiecesAreFatal)
{
    auto pool = MakePool(false);
    // The statement dies in a child process, so the pool here is untouched. The pattern names the
    // checking method and its failed condition.
    EXPECT_DEATH(
        {
            TStructBuilderRaw b(*pool);
            b.AddMemberName("a").AddMember();
        },
        "AddMember.*CanAddMember\\(\\)");
    EXPECT_DEATH(
        {
            TTaggedBuilderRaw b(*pool);
            b.SetTag("t");
            b.BuildRaw();
        },
        "BuildRaw.*CanBuild\\(\\)");
}

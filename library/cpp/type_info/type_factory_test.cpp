/*
 * Pins down how the heap and pool type factories own, count and share what they create. The heap
 * cases expect one global factory whose reference count reads 0. The pool cases follow a count
 * shared between the pool's pointer and a type made from it, then the byte totals, deduplication,
 * and copying between pool and heap. The death tests check that misuse of the counting calls
 * aborts the process.
 */
#include "test_helpers.h"

#include <library/cpp/type_info/type_equivalence.h>
#include <library/cpp/type_info/type_factory.h>

#include <gtest/gtest.h>

using namespace NTi;
using NTiTest::MakePool;

TEST(THeapFactory, OneObjectNeverCounted)
{
    auto a = HeapFactory();
    auto b = HeapFactory();
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a.Get(), NTi::NPrivate::GetDefaultHeapFactory());
    EXPECT_EQ(a->RefCount(), 0);
}

TEST(TPoolFactory, TypesKeepTheFactoryAlive)
{
    auto pool = MakePool(false);
    EXPECT_EQ(pool->RefCount(), 1);
    TOptionalTypePtr type = pool->Optional(Bool());
    EXPECT_EQ(pool->RefCount(), 2);
    EXPECT_EQ(type->GetFactory(), pool.Get());
    // The raw pointer stays usable after pool.Drop() because type still holds a reference: the
    // count goes from 2 to 1, not to 0.
    IPoolTypeFactory* raw = pool.Get();
    pool.Drop();
    EXPECT_EQ(raw->RefCount(), 1);
    EXPECT_TRUE(type->GetItemTypeRaw()->IsBool());
    type.Drop(); // frees the factory with its types (ASan checks)
}

TEST(TPoolFactory, Statistics)
{
    auto pool = MakePool(false);
    EXPECT_EQ(pool->Available(), 0u);
    EXPECT_EQ(pool->MemoryAllocated(), 0u);
    EXPECT_EQ(pool->MemoryWaste(), 0u);
    // The first request, for 24 bytes, leaves 4040 bytes free, which also count as waste, and puts
    // the total at 56, 32 more than was asked for.
    pool->Allocate(24, 8);
    EXPECT_EQ(pool->Available(), 4040u);
    EXPECT_EQ(pool->MemoryAllocated(), 56u);
    EXPECT_EQ(pool->MemoryWaste(), 4040u);
    pool->Free(nullptr);
    EXPECT_EQ(pool->MemoryAllocated(), 56u);
    // The three characters add 8 bytes, 56 to 64, and without deduplication the same text is
    // stored again, 64 to 72.
    pool->AllocateString("key");
    EXPECT_EQ(pool->MemoryAllocated(), 64u);
    pool->AllocateString("key");
    EXPECT_EQ(pool->MemoryAllocated(), 72u);
}

TEST(TPoolFactory, DeduplicationSharesTypesAndStrings)
{
    for (const bool dedup : {false, true}) {
        auto pool = MakePool(dedup);
        const auto* a = pool->OptionalRaw(TBoolType::InstanceRaw());
        const auto* b = pool->OptionalRaw(TBoolType::InstanceRaw());
        // One expectation serves both runs: the pointers must differ without deduplication and
        // match with it, while strict equality holds either way.
        EXPECT_EQ(a == b, dedup);
        EXPECT_TRUE(NEq::TStrictlyEqual()(a, b));
        const TStringBuf k1 = pool->AllocateString("key");
        const TStringBuf k2 = pool->AllocateString("key");
        EXPECT_EQ(k1.data() == k2.data(), dedup);
        // A heap type cloned in finds the cached twin.
        auto heap = Optional(Bool());
        EXPECT_EQ(pool->AdoptRaw(heap.Get()) == a, dedup);
    }
    auto dedup = MakePool(true);
    const size_t before = dedup->MemoryAllocated();
    EXPECT_TRUE(dedup->AllocateString("").empty());
    EXPECT_EQ(dedup->MemoryAllocated(), before);
}

TEST(TPoolFactory, CopiesShareSingletonsAndOwnTheirStrings)
{
    auto pool = MakePool(false);
    TVector<TStructType::TOwnedMember> members = {{"a", Bool()}, {"b", Int8()}};
    auto heap = Struct(members);
    const auto* copy = pool->AdoptRaw(heap.Get());
    EXPECT_NE(copy, heap.Get());
    EXPECT_EQ(copy->GetFactory(), pool.Get());
    EXPECT_EQ(copy->GetMembers()[0].GetTypeRaw(), TBoolType::InstanceRaw());
    EXPECT_NE(copy->GetMembers()[0].GetName().data(), heap->GetMembers()[0].GetName().data());
    // Created in the heap over a pool type: the item is copied into the heap.
    auto list = List(copy->AsPtr());
    EXPECT_NE(list->GetItemTypeRaw(), copy);
    EXPECT_EQ(list->GetItemTypeRaw()->GetFactory(), NTi::NPrivate::GetDefaultHeapFactory());
    // A refused struct takes nothing from the pool.
    const size_t before = pool->MemoryAllocated();
    // Both members are named x, so CreateRaw has to refuse them before it allocates, or the byte
    // counts compared below would differ.
    TVector<TStructType::TMember> dup = {{"x", TBoolType::InstanceRaw()}, {"x", TBoolType::InstanceRaw()}};
    EXPECT_THROW(TStructType::CreateRaw(*pool, Nothing(), dup), TIllegalTypeException);
    EXPECT_EQ(pool->MemoryAllocated(), before);
}

TEST(TPoolFactoryDeathTest, DecRefMustNotDrop)
{
    auto pool = MakePool(false);
    // Ref and DecRef take the count from 1 to 2 and back; one more DecRef would reach zero, which
    // must abort.
    pool->Ref();
    pool->DecRef();
    EXPECT_EQ(pool->RefCount(), 1);
    EXPECT_DEATH(pool->DecRef(), "DecRef is not supposed to drop");
}

TEST(THeapFactoryDeathTest, PerTypeCountingIsFatal)
{
    EXPECT_DEATH(NTi::NPrivate::GetDefaultHeapFactory()->RefType(nullptr), "not supposed to be called");
}

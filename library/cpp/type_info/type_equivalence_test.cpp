/*
 * Checks strict equality and its hash through a table of type pairs, then through null and
 * identity cases. Each row is compared in both directions, once with counted pointers and once
 * with raw ones, so both overloads must give the expected answer. Rows expected to be equal must
 * also agree on their hash.
 */
#include "test_helpers.h"

#include <library/cpp/type_info/builder.h>
#include <library/cpp/type_info/type_equivalence.h>

#include <gtest/gtest.h>

using namespace NTi;
using NTiTest::MakePool;
using NTiTest::StructOf;
using NTiTest::TupleOf;

namespace {

// Builds a struct in the heap factory with an optional name, so that rows can tell a missing name
// from an empty one.
TStructTypePtr Named(TMaybe<TStringBuf> name, TVector<TStructType::TOwnedMember> members)
{
    return TStructType::Create(*NTi::NPrivate::GetDefaultHeapFactory(), name, members);
}

} // namespace

TEST(TStrictlyEqual, Table)
{
    // A second factory gives the twin rows separate objects, so they can't pass through the
    // identity shortcut alone.
    auto pool = MakePool(false);
    const struct
    {
        const char* Name;
        // The counted pointers keep both types alive while the loop below works with the raw
        // pointers taken from them.
        TTypePtr Left;
        TTypePtr Right;
        bool Equal;
    } cases[] = {
        {"optional from two factories", Optional(Int32()), pool->Optional(Int32()), true},
        {"int32 vs int64", Int32(), Int64(), false},
        {"decimal twins", Decimal(10, 2), pool->Decimal(10, 2), true},
        {"decimal scale", Decimal(10, 2), Decimal(10, 3), false},
        {"decimal precision", Decimal(10, 2), Decimal(11, 2), false},
        {"optional depth", Optional(Int8()), Optional(Optional(Int8())), false},
        {"optional vs list", Optional(Int8()), List(Int8()), false},
        {"dict direction", Dict(String(), Int32()), Dict(Int32(), String()), false},
        {"member order", StructOf({{"a", Int32()}, {"b", String()}}), StructOf({{"b", String()}, {"a", Int32()}}), false},
        {"member name case", StructOf({{"a", Int32()}}), StructOf({{"A", Int32()}}), false},
        {"named vs unnamed struct", Named("S", {{"a", Bool()}}), Named(Nothing(), {{"a", Bool()}}), false},
        {"same names", Named("S", {{"a", Bool()}}), Named("S", {{"a", Bool()}}), true},
        {"empty name vs none", Named("", {{"a", Bool()}}), Named(Nothing(), {{"a", Bool()}}), false},
        {"empty structs", StructOf({}), StructOf({}), true},
        {"empty tuples", TupleOf({}), TupleOf({}), true},
        {"empty struct vs tuple", StructOf({}), TupleOf({}), false},
        {"tuple order", TupleOf({{Int32()}, {String()}}), TupleOf({{String()}, {Int32()}}), false},
        {"tuple count", TupleOf({{Int32()}, {String()}}), TupleOf({{Int32()}, {String()}, {Bool()}}), false},
        {"variant over struct vs tuple", Variant(StructOf({{"a", Int8()}})), Variant(TupleOf({{Int8()}})), false},
        {"variant name placement",
            TVariantType::Create(*NTi::NPrivate::GetDefaultHeapFactory(), TStringBuf("V"), StructOf({{"a", Int8()}})),
            Variant(Named("V", {{"a", Int8()}})), false},
        {"tags differ", Tagged(Int8(), "a"), Tagged(Int8(), "b"), false},
        {"tags equal", Tagged(List(Int8()), "a"), Tagged(pool->List(Int8()), "a"), true},
        {"deep twins",
            Dict(StructOf({{"x", List(Tagged(Decimal(3, 1), "t"))}}), Variant(TupleOf({{Null()}, {Void()}}))),
            Dict(StructOf({{"x", List(Tagged(Decimal(3, 1), "t"))}}), Variant(TupleOf({{Null()}, {Void()}}))), true},
        {"deep difference at the bottom",
            Dict(StructOf({{"x", List(Tagged(Decimal(3, 1), "t"))}}), Bool()),
            Dict(StructOf({{"x", List(Tagged(Decimal(3, 2), "t"))}}), Bool()), false},
    };
    const NEq::TStrictlyEqual eq;
    const NEq::TStrictlyEqualHash hash;
    for (const auto& c : cases) {
        EXPECT_EQ(eq(c.Left, c.Right), c.Equal) << c.Name;
        // Swapping the sides as well as the overload shows that the result doesn't depend on
        // argument order.
        EXPECT_EQ(eq(c.Right.Get(), c.Left.Get()), c.Equal) << c.Name;
        // Unequal types may share a hash, so nothing is asserted about the hashes of the other
        // rows.
        if (c.Equal) {
            EXPECT_EQ(hash(c.Left.Get()), hash(c.Right.Get())) << c.Name;
        }
    }
}

TEST(TStrictlyEqual, NullAndIdentity)
{
    const NEq::TStrictlyEqual eq;
    // The cast gives the first argument a raw pointer type, which selects the pointer overload.
    EXPECT_TRUE(eq(static_cast<const TType*>(nullptr), nullptr));
    EXPECT_FALSE(eq(nullptr, Bool().Get()));
    EXPECT_FALSE(eq(Bool().Get(), nullptr));
    // An empty counted pointer reaches the walk as null through Get(), so it differs from a real
    // type just as a raw null does.
    EXPECT_FALSE(eq(TTypePtr(), Bool()));
    EXPECT_EQ(NEq::TStrictlyEqualHash()(nullptr), 0u);
    // The identity shortcut reads no hash.
    auto pool = MakePool(false);
    // The raw builder leaves the struct in the pool without a computed hash, which the last check
    // relies on.
    TStructBuilderRaw builder(*pool);
    const TType* built = builder.BuildRaw();
    EXPECT_TRUE(eq(built, built));
    // Still undefined after the comparison: had the walk asked for the hash before comparing
    // addresses, a value could be stored here.
    EXPECT_FALSE(built->GetHashRaw().Defined());
}

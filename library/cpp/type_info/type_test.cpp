/*
 * Checks type objects themselves: their hashes, kinds, ownership, creation rules and behaviour at
 * great depth. Types come from the builder functions on the default heap factory, from that
 * factory directly, or from a pool, while parameterless types are shared singletons that no
 * factory owns. Pointer comparisons therefore test identity and TStrictlyEqual tests structure,
 * and several tests rely on the two giving different answers. The depth test builds chains of a
 * million levels, so hashing, comparison and release have to work without a stack frame per level.
 */
#include "test_helpers.h"

#include <library/cpp/type_info/builder.h>
#include <library/cpp/type_info/type.h>
#include <library/cpp/type_info/type_equivalence.h>

#include <util/generic/string_builder.h>

#include <gtest/gtest.h>

using namespace NTi;
using NTiTest::Message;
using NTiTest::StructOf;
using NTiTest::TupleOf;

TEST(TType, HashValues)
{
    const struct
    {
        const char* Name;
        TTypePtr Type;
        // The values are fixed, so any change to the hash function shows up here. Member order
        // counts, as the two structs of a and b differ, and a struct named "" hashes differently
        // from one without a name.
        uint64_t Hash;
    } cases[] = {
        {"Bool", Bool(), 0x6a396cd39c352659},
        {"Int32", Int32(), 0xbbc4303a28d365c0},
        {"Void", Void(), 0xd742be9f2d3d39de},
        {"Optional<Bool>", Optional(Bool()), 0x5407825f6916f5e0},
        {"List<Bool>", List(Bool()), 0x766e52e476afe0eb},
        {"Decimal(22,9)", Decimal(22, 9), 0x33fafd248bcb7f3d},
        {"Struct<a:Bool>", StructOf({{"a", Bool()}}), 0x9760bfee0f7936a7},
        {"Tuple<Bool>", TupleOf({{Bool()}}), 0x358f5c93be4dc198},
        {"Tagged<Bool,tag>", Tagged(Bool(), "tag"), 0x5f826da2b2b9081c},
        {"Struct<a:Bool,b:Int8>", StructOf({{"a", Bool()}, {"b", Int8()}}), 0x38c069dbfcd41feb},
        {"Struct<b:Int8,a:Bool>", StructOf({{"b", Int8()}, {"a", Bool()}}), 0xaa0d55aecfd40db4},
        {"Struct named \"\"<a:Bool>",
            TStructType::Create(*NTi::NPrivate::GetDefaultHeapFactory(), TStringBuf(""),
                TVector<TStructType::TOwnedMember>{{"a", Bool()}}),
            0x6c8c0130b8e6cbac},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Type->GetHash(), c.Hash) << c.Name;
    }
    const auto s = StructOf({{"a", Bool()}});
    // A member's hash is pinned over its full 64 bits, including the upper half, which is all ones
    // here.
    EXPECT_EQ(s->GetMembers()[0].Hash(), 0xffffffffc31b1688u);
}

TEST(TType, SingletonsAndTheirHashCache)
{
    EXPECT_EQ(Bool().Get(), Bool().Get());
    EXPECT_EQ(Bool().Get(), TBoolType::InstanceRaw());
    EXPECT_EQ(NTi::NPrivate::GetDefaultHeapFactory()->Bool().Get(), TBoolType::InstanceRaw());
    EXPECT_EQ(Bool()->GetFactory(), nullptr);
    // Created composites carry their hash; a singleton gets one when first asked.
    EXPECT_TRUE(Optional(Uuid())->GetHashRaw().Defined());
    // GetHashRaw reports only what is cached and may be undefined, whereas GetHash computes the
    // value if it is absent.
    EXPECT_EQ(Uuid()->GetHashRaw(), Uuid()->GetHash());
}

TEST(TType, KindsPrintByTheirOwnNames)
{
    const struct
    {
        ETypeName Kind;
        const char* Text;
    } cases[] = {
        {ETypeName::FIRST_PRIMITIVE, "Bool"},
        {ETypeName::LAST_PRIMITIVE, "Uuid"},
        {ETypeName::FIRST_SINGULAR, "Void"},
        {ETypeName::LAST_SINGULAR, "Null"},
        {ETypeName::FIRST_CONTAINER, "Optional"},
        {ETypeName::LAST_CONTAINER, "Tagged"},
        {ETypeName::TzTimestamp, "TzTimestamp"},
        {ETypeName::Decimal, "Decimal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TString(NPrivateStringBuilder::TStringBuilder() << c.Kind), c.Text);
    }
    try {
        NPrivateStringBuilder::TStringBuilder() << static_cast<ETypeName>(33);
        FAIL() << "no exception";
    } catch (const kexception& e) {
        EXPECT_STREQ(e.what(), "Undefined value 33 in NTi::ETypeName. ");
    }
}

TEST(TType, KindGroups)
{
    // Decimal counts as primitive although it takes parameters, so IsPrimitive does not imply that
    // a type is a singleton.
    EXPECT_TRUE(Decimal(10, 2)->IsPrimitive());
    EXPECT_TRUE(Uuid()->IsPrimitive());
    EXPECT_FALSE(Void()->IsPrimitive());
    EXPECT_TRUE(Null()->IsSingular());
    EXPECT_TRUE(Tagged(Null(), "")->IsContainer());
    EXPECT_FALSE(Null()->IsContainer());
}

TEST(TType, ComponentsAreSharedAndCounted)
{
    auto optional = Optional(Bool());
    EXPECT_EQ(optional->GetFactory(), NTi::NPrivate::GetDefaultHeapFactory());
    auto list = List(optional);
    auto list2 = List(optional);
    EXPECT_EQ(list->GetItemTypeRaw(), optional.Get());
    EXPECT_EQ(list2->GetItemTypeRaw(), optional.Get());
    // The heap factory does not merge equal types: two lists of the same item are separate
    // objects, though strictly equal. Both point to the one optional, which was not copied.
    EXPECT_NE(list.Get(), list2.Get());
    EXPECT_TRUE(NEq::TStrictlyEqual()(list, list2));
    // The components outlive the pointers the caller made them from (ASan checks the rest).
    const TOptionalType* raw = optional.Get();
    optional.Drop();
    list.Drop();
    EXPECT_TRUE(raw->GetItemTypeRaw()->IsBool());
    EXPECT_EQ(list2->GetItemTypeRaw(), raw);
}

TEST(TType, CloneCopiesAndAdoptKeeps)
{
    auto heap = NTi::NPrivate::GetDefaultHeapFactory();
    auto s = StructOf({{"a", Bool()}});
    const TType* copy = s->Clone(*heap);
    EXPECT_NE(copy, s.Get());
    // Clone returns a raw pointer, so the copy is put into an owning pointer that keeps it for the
    // comparison and releases it at the end.
    TTypePtr held(copy);
    EXPECT_TRUE(NEq::TStrictlyEqual()(copy, s.Get()));
    // Adopting hands back the very same object where cloning made a new one. A singleton is not
    // copied even by Clone, as the next line shows.
    EXPECT_EQ(heap->AdoptRaw(s.Get()), s.Get());
    EXPECT_EQ(Bool()->Clone(*heap), TBoolType::InstanceRaw());
}

TEST(TType, CreationRules)
{
    const struct
    {
        const char* Name;
        // Wrapped in a function so that the type is created inside the try block below. Created
        // directly, an illegal type would throw while the table is being built. A null Error means
        // that creation must succeed.
        std::function<void()> Create;
        const char* Error;
    } cases[] = {
        {"decimal 5,10", [] { Decimal(5, 10); }, "decimal scale 10 should be no greater than decimal precision 5"},
        {"decimal 0,0", [] { Decimal(0, 0); }, nullptr},
        {"decimal 10,10", [] { Decimal(10, 10); }, nullptr},
        {"decimal 255,0", [] { Decimal(255, 0); }, nullptr},
        {"duplicate a", [] { StructOf({{"a", Bool()}, {"b", Bool()}, {"a", Int8()}}); }, "duplicate struct item 'a'"},
        {"duplicate it's", [] { StructOf({{"it's", Bool()}, {"it's", Bool()}}); }, "duplicate struct item 'it's'"},
        {"duplicate newline", [] { StructOf({{"\n", Bool()}, {"\n", Bool()}}); }, "duplicate struct item '\\n'"},
        {"duplicate empty", [] { StructOf({{"", Bool()}, {"", Bool()}}); }, "duplicate struct item ''"},
        {"empty struct", [] { StructOf({}); }, nullptr},
        {"empty tuple", [] { TupleOf({}); }, nullptr},
        {"variant of empty struct", [] { Variant(StructOf({})); }, "variant should contain at least one alternative"},
        {"variant of empty tuple", [] { Variant(TupleOf({})); }, "variant should contain at least one alternative"},
        {"variant of Int8", [] { Variant(Int8()); }, "variants can only contain structs and tuples, got Int8 instead"},
        {"variant of Optional", [] { Variant(Optional(StructOf({{"a", Bool()}}))); },
            "variants can only contain structs and tuples, got Optional instead"},
        {"variant of struct", [] { Variant(StructOf({{"a", Bool()}})); }, nullptr},
        {"empty tag", [] { Tagged(Bool(), ""); }, nullptr},
    };
    for (const auto& c : cases) {
        try {
            c.Create();
            EXPECT_EQ(c.Error, nullptr) << c.Name;
        } catch (const TIllegalTypeException& e) {
            // Stops the test if a legal case throws, so that a null Error never reaches the
            // message comparison below.
            ASSERT_NE(c.Error, nullptr) << c.Name << ": " << e.what();
            EXPECT_EQ(Message(e), c.Error) << c.Name;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // check. The line number is masked as N, which lets type.cpp change without breaking
            // the test.
            EXPECT_EQ(NTesting::MaskSourceLines(e.what()).rfind("library/cpp/type_info/type.cpp:N: ", 0), 0u) << e.what();
        }
    }
}

TEST(TType, MembersSortByUnsignedBytes)
{
    const TVector<TStructType::TMember> members = {
        {"z", Bool().Get()}, {"\xC3\xA9", Bool().Get()}, {"ab", Bool().Get()}, {"a", Bool().Get()}, {"B", Bool().Get()}};
    // MakeSortedMembers fills a buffer of the caller's, which has to have one slot per member
    // beforehand. It writes indices and leaves the members in place: B, a, ab, z, \xC3\xA9 gives
    // 4, 3, 2, 0, 1. Compared as signed chars, 0xC3 would be negative and come first.
    TVector<size_t> sorted(members.size());
    TStructType::MakeSortedMembers(members, sorted);
    EXPECT_EQ(sorted, (TVector<size_t>{4, 3, 2, 0, 1}));
    // An empty name, here one without storage behind it, sorts first.
    const TVector<TStructType::TMember> withEmpty = {{"b", Bool().Get()}, {TStringBuf(), Bool().Get()}};
    TVector<size_t> sortedWithEmpty(withEmpty.size());
    TStructType::MakeSortedMembers(withEmpty, sortedWithEmpty);
    EXPECT_EQ(sortedWithEmpty, (TVector<size_t>{1, 0}));
    // Creation keeps the given order.
    auto s = StructOf({{"b", Int8()}, {"a", Bool()}});
    EXPECT_EQ(s->GetMembers()[0].GetName(), "b");
    EXPECT_EQ(s->GetMembers()[1].GetName(), "a");
}

TEST(TType, DeepTypesAreHashedComparedAndReleasedWithoutRecursion)
{
    // Deep enough to overflow the stack if any of these recursed per level.
    constexpr size_t depth = 1'000'000;
    auto pool = NTiTest::MakePool(false);
    const TType* left = TBoolType::InstanceRaw();
    const TType* right = TBoolType::InstanceRaw();
    for (size_t i = 0; i < depth; ++i) {
        TTaggedBuilderRaw a(*pool);
        left = a.SetTag("t").SetItem(left).BuildRaw(); // built without hashes
        right = pool->ListRaw(right);
    }
    // Has to come before the GetHash call below, since asking for the hash may fill the cache.
    // That call then has a million unhashed levels to work through.
    EXPECT_FALSE(left->GetHashRaw().Defined());
    EXPECT_NE(left->GetHash(), right->GetHash());

    TTypePtr heapDeep = Bool();
    TTypePtr heapDeep2 = Bool();
    for (size_t i = 0; i < depth; ++i) {
        heapDeep = List(heapDeep);
        heapDeep2 = List(heapDeep2);
    }
    const TType* lastItem = heapDeep->AsListRaw()->GetItemTypeRaw();
    // The two chains share no list objects, so the comparison cannot stop early at equal pointers
    // and has to go down to Bool.
    EXPECT_TRUE(NEq::TStrictlyEqual()(heapDeep, heapDeep2));
    heapDeep2 = Optional(heapDeep2);
    EXPECT_FALSE(NEq::TStrictlyEqual()(heapDeep, heapDeep2));
    EXPECT_TRUE(lastItem->IsList());
    // Each drop gives up the last owner of a chain, which releases a million nested lists one
    // after another. lastItem points into the first chain and must not be used from here on.
    heapDeep.Drop();
    heapDeep2.Drop();
}

TEST(TTypeDeathTest, WrongKindConversionIsFatal)
{
    // The statement runs in a child process, which has to die with output matching the pattern:
    // the name of the conversion, then the failed check. The parentheses are escaped because the
    // pattern is a regular expression.
    EXPECT_DEATH(List(Bool())->AsOptionalRaw(), "AsOptionalRaw.*IsOptional\\(\\)");
}

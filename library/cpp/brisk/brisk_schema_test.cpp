/*
 * Checks the wire type names and the schema trees: conversion between names and numbers, the debug
 * text, the child rules of the factories, and the sharing of nodes. Expected error texts carry N
 * in place of a source line number, so edits to the library that move code do not break them.
 * Failures that end the process are checked by death tests, the others by catching the exception.
 */
#include "brisk_schema.h"
#include "brisk_test_helpers.h"

#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace NBrisk {
namespace {

using NTesting::BriskErrorOf;

////////////////////////////////////////////////////////////////////////////////

TBriskSchemaPtr Simple(EWireType type, TString name = {})
{
    return CreateSimpleTypeSchema(type)->SetName(std::move(name));
}

// The nothing child comes first, so tag 0 means absent and tag 1 means a value is present.
TBriskSchemaPtr Optional(EWireType type)
{
    return CreateVariant8Schema({Simple(EWireType::Nothing), Simple(type)});
}

////////////////////////////////////////////////////////////////////////////////

TEST(TBriskWireTypeTest, TextNamesRoundTripAndClassifyByNumber)
{
    // The wire types are numbered 0 to 19 without gaps, and the name table is indexed by that
    // number, so its order must follow the enum.
    for (int number = 0; number < 20; ++number) {
        const auto type = static_cast<EWireType>(number);
        const auto* name = NTesting::WireTypeNames[number];
        EXPECT_EQ(ToString(type), name);
        EXPECT_EQ(FromString<EWireType>(TStringBuf(name)), type) << name;
        // Simple types take the numbers 0 to 14; 15 to 19 are the complex ones. A new type
        // inserted in between moves this boundary.
        EXPECT_EQ(IsSimpleType(type), number <= 14) << name;
    }
}

TEST(TBriskWireTypeTest, UnknownNameListsTheNamesInNameOrder)
{
    // Near misses: "Kson32" differs from kson32 just in case, and "int 64" from int64 in a space,
    // so neither case nor spaces are forgiven.
    for (std::string text : {"Kson32", "", "int 64"}) {
        std::string message;
        try {
            FromString<EWireType>(TStringBuf(text));
        } catch (const kexception& e) {
            message = ::NTesting::MaskSourceLines(e.what());
        }
        EXPECT_EQ(message, NTesting::UnknownWireTypeError(text));

        // The variable starts with a value that no lookup here could produce, which shows that a
        // failed TryFromString leaves its output alone.
        EWireType untouched = EWireType::Double;
        EXPECT_FALSE(TryFromString<EWireType>(TStringBuf(text), untouched));
        EXPECT_EQ(untouched, EWireType::Double);
    }
}

TEST(TBriskSchemaTest, ShortDebugStrings)
{
    // The same row node is used on its own and inside a list below, and must print the same text
    // in both. Its column names must not appear in the output.
    const auto row = CreateTupleSchema({Simple(EWireType::Int64, "id"), Simple(EWireType::String32, "name")});
    const struct
    {
        TBriskSchemaPtr Schema;
        TString Expected;
    } cases[] = {
        {Simple(EWireType::Int64, "named"), "int64"},
        {row, "tuple<int64;string32;>"},
        {Optional(EWireType::Int64), "variant8<nothing;int64;>"},
        {CreateRepeatedVariant8Schema({row}), "repeated_variant8<tuple<int64;string32;>;>"},
        {CreateRepeatedVariant16Schema({CreateTupleSchema({Simple(EWireType::Boolean), Simple(EWireType::Double)})}),
            "repeated_variant16<tuple<boolean;double;>;>"},
        {CreateTupleSchema({}), "tuple"},
        {CreateTupleSchema({CreateTupleSchema({}), Simple(EWireType::Kson32)}), "tuple<tuple;kson32;>"},
        {CreateVariant16Schema({Simple(EWireType::Uint128), Optional(EWireType::Kson32)}),
            "variant16<uint128;variant8<nothing;kson32;>;>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetShortDebugString(c.Schema), c.Expected);
    }
}

TEST(TBriskSchemaTest, VariantKindsNeedAChild)
{
    const struct
    {
        std::function<TBriskSchemaPtr(TBriskSchemaList)> Factory;
        std::string Name;
    } cases[] = {
        {CreateVariant8Schema, "variant8"},
        {CreateVariant16Schema, "variant16"},
        {CreateRepeatedVariant8Schema, "repeated_variant8"},
        {CreateRepeatedVariant16Schema, "repeated_variant16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            BriskErrorOf([&] { c.Factory({}); }),
            "library/cpp/brisk/brisk_schema.cpp:N: \"" + c.Name + "\" must have at least one child");

        // One child is the smallest list the variant kinds accept. The wire type is compared by
        // name, which ties each factory to its own type.
        const auto single = c.Factory({Simple(EWireType::Int8)});
        EXPECT_EQ(ToString(single->GetWireType()), c.Name);
        ASSERT_EQ(single->GetChildren().size(), 1u);
    }
    // A tuple is the exception: it may be empty.
    EXPECT_EQ(BriskErrorOf([] { CreateTupleSchema({}); }), "no error");
}

TEST(TBriskSchemaTest, ChildrenAndSharedEmptyList)
{
    const auto a = Simple(EWireType::Int64);
    const auto b = Simple(EWireType::Kson32);
    // The addresses are compared, not the contents: two leaves of different types must hand out
    // the very same list object.
    EXPECT_EQ(&a->GetChildren(), &b->GetChildren());
    EXPECT_TRUE(a->GetChildren().empty());

    // The same node stands at positions 0 and 2. The tuple must keep the order and the duplicate,
    // and hold the pointers themselves rather than copies of the nodes.
    const auto tuple = CreateTupleSchema({a, b, a});
    ASSERT_EQ(tuple->GetChildren().size(), 3u);
    EXPECT_EQ(tuple->GetChildren()[0], a);
    EXPECT_EQ(tuple->GetChildren()[1], b);
    EXPECT_EQ(tuple->GetChildren()[2], a);
    EXPECT_EQ(tuple->GetWireType(), EWireType::Tuple);
}

TEST(TBriskSchemaTest, SetNameRenamesTheSharedNode)
{
    const auto column = CreateSimpleTypeSchema(EWireType::String32);
    EXPECT_EQ(column->GetName(), "");
    EXPECT_EQ(column->SetName("first"), column);

    const auto left = CreateTupleSchema({column});
    const auto right = CreateVariant8Schema({Simple(EWireType::Nothing), column});
    // The rename is made after both parents were built, and both must see it, because they point
    // to one node.
    column->SetName("second");
    EXPECT_EQ(left->GetChildren()[0]->GetName(), "second");
    EXPECT_EQ(right->GetChildren()[1]->GetName(), "second");

    // A node on the stack has no owning shared pointer, so SetName cannot return one and throws.
    TSimpleTypeSchema unshared(EWireType::Int8);
    EXPECT_THROW(unshared.SetName("x"), std::bad_weak_ptr);
}

TEST(TBriskSchemaDeathTest, InvariantFailures)
{
    EXPECT_DEATH(CreateSimpleTypeSchema(EWireType::Tuple), "IsSimpleType\\(type\\)");
    // 20 is one past the last wire type number.
    EXPECT_DEATH(IsSimpleType(static_cast<EWireType>(20)), "FAIL");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NBrisk

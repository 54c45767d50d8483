#include "schema_match.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR::NBriskExt {
namespace {

using namespace NBrisk;

////////////////////////////////////////////////////////////////////////////////

TBriskSchemaPtr Column(EWireType type, TString name = {})
{
    return CreateSimpleTypeSchema(type)->SetName(std::move(name));
}

TBriskSchemaPtr Optional(TBriskSchemaPtr child, TString name = {})
{
    return CreateVariant8Schema({Column(EWireType::Nothing), std::move(child)})->SetName(std::move(name));
}

TBriskSchemaPtr Sparse(TBriskSchemaList children, TString name = "$sparse_columns")
{
    return CreateRepeatedVariant16Schema(std::move(children))->SetName(std::move(name));
}

TBriskSchemaPtr OtherColumns(EWireType type = EWireType::Kson32)
{
    return Column(type, "$other_columns");
}

TBriskSchemaPtr RowIndex(TString name, bool trailingNothing = false)
{
    TBriskSchemaList children = {Column(EWireType::Nothing), Column(EWireType::Int64)};
    if (trailingNothing) {
        children.push_back(Column(EWireType::Nothing));
    }
    return CreateVariant8Schema(std::move(children))->SetName(std::move(name));
}

std::string Names(const std::vector<TFieldDescription>& fields)
{
    std::string result;
    for (const auto& field : fields) {
        result += (result.empty() ? "" : ",") + std::string(field.Name);
    }
    return result;
}

std::string Index(const std::optional<uint64_t>& index)
{
    return index ? std::to_string(*index) : "-";
}

// Dense names; sparse names; key switch, row index, range index positions; row and range
// index modes; other columns.
std::string Describe(const TBriskTableDescription& description)
{
    return Names(description.DenseFieldDescriptionList) + "; " + Names(description.SparseFieldDescriptionList) + "; " +
        Index(description.KeySwitchFieldIndex) + " " + Index(description.RowIndexFieldIndex) + " " +
        Index(description.RangeIndexFieldIndex) + "; " + std::to_string(static_cast<int>(description.RowIndexMode)) +
        std::to_string(static_cast<int>(description.RangeIndexMode)) + "; " +
        (description.HasOtherColumns ? "other" : "-");
}

std::string ErrorOf(const std::vector<TBriskSchemaPtr>& schemas, TString range = "$range_index", TString row = "$row_index")
{
    try {
        CreateTableDescriptionList(schemas, range, row);
    } catch (const TErrorException& e) {
        EXPECT_EQ(e.Error().GetCode(), EErrorCode::Generic);
        EXPECT_TRUE(e.Error().InnerErrors().empty());
        return e.Error().GetMessage();
    }
    return "no error";
}

////////////////////////////////////////////////////////////////////////////////

TEST(TBriskTableDescriptionTest, AcceptedRows)
{
    const struct
    {
        TBriskSchemaList Children;
        std::string Expected;
    } cases[] = {
        {{}, "; ; - - -; 00; -"},
        {{OtherColumns()}, "; ; - - -; 00; other"},
        {{Column(EWireType::Int64, "a"), Sparse({Column(EWireType::String32, "s")}), OtherColumns()},
            "a; s; - - -; 00; other"},
        {{Sparse({Column(EWireType::Int64, "s"), Optional(Column(EWireType::Double), "t")})}, "; s,t; - - -; 00; -"},
        {{Column(EWireType::Int64, "a"), Column(EWireType::Boolean, "$key_switch"), Column(EWireType::Kson32, "b")},
            "a,$key_switch,b; ; 1 - -; 00; -"},
        {{RowIndex("$range_index", true), Column(EWireType::Boolean, "$key_switch"), RowIndex("$row_index")},
            "$range_index,$key_switch,$row_index; ; 1 2 0; 01; -"},
        {{RowIndex("$row_index", true)}, "$row_index; ; - 0 -; 10; -"},
        // Dense fields' own schemas are not looked at here.
        {{CreateTupleSchema({})->SetName("nested"), Column(EWireType::Int128, "wide")}, "nested,wide; ; - - -; 00; -"},
    };
    for (const auto& c : cases) {
        const auto descriptions = CreateTableDescriptionList({CreateTupleSchema(c.Children)}, "$range_index", "$row_index");
        ASSERT_EQ(descriptions.size(), 1u);
        EXPECT_EQ(Describe(descriptions[0]), c.Expected);
    }

    // The same name for both index columns makes it the row index.
    const auto same = CreateTableDescriptionList({CreateTupleSchema({RowIndex("$index")})}, "$index", "$index");
    EXPECT_EQ(Describe(same[0]), "$index; ; - 0 -; 00; -");

    // Fields keep their schemas and the row's order; one description per schema.
    const auto id = Column(EWireType::Int64, "id");
    const auto list = CreateTableDescriptionList(
        {CreateTupleSchema({id}), CreateTupleSchema({OtherColumns()}), CreateTupleSchema({})},
        "",
        "");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].DenseFieldDescriptionList[0].Schema, id);
    EXPECT_TRUE(list[1].HasOtherColumns);
}

TEST(TBriskTableDescriptionTest, RefusedRows)
{
    const struct
    {
        std::vector<TBriskSchemaPtr> Schemas;
        std::string Expected;
    } cases[] = {
        {{Column(EWireType::Int64)}, "Invalid wire type for table row: expected \"tuple\", found \"int64\""},
        {{CreateTupleSchema({}), CreateVariant8Schema({Column(EWireType::Int64)})},
            "Invalid wire type for table row: expected \"tuple\", found \"variant8\""},
        {{CreateTupleSchema({OtherColumns(EWireType::String32)})},
            "Invalid wire type for column \"$other_columns\": expected \"kson32\", found \"string32\""},
        {{CreateTupleSchema({CreateTupleSchema({Column(EWireType::Int64, "s")})->SetName("$sparse_columns")})},
            "Invalid wire type for column \"$sparse_columns\": expected \"repeated_variant16\", found \"tuple\""},
        {{CreateTupleSchema({Column(EWireType::Int64, "a"), Column(EWireType::Int64)})},
            "Element #1 of row Brisk schema must have a name"},
        {{CreateTupleSchema({Column(EWireType::Int64)})}, "Element #0 of row Brisk schema must have a name"},
        // Other columns before the sparse section: taken as a misplaced dense field.
        {{CreateTupleSchema({OtherColumns(), Sparse({Column(EWireType::Int64, "s")})})},
            "Invalid placement of special column \"$other_columns\""},
        {{CreateTupleSchema({Sparse({Column(EWireType::Int64, "s")}), Column(EWireType::Int64, "a")})},
            "Invalid placement of special column \"$sparse_columns\""},
        {{CreateTupleSchema({Column(EWireType::Int64, "a"), Column(EWireType::String32, "a")})},
            "Name \"a\" is found multiple times"},
        {{CreateTupleSchema({Column(EWireType::Int64, "a"), Sparse({Column(EWireType::Int64, "a")})})},
            "Name \"a\" is found multiple times"},
        {{CreateTupleSchema({Sparse({Column(EWireType::Int64, "s"), Column(EWireType::Int64, "s")})})},
            "Name \"s\" is found multiple times"},
        {{CreateTupleSchema({Optional(Column(EWireType::Boolean), "$key_switch")})},
            "Column \"$key_switch\" has unexpected Brisk type: expected \"boolean\", found type "
            "\"variant8<nothing;boolean;>\""},
        {{CreateTupleSchema({Column(EWireType::Int64, "$row_index")})},
            "Column \"$row_index\" has unsupported Brisk type \"int64\""},
        {{CreateTupleSchema({Optional(Column(EWireType::Uint64), "$range_index")})},
            "Column \"$range_index\" has unsupported Brisk type \"variant8<nothing;uint64;>\""},
        {{CreateTupleSchema({CreateVariant8Schema({Column(EWireType::Int64), Column(EWireType::Nothing)})->SetName("$row_index")})},
            "Column \"$row_index\" has unsupported Brisk type \"variant8<int64;nothing;>\""},
        {{CreateTupleSchema({Sparse({Column(EWireType::Int64)})})},
            "Children of \"$sparse_columns\" must have nonempty name"},
        {{CreateTupleSchema({Sparse({Column(EWireType::Int64, "$row_index")})})},
            "Brisk special column \"$row_index\" cannot be a child of \"$sparse_columns\""},
        {{CreateTupleSchema({Sparse({Column(EWireType::Boolean, "$key_switch")})})},
            "Brisk special column \"$key_switch\" cannot be a child of \"$sparse_columns\""},
        {{CreateTupleSchema({Sparse({Column(EWireType::Kson32, "$other_columns")})})},
            "Brisk special column \"$other_columns\" cannot be a child of \"$sparse_columns\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.Schemas), c.Expected);
    }

    // Without index column names a sparse child may carry such a name.
    EXPECT_EQ(ErrorOf({CreateTupleSchema({Sparse({Column(EWireType::Int64, "$row_index")})})}, "", ""), "no error");
}

TEST(TBriskFieldDescriptionTest, RequiredAndSimplified)
{
    const auto nothing = [] {
        return Column(EWireType::Nothing);
    };
    const struct
    {
        TBriskSchemaPtr Schema;
        bool Required;
        std::optional<EWireType> Simplified;
    } cases[] = {
        {Column(EWireType::Int64), true, EWireType::Int64},
        {Optional(Column(EWireType::Int64)), false, EWireType::Int64},
        {Optional(Column(EWireType::String32)), false, EWireType::String32},
        {nothing(), true, EWireType::Nothing},
        {Optional(nothing()), false, std::nullopt},
        {CreateVariant8Schema({Column(EWireType::Int64), nothing()}), true, std::nullopt},
        {CreateVariant8Schema({nothing(), Column(EWireType::Int64), nothing()}), true, std::nullopt},
        {CreateTupleSchema({Column(EWireType::Int64)}), true, std::nullopt},
        {Optional(Optional(Column(EWireType::Int64))), false, std::nullopt},
        {CreateVariant16Schema({nothing(), Column(EWireType::Int64)}), true, std::nullopt},
    };
    for (const auto& c : cases) {
        const TFieldDescription field("f", c.Schema);
        const auto text = GetShortDebugString(c.Schema);
        EXPECT_EQ(field.IsRequired(), c.Required) << text;
        EXPECT_EQ(field.Simplify(), c.Simplified) << text;
        if (c.Simplified) {
            EXPECT_EQ(field.ValidatedSimplify(), *c.Simplified);
        } else {
            try {
                field.ValidatedSimplify();
                ADD_FAILURE() << "no error for " << text;
            } catch (const TErrorException& e) {
                EXPECT_EQ(
                    e.Error().GetMessage(),
                    "Column \"f\" cannot be represented with Brisk schema \"" + std::string(text) + "\"");
            }
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NBriskExt

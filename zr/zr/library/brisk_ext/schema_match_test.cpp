/*
 * Checks two routes to Brisk table schemas: deriving table and field descriptions from row
 * schemas, and building schema trees from KSON text that may refer to a registry. Small builders
 * make the input schemas, and other helpers flatten each result or exception into one string, so
 * that cases become tables of input and expected text. A change in field order, in the numbers
 * behind the index modes or in the wording of an error therefore shows up as a string mismatch.
 * Where the text cannot tell a shared node from an equal copy, the tests compare schema pointers
 * instead. The helpers keep no state between tests.
 */
#include "schema_match.h"

#include <util/string/cast.h>
#include <library/cpp/brisk/brisk_test_helpers.h>

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>
#include <zr/zr/core/ktree/node.h>
#include <zr/zr/core/misc/error.h>

#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR::NBriskExt {
namespace {

using namespace NBrisk;

////////////////////////////////////////////////////////////////////////////////

TBriskSchemaPtr Column(EWireType type, TString name = {})
{
    // The default empty name leaves the schema unnamed, which suits variant alternatives and is
    // what the "must have a name" cases need.
    return CreateSimpleTypeSchema(type)->SetName(std::move(name));
}

TBriskSchemaPtr Optional(TBriskSchemaPtr child, TString name = {})
{
    // "Nothing" has to be the first alternative: RequiredAndSimplified shows that int64 followed
    // by nothing counts as required and cannot be simplified. The name goes on the variant,
    // because the row matcher looks at the name of its direct element.
    // Optional(Column(EWireType::Double), "t") gives t:variant8<nothing;double;>.
    return CreateVariant8Schema({Column(EWireType::Nothing), std::move(child)})->SetName(std::move(name));
}

// The default name and the repeated variant16 belong together: the matcher refuses a schema called
// "$sparse_columns" with another wire type, as the tuple case in RefusedRows shows. The children
// are the sparse columns and need names of their own.
TBriskSchemaPtr Sparse(TBriskSchemaList children, TString name = "$sparse_columns")
{
    return CreateRepeatedVariant16Schema(std::move(children))->SetName(std::move(name));
}

// The type is a parameter so that RefusedRows can put a string32 under the special name and get
// the wrong wire type error; kson32 is the accepted one.
TBriskSchemaPtr OtherColumns(EWireType type = EWireType::Kson32)
{
    return Column(type, "$other_columns");
}

// Serves for row and range index columns alike, since both take the same shapes. Without the
// trailing alternative the schema is variant8<nothing;int64;> and its mode prints as 0; with it,
// variant8<nothing;int64;nothing;> prints as 1.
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
        // The comma depends on whether anything has been written yet, which works because the
        // matcher refuses unnamed dense and sparse columns, so the first name is never empty.
        result += (result.empty() ? "" : ",") + std::string(field.Name);
    }
    return result;
}

std::string Index(const std::optional<uint64_t>& index)
{
    // A dash keeps an absent column apart from one at position 0, which prints as "0".
    return index ? std::to_string(*index) : "-";
}

// Dense names; sparse names; key switch, row index, range index positions; row and range
// index modes; other columns.
std::string Describe(const TBriskTableDescription& description)
{
    // The modes are printed as enum numbers with no separator, row first, so "01" means row mode 0
    // and range mode 1. They are printed even when the index column is absent, and the expected
    // text then has 0. Renumbering either enum changes these strings.
    return Names(description.DenseFieldDescriptionList) + "; " + Names(description.SparseFieldDescriptionList) + "; " +
        Index(description.KeySwitchFieldIndex) + " " + Index(description.RowIndexFieldIndex) + " " +
        Index(description.RangeIndexFieldIndex) + "; " + std::to_string(static_cast<int>(description.RowIndexMode)) +
        std::to_string(static_cast<int>(description.RangeIndexMode)) + "; " +
        (description.HasOtherColumns ? "other" : "-");
}

std::string ErrorOf(const std::vector<TBriskSchemaPtr>& schemas, TString range = "$range_index", TString row = "$row_index")
{
    // Besides returning the message, this checks for each refusal that the error has the generic
    // code and no inner errors. A call that succeeds yields "no error" instead of a failure, so
    // the same helper can assert acceptance. Exceptions of other types are not caught and fail the
    // test.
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
    // The accepted layout is dense columns, then the sparse section, then the other columns, and
    // each part may be left out. Key switch and index columns are dense fields too: they stay in
    // the dense list, and the printed positions point into it. With range index, key switch and
    // row index in that order, the key switch is at 1, the row index at 2 and the range index at
    // 0, hence "1 2 0".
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
    // Children are the elements of one row; the tuple around them is added here, so each case
    // yields a single description.
    for (const auto& c : cases) {
        const auto descriptions = CreateTableDescriptionList({CreateTupleSchema(c.Children)}, "$range_index", "$row_index");
        // Stops the test on a wrong size, since the next line reads element 0.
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
    // Three row schemas must give three descriptions, the empty tuple included; the lines below
    // index into the list and rely on this.
    ASSERT_EQ(list.size(), 3u);
    // Compares pointers, so the field must hold the very schema object that was passed in, not an
    // equal copy.
    EXPECT_EQ(list[0].DenseFieldDescriptionList[0].Schema, id);
    EXPECT_TRUE(list[1].HasOtherColumns);
}

TEST(TBriskTableDescriptionTest, RefusedRows)
{
    const struct
    {
        // Whole row schemas rather than children, because some cases need a row that is not a
        // tuple, or a good row followed by a bad one. In the latter, the empty tuple is acceptable
        // by itself, yet the variant8 after it makes the whole call throw.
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
    // Names share one space across the dense and sparse parts, so "a" in both is a duplicate just
    // like "a" twice in one part. Special columns are matched by exact shape: an optional boolean
    // is no key switch, and neither a plain int64, an optional uint64 nor an int64 placed before
    // nothing is an index column.
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.Schemas), c.Expected);
    }

    // Without index column names a sparse child may carry such a name.
    EXPECT_EQ(ErrorOf({CreateTupleSchema({Sparse({Column(EWireType::Int64, "$row_index")})})}, "", ""), "no error");
}

TEST(TBriskFieldDescriptionTest, RequiredAndSimplified)
{
    // Makes a fresh unnamed schema on each call, to keep the table below short.
    const auto nothing = [] {
        return Column(EWireType::Nothing);
    };
    const struct
    {
        TBriskSchemaPtr Schema;
        bool Required;
        // No value means that the field has no single simple type: Simplify returns nullopt and
        // ValidatedSimplify throws.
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
    // The two results are independent. In these cases a field is optional just when it is a
    // variant8 of exactly two alternatives with nothing first; a variant16 of the same shape or a
    // third alternative makes it required. An optional field simplifies to its inner type only if
    // that is simple and not nothing, so an optional nothing is not required and still has no
    // simplified type.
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
                // Without this line a call that returned normally would pass unnoticed, as the
                // checks on the message sit in the handler.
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
// Schemas from KSON.

using NKTree::NTesting::Build;
using NKTree::NTesting::ELoader;

// The tree with names: "name:" (when there is one), the wire type, and the children as
// in the short debug string.
std::string DescribeTree(const TBriskSchemaPtr& schema)
{
    std::string result = schema->GetName().empty() ? "" : std::string(schema->GetName()) + ":";
    result += ToStringBuf(schema->GetWireType());
    // A tuple without children prints as plain "tuple", with no brackets. Otherwise each child
    // ends in a semicolon, the last one too: a tuple of one int64 named x is "tuple<x:int64;>".
    if (!schema->GetChildren().empty()) {
        result += "<";
        for (const auto& child : schema->GetChildren()) {
            result += DescribeTree(child) + ";";
        }
        result += ">";
    }
    return result;
}

// Hands back the schema objects themselves, which the sharing test needs in order to compare
// pointers; TryParse reduces them to text.
std::vector<TBriskSchemaPtr> ParseText(TStringBuf registry, TStringBuf schemas)
{
    return ParseBriskSchemas(Build(registry)->AsMap(), Build(schemas)->AsList());
}

// The schemas' trees joined by " | ", or the error: "error: " with the messages of the
// chain joined by " => ", or "brisk error: " with the Brisk exception's text.
std::string TryParse(TStringBuf registry, TStringBuf schemas)
{
    // Two unrelated failures have to be told apart: errors raised while reading descriptions, and
    // exceptions that Brisk throws when a schema is constructed. Source line numbers are masked,
    // so an expected text has "brisk_schema.cpp:N:" and does not change whenever code moves within
    // that source.
    try {
        std::string result;
        for (const auto& schema : ParseText(registry, schemas)) {
            // The text of a tree holds at least its wire type, so an empty result means that this
            // is the first schema. An empty list of schemas gives an empty string.
            result += (result.empty() ? "" : " | ") + DescribeTree(schema);
        }
        return result;
    } catch (const TErrorException& e) {
        EXPECT_EQ(e.Error().GetCode(), EErrorCode::Generic);
        return "error: " + ::NTesting::MaskSourceLines(NKTree::NTesting::Describe(e.Error()));
    } catch (const TBriskException& e) {
        return "brisk error: " + ::NTesting::MaskSourceLines(e.what());
    }
}

// An unnamed optional string, placed in registries under the key "s". As it has no name, each
// place that refers to it prints plain variant8<nothing;string32;>.
const TStringBuf OptionalString = "{wire_type=variant8;children=[{wire_type=nothing};{wire_type=string32}]}";

TEST(TBriskSchemaKsonTest, BuildsSchemas)
{
    const struct
    {
        // Owns its text because one case concatenates the registry at run time; a string view
        // would be left pointing into a destroyed temporary.
        std::string Registry;
        TStringBuf Schemas;
        std::string Expected;
    } cases[] = {
        {"{}", "[]", ""},
        {"{a={wire_type=int64}}", "[\"$a\"]", "int64"},
        {"{}",
            "[{name=row;wire_type=tuple;children=[{name=id;wire_type=int64};{name=opt;wire_type=variant8;"
            "children=[{wire_type=nothing};{wire_type=string32}]}]}]",
            "row:tuple<id:int64;opt:variant8<nothing;string32;>;>"},
        // Every complex kind, one schema per item, in order.
        {"{}",
            "[{wire_type=tuple;children=[]};{wire_type=variant16;children=[{wire_type=boolean};{wire_type=double}]};"
            "{wire_type=repeated_variant8;children=[{wire_type=kson32}]};"
            "{wire_type=repeated_variant16;children=[{wire_type=tuple;children=[{wire_type=uint8}]}]}]",
            "tuple | variant16<boolean;double;> | repeated_variant8<kson32;> | repeated_variant16<tuple<uint8;>;>"},
        // A registry entry is named by its description, not by its key.
        {"{row={name=value;wire_type=boolean}}", "[\"$row\"]", "value:boolean"},
        {"{a=\"$b\";b={name=bee;wire_type=double}}", "[\"$a\";\"$b\"]", "bee:double | bee:double"},
        {"{leaf={name=x;wire_type=int64}}", "[{wire_type=tuple;children=[\"$leaf\";\"$leaf\"]}]",
            "tuple<x:int64;x:int64;>"},
        {"{s=" + std::string(OptionalString) + "}",
            "[{wire_type=tuple;children=[\"$s\";{wire_type=repeated_variant8;children=[\"$s\"]}]}]",
            "tuple<variant8<nothing;string32;>;repeated_variant8<variant8<nothing;string32;>;>;>"},
        // The name after "$" is taken as written.
        {"{\"\"={wire_type=boolean};\" a\"={wire_type=uint32};A={wire_type=int8}}",
            "[\"$\";\"$ a\";\"$A\"]",
            "boolean | uint32 | int8"},
        // Children of a simple type are never looked at.
        {"{}", "[{wire_type=int64;children=[\"$missing\";1;[]]}]", "int64"},
        // Entries nothing refers to are not checked.
        {"{bad=1;worse={wire_type=tuple};cycle=\"$cycle\"}", "[{wire_type=uint64}]", "uint64"},
        // Unknown keys are dropped, attributes ignored everywhere.
        {"{a=<x=1>{wire_type=<y=2>uint16;name=<z=3>n}}",
            "[<p=1>{wire_type=tuple;type=string32;children=<q=2>[<r=3>\"$a\"]}]",
            "tuple<n:uint16;>"},
    };
    // A reference stands for whatever its entry finally resolves to. With a="$b" and b named bee,
    // both "$a" and "$b" give "bee:double", and neither key shows up in the result. A lone "$"
    // looks up the entry whose key is empty, and "$ a" looks up the key with its leading space.
    for (const auto& c : cases) {
        EXPECT_EQ(TryParse(c.Registry, c.Schemas), c.Expected) << c.Schemas;
    }
}

TEST(TBriskSchemaKsonTest, RefusesSchemas)
{
    const struct
    {
        TStringBuf Registry;
        TStringBuf Schemas;
        // An owned string, since some expectations are put together at run time from
        // UnknownWireTypeError.
        std::string Expected;
    } cases[] = {
        {"{}", "[1]",
            "error: Invalid type for Brisk schema description; expected \"map\" or \"string\", found \"int64\""},
        {"{}", "[[]]",
            "error: Invalid type for Brisk schema description; expected \"map\" or \"string\", found \"list\""},
        {"{}", "[#]",
            "error: Invalid type for Brisk schema description; expected \"map\" or \"string\", found \"entity\""},
        {"{a={wire_type=tuple;children=[%true]}}", "[{wire_type=tuple;children=[\"$a\"]}]",
            "error: Invalid type for Brisk schema description; expected \"map\" or \"string\", found \"boolean\""},
        {"{int64={wire_type=int64}}", "[\"int64\"]",
            "error: Invalid reference \"int64\", reference must start with \"$\""},
        {"{}", "[\"\"]", "error: Invalid reference \"\", reference must start with \"$\""},
        {"{a={wire_type=int64}}", "[\"$\"]", "error: Cannot resolve type reference \"\""},
        {"{a={wire_type=int64}}", "[\"$A\"]", "error: Cannot resolve type reference \"A\""},
        {"{a={wire_type=int64}}", "[\"$$a\"]", "error: Cannot resolve type reference \"$a\""},
        {"{t={wire_type=tuple;children=[\"$t\"]}}", "[\"$t\"]",
            "error: Type \"t\" is recursive, recursive types are forbidden"},
        {"{t=\"$t\"}", "[\"$t\"]", "error: Type \"t\" is recursive, recursive types are forbidden"},
        {"{a=\"$b\";b={wire_type=variant8;children=[{wire_type=nothing};\"$a\"]}}", "[\"$a\"]",
            "error: Type \"a\" is recursive, recursive types are forbidden"},
        // Reached from an inline top-level schema, the cycle is named where it closes.
        {"{a={wire_type=tuple;children=[\"$b\"]};b={wire_type=tuple;children=[\"$a\"]}}",
            "[{wire_type=tuple;children=[\"$b\"]}]",
            "error: Type \"b\" is recursive, recursive types are forbidden"},
        {"{}", "[{wire_type=tuple}]", "error: Complex type \"tuple\" lacks children"},
        {"{}", "[{wire_type=repeated_variant16;children=#}]",
            "error: Complex type \"repeated_variant16\" lacks children"},
        {"{}", "[{wire_type=tuple;childs=[{wire_type=int64}]}]", "error: Complex type \"tuple\" lacks children"},
        {"{}", "[{wire_type=variant8;children=[]}]",
            "brisk error: library/cpp/brisk/brisk_schema.cpp:N: \"variant8\" must have at least one child"},
        {"{}", "[{}]", "error: Missing required parameter /wire_type"},
        {"{}", "[{name=x;children=[]}]", "error: Missing required parameter /wire_type"},
        {"{}", "[{wire_type=Tuple}]",
            "error: Error reading parameter /wire_type => " + NBrisk::NTesting::UnknownWireTypeError("Tuple")},
        {"{}", "[{wire_type=15}]",
            "error: Error reading parameter /wire_type => Cannot deserialize Brisk wire type from \"int64\" node, "
            "expected \"string\""},
        {"{}", "[{wire_type=int64;name=1}]",
            "error: Error reading parameter /name => Node /0/name has invalid type: expected \"string\", actual "
            "\"int64\""},
        {"{a={wire_type=tuple;children={}}}", "[\"$a\"]",
            "error: Error reading parameter /children => Node /a/children has invalid type: expected \"list\", "
            "actual \"map\""},
        // Errors of children and registry entries come out as they are, without a wrapper
        // naming the position.
        {"{}", "[{wire_type=tuple;children=[{wire_type=int64};{wire_type=variant16}]}]",
            "error: Complex type \"variant16\" lacks children"},
        {"{a={wire_type=tuple;children=[{wire_type=nothing};{wire_type=bogus}]}}", "[\"$a\"]",
            "error: Error reading parameter /wire_type => " + NBrisk::NTesting::UnknownWireTypeError("bogus")},
        // A bad second schema fails the whole call.
        {"{}", "[{wire_type=int64};{wire_type=repeated_variant8;children=[]}]",
            "brisk error: library/cpp/brisk/brisk_schema.cpp:N: \"repeated_variant8\" must have at least one child"},
    };
    // Missing children and an empty list are different failures: without children a complex type
    // is refused while its description is read, whereas an empty list gets as far as Brisk, which
    // accepts it for a tuple and throws for a variant8. Only one "$" is removed from a reference,
    // so "$$a" looks for the key "$a". Recursion is reported for the entry met a second time: an
    // inline tuple leading to b, then a, then b again names "b".
    for (const auto& c : cases) {
        EXPECT_EQ(TryParse(c.Registry, c.Schemas), c.Expected) << c.Schemas;
    }

    // The errors raised here carry nothing but their message.
    try {
        // An unresolved reference stands in here for the errors that the schema parser raises
        // itself, as opposed to those wrapped around a parameter.
        ParseText("{}", "[\"$nowhere\"]");
        ADD_FAILURE();
    } catch (const TErrorException& e) {
        EXPECT_TRUE(e.Error().InnerErrors().empty());
        EXPECT_TRUE(e.Error().Attributes().ListKeys().empty());
    }
}

TEST(TBriskSchemaKsonTest, DepthIsBounded)
{
    // A chain of references a0 -> a1 -> ... -> aN ending in int64.
    auto chain = [](int length) {
        // chain(2) gives {a0="$a1";a1="$a2";a2={wire_type=int64}}. The map stays flat whatever the
        // length, so the depth arises from following references and not from nested KSON text.
        TString registry = "{";
        for (int i = 0; i < length; ++i) {
            registry += "a" + ::ToString(i) + "=\"$a" + ::ToString(i + 1) + "\";";
        }
        return registry + "a" + ::ToString(length) + "={wire_type=int64}}";
    };
    // The limit is spelled out here while the lengths below use MaxBriskSchemaDepth, so changing
    // that constant means changing this text as well.
    const std::string depthError = "error: Brisk schema is nested deeper than 256 levels";
    // Each hop counts as a level although it adds no node: the accepted chain of 256 hops yields a
    // bare int64, and one more hop is refused.
    EXPECT_FALSE(TStringBuf(TryParse(chain(MaxBriskSchemaDepth), "[\"$a0\"]")).StartsWith("error"));
    EXPECT_EQ(TryParse(chain(MaxBriskSchemaDepth + 1), "[\"$a0\"]"), depthError);
    // A chain this long shows that the parser gives up at the limit instead of walking to the end
    // first; recursing once per reference could exhaust the stack.
    EXPECT_EQ(TryParse(chain(100000), "[\"$a0\"]"), depthError);

    // Tuples nested through references, a0 = tuple of a1, ...: one level each, as many as
    // the message names.
    auto tuples = [](int length) {
        // tuples(2) makes a0 a tuple of a1, a1 a tuple of a2, and a2 an int64, which parses to
        // tuple<tuple<int64;>;>.
        TString registry = "{";
        for (int i = 0; i < length; ++i) {
            registry += "a" + ::ToString(i) + "={wire_type=tuple;children=[\"$a" + ::ToString(i + 1) + "\"]};";
        }
        return registry + "a" + ::ToString(length) + "={wire_type=int64}}";
    };
    // 256 tuples around an int64 are still accepted. A reference together with the description it
    // leads to costs one level, not two; otherwise this would fail at half the length.
    EXPECT_FALSE(TStringBuf(TryParse(tuples(MaxBriskSchemaDepth), "[\"$a0\"]")).StartsWith("error"));
    EXPECT_EQ(TryParse(tuples(MaxBriskSchemaDepth + 1), "[\"$a0\"]"), depthError);
}

TEST(TBriskSchemaKsonTest, RegistryEntriesAreBuiltOnceAndShared)
{
    // "alias" is a reference to another entry, so it must lead to the same object as "leaf" and
    // not to a second int64 named x.
    const TString registry = "{leaf={name=x;wire_type=int64};alias=\"$leaf\";s=" + TString(OptionalString) + "}";

    // Within one tree, across top-level schemas, and through an entry naming another.
    const auto schemas = ParseText(
        registry,
        "[{wire_type=tuple;children=[\"$leaf\";\"$alias\";\"$s\"]};\"$leaf\";"
        "{wire_type=repeated_variant8;children=[\"$s\"]};{name=x;wire_type=int64}]");
    ASSERT_EQ(schemas.size(), 4u);
    const auto& tuple = schemas[0]->GetChildren();
    // These are pointer comparisons. Equal but separately built nodes would fail here, although
    // DescribeTree prints the same text for them.
    EXPECT_EQ(tuple[0], tuple[1]);
    EXPECT_EQ(tuple[0], schemas[1]);
    // The optional string is shared even though its two uses sit under different top-level
    // schemas, so built entries are kept for the whole call and not per tree.
    EXPECT_EQ(tuple[2], schemas[2]->GetChildren()[0]);
    // Inline descriptions are built every time they appear.
    EXPECT_NE(schemas[3], schemas[1]);

    // Each call builds its own nodes.
    const auto again = ParseText(registry, "[\"$leaf\"]");
    // Both results are still held at this point, so differing pointers do mean two separate nodes.
    // Built entries are thus not carried over from one call to the next.
    EXPECT_NE(again[0], schemas[1]);
    EXPECT_EQ(DescribeTree(again[0]), "x:int64");
}

////////////////////////////////////////////////////////////////////////////////
// The description object, loaded from a node or a cursor and saved back.

TEST(TBriskSchemaRepresentationTest, LoadsAndSaves)
{
    // Loading checks the wire type and the name but keeps children as raw nodes: "$b" stays
    // unresolved, and the 7 with its attribute survives although ParseBriskSchemas would refuse
    // it. An empty variant8 loads too, since no Brisk schema is constructed here. A name that was
    // not given is saved as an empty string.
    const struct
    {
        TStringBuf Input;
        // The saved object as KSON, or "error: " and the messages; Cursor only where the
        // two loads differ.
        std::string Node;
        // Left empty when both loaders agree, which lets those cases omit it; the loop then falls
        // back to Node.
        std::string Cursor = {};
    } cases[] = {
        {"{wire_type=int64}", "{name=\"\";wire_type=int64}"},
        {"{name=id;wire_type=kson32;extra=[1]}", "{name=id;wire_type=kson32}"},
        {"{wire_type=tuple;children=[{name=a;wire_type=int64};\"$b\";<x=1>7]}",
            "{name=\"\";wire_type=tuple;children=[{name=a;wire_type=int64};\"$b\";<x=1>7]}"},
        {"{wire_type=variant8;children=[]}", "{name=\"\";wire_type=variant8;children=[]}"},
        // An entity leaves the children absent, and absent children are not written.
        {"{wire_type=tuple;children=#}", "{name=\"\";wire_type=tuple}"},
        {"{}", "error: Missing required parameter /wire_type"},
        {"{wire_type=[]}",
            "error: Error reading parameter /wire_type => Cannot deserialize Brisk wire type from \"list\" node, "
            "expected \"string\"",
            "error: Error reading parameter /wire_type => Cannot parse \"Brisk wire type\"; expected "
            "\"string_value\", actual \"begin_list\""},
        {"{wire_type=int65}",
            "error: Error reading parameter /wire_type => " + NBrisk::NTesting::UnknownWireTypeError("int65")},
        {"{wire_type=int64;name=%false}",
            "error: Error reading parameter /name => Node /name has invalid type: expected \"string\", actual "
            "\"boolean\"",
            "error: Error reading parameter /name => Cannot parse \"string\"; expected \"string_value\", actual "
            "\"boolean_value\""},
        // The cursor reads the list item by item, and wraps the failure at both levels.
        {"{wire_type=tuple;children=x}",
            "error: Error reading parameter /children => Node /children has invalid type: expected \"list\", actual "
            "\"string\"",
            "error: Error loading parameter /children => Error loading parameter /children => Cannot parse \"list\"; "
            "expected \"begin_list\", actual \"string_value\""},
    };
    for (const auto& c : cases) {
        for (const auto loader : {ELoader::Node, ELoader::Cursor}) {
            // Both branches are members of the case, so the reference binds to one of them
            // directly and no string is copied.
            const auto& expected = loader == ELoader::Cursor && !c.Cursor.empty() ? c.Cursor : c.Node;
            auto representation = New<TBriskSchemaRepresentation>();
            auto saved = NKTree::NTesting::TryLoad(loader, *representation, c.Input);
            if (saved.StartsWith("error: ")) {
                EXPECT_EQ(::NTesting::MaskSourceLines(saved), expected) << c.Input << " by " << LoaderName(loader);
                // A failed load leaves nothing to save, so the comparison with KSON and the second
                // load are skipped.
                continue;
            }
            // The expected KSON is parsed and written again before comparing, so the table can
            // leave strings unquoted without having to match the writer's formatting.
            EXPECT_EQ(saved, NKTree::NTesting::Text(Build(expected))) << c.Input << " by " << LoaderName(loader);

            // What was saved loads back to the same object.
            auto reloaded = New<TBriskSchemaRepresentation>();
            EXPECT_EQ(NKTree::NTesting::TryLoad(loader, *reloaded, saved), saved);
        }
    }
}

// Any schema tree written as descriptions (a test-only walk over the representation)
// parses back to the same tree, names included.
NKTree::INodePtr DescribeAsNode(const TBriskSchemaPtr& schema)
{
    auto representation = New<TBriskSchemaRepresentation>();
    representation->Name = schema->GetName();
    representation->WireType = schema->GetWireType();
    // The list is created for an empty tuple as well, because absent children would be refused
    // with "lacks children" when parsed. Simple types keep it absent, so no children key is
    // written for them.
    if (!IsSimpleType(schema->GetWireType())) {
        representation->Children.emplace();
        for (const auto& child : schema->GetChildren()) {
            // Children are written inline, never as references, so the resulting text parses with
            // an empty registry. A node shared within the tree is written out once per use.
            representation->Children->push_back(DescribeAsNode(child));
        }
    }
    return NKTree::ConvertToNode(*representation, NKTree::GetEphemeralNodeFactory(false));
}

TEST(TBriskSchemaRepresentationTest, SchemaTreesRoundTripThroughKson)
{
    std::vector<TBriskSchemaPtr> schemas;
    TBriskSchemaList everySimpleType;
    // Relies on the simple types being numbered without gaps from 0 up to Kson32; a simple type
    // numbered after it would need a new bound. The names c0, c1 and so on make each column
    // distinct, so a swap or a lost name is visible.
    for (int number = 0; number <= static_cast<int>(EWireType::Kson32); ++number) {
        everySimpleType.push_back(Column(static_cast<EWireType>(number), "c" + std::to_string(number)));
    }
    schemas.push_back(CreateTupleSchema(everySimpleType)->SetName("row"));
    // Mixes the special sections, an empty named tuple, and unnamed alternatives inside a named
    // variant, so that present and absent names and children all pass through the text.
    schemas.push_back(CreateTupleSchema({
        Column(EWireType::Int64, "a"),
        Optional(Column(EWireType::String32), "b"),
        Sparse({Column(EWireType::Int64, "s"), CreateTupleSchema({})->SetName("t")}),
        CreateVariant16Schema({CreateRepeatedVariant8Schema({Column(EWireType::Double)})})->SetName("v"),
        OtherColumns(),
    }));
    schemas.push_back(Column(EWireType::Boolean));

    TString list = "[";
    for (const auto& schema : schemas) {
        // Each item ends in a semicolon, the last one included, which KSON lists allow.
        list += NKTree::NTesting::Text(DescribeAsNode(schema)) + ";";
    }
    list += "]";
    const auto parsed = ParseText("{}", list);
    // The loop below indexes both vectors by the same number, so a size mismatch has to stop the
    // test here.
    ASSERT_EQ(parsed.size(), schemas.size());
    for (size_t index = 0; index < schemas.size(); ++index) {
        EXPECT_EQ(DescribeTree(parsed[index]), DescribeTree(schemas[index]));
    }
    // The loop compares two outputs of DescribeTree, which would still agree if that helper
    // dropped a name or a child. This literal text pins down what it really prints.
    EXPECT_EQ(
        DescribeTree(parsed[1]),
        "tuple<a:int64;b:variant8<nothing;string32;>;$sparse_columns:repeated_variant16<s:int64;t:tuple;>;"
        "v:variant16<repeated_variant8<double;>;>;$other_columns:kson32;>");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NBriskExt

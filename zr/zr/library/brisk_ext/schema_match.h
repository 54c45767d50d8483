#pragma once

// Table descriptions: the validated, flattened view of one table's Brisk row schema.
//
// A row schema is a tuple whose children are, in order: any number of dense fields (each
// named, names unique in the row); optionally "$sparse_columns", a repeated_variant16
// whose children are the sparse fields (named, unique in the row, none of them a special
// column); optionally "$other_columns", a kson32 blob of further columns. Among the dense
// fields, "$key_switch" must be a plain boolean, and the row and range index columns
// (names chosen by the caller; empty names match no column) must be
// variant8<nothing;int64;> or variant8<nothing;int64;nothing;>.
//
//   auto descriptions = CreateTableDescriptionList(rowSchemas, "$range_index", "$row_index");
//   for (const auto& field : descriptions[0].DenseFieldDescriptionList) {
//       field.IsRequired();          // false for variant8<nothing;T;>
//       field.ValidatedSimplify();   // T, or an error when the field has no simple type
//   }
//
// Every refusal is a TErrorException with one exact message. Pure functions, callable
// from any thread.
//
// Row schemas also come as KSON: a list of schema descriptions and a registry of named
// ones (ParseBriskSchemas below). A description is either a map
//   {name="id"; wire_type="int64"}
//   {wire_type="variant8"; children=[{wire_type="nothing"}; {wire_type="string32"}]}
// or a reference "$" + a registry key:
//   registry: {opt_string={wire_type="variant8"; children=[{wire_type="nothing"}; {wire_type="string32"}]}}
//   schemas:  [{wire_type="tuple"; children=[{name="id"; wire_type="int64"}; "$opt_string"]}]
// Every reference to one key yields the same node (so its "name" is the entry's own, not
// the key); references that loop back to a key still being built are refused.

#include "public.h"

#include <library/cpp/brisk/brisk_schema.h>

#include <zr/zr/core/ktree/kson_serializable.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace NZR::NBriskExt {

////////////////////////////////////////////////////////////////////////////////

inline constexpr TStringBuf KeySwitchColumnName = "$key_switch";
inline constexpr TStringBuf OtherColumnsName = "$other_columns";
inline constexpr TStringBuf SparseColumnsName = "$sparse_columns";

// The two accepted schemas of a row or range index column.
enum class ERowRangeIndexMode : int32_t
{
    NothingInt64 = 0, // variant8<nothing;int64;>
    NothingInt64Nothing = 1, // variant8<nothing;int64;nothing;>
};

////////////////////////////////////////////////////////////////////////////////

struct TFieldDescription
{
    TFieldDescription(TString name, NBrisk::TBriskSchemaPtr schema);

    // The column name.
    TString Name;
    // The field's schema as it stands in the row schema (still optional, if it is).
    NBrisk::TBriskSchemaPtr Schema;

    // False for the optional shape: a variant8 of exactly two children, the first nothing.
    bool IsRequired() const;
    // The simple wire type a value carries once the optional wrapper is off; none for a
    // complex type and for an optional nothing.
    std::optional<NBrisk::EWireType> Simplify() const;
    // Simplify, or "Column %Qv cannot be represented with Brisk schema %Qv".
    NBrisk::EWireType ValidatedSimplify() const;
};

struct TBriskTableDescription
{
    // The ordinary children of the row tuple in row order, system columns included.
    std::vector<TFieldDescription> DenseFieldDescriptionList;
    // The children of "$sparse_columns"; the position is the field's tag in a row.
    std::vector<TFieldDescription> SparseFieldDescriptionList;

    // Positions in DenseFieldDescriptionList.
    std::optional<uint64_t> KeySwitchFieldIndex;
    std::optional<uint64_t> RowIndexFieldIndex;
    std::optional<uint64_t> RangeIndexFieldIndex;

    // Meaningful only when the matching index is set.
    ERowRangeIndexMode RowIndexMode = ERowRangeIndexMode::NothingInt64;
    ERowRangeIndexMode RangeIndexMode = ERowRangeIndexMode::NothingInt64;

    // The row ends with "$other_columns".
    bool HasOtherColumns = false;
};

// One description per schema, in order; the first refused schema ends the call. The range
// index column name comes before the row index column name; when both are the same, the
// column counts as the row index.
std::vector<TBriskTableDescription> CreateTableDescriptionList(
    const std::vector<NBrisk::TBriskSchemaPtr>& schemas,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName);

////////////////////////////////////////////////////////////////////////////////

// What a string schema node begins with: the rest of the string is a registry key.
inline constexpr char ReferencePrefix = '$';

DECLARE_REFCOUNTED_CLASS(TBriskSchemaRepresentation)

// One inline schema description: "name" (default empty), "wire_type" (required, a text
// name), "children" (a list of schema nodes, or an entity; absent by default), kept as
// nodes to be built by ParseSchema. Other keys are dropped.
class TBriskSchemaRepresentation
    : public NKTree::TKsonSerializable
{
public:
    TString Name;
    NBrisk::EWireType WireType = NBrisk::EWireType::Nothing;
    std::optional<std::vector<NKTree::INodePtr>> Children;

    TBriskSchemaRepresentation();
};

DEFINE_REFCOUNTED_TYPE(TBriskSchemaRepresentation)

// One schema per item of `schemas`, in order; `registry` (a map, possibly empty) holds the
// descriptions that references name, and is read only to resolve one. Each registry entry
// is built at most once per call and its node shared; entries nothing refers to are not
// looked at. Errors (TErrorException unless a schema factory's TBriskException):
//   "Invalid type for Brisk schema description; expected %Qlv or %Qlv, found %Qlv"
//   "Invalid reference %Qv, reference must start with %Qv"
//   "Type %Qv is recursive, recursive types are forbidden"
//   "Cannot resolve type reference %Qv"
//   "Complex type %Qlv lacks children"
//   and the description's own loading errors ("Missing required parameter /wire_type",
//   "Error reading parameter /wire_type", ...), whose paths start at the description.
std::vector<NBrisk::TBriskSchemaPtr> ParseBriskSchemas(
    const NKTree::IMapNodePtr& registry,
    const NKTree::IListNodePtr& schemas);

// How deep a schema may nest below one top-level schema: each child of a description and
// each reference that names another reference is one level; a reference naming a
// description adds none.
constexpr int MaxBriskSchemaDepth = 256;

// The worker of ParseBriskSchemas: builds one schema node. `builtSchemas` maps registry
// keys to their finished nodes (one per ParseBriskSchemas call); `inProgress` holds the
// keys being built on the current path (one per top-level schema); `depth` counts the
// levels above `node` ("Brisk schema is nested deeper than 256 levels" past
// MaxBriskSchemaDepth).
NBrisk::TBriskSchemaPtr ParseSchema(
    const NKTree::INodePtr& node,
    const NKTree::IMapNodePtr& registry,
    THashMap<TString, NBrisk::TBriskSchemaPtr>* builtSchemas,
    THashSet<TString>* inProgress,
    int depth = 0);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NBriskExt

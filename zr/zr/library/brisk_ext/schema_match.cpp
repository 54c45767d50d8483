/*
 * Builds Brisk row schemas from KSON nodes and flattens row schemas into table descriptions; the
 * two halves share no state. On the KSON side, ParseBriskSchemas hands each list item to
 * ParseSchema, which passes strings to ParseReference and maps to ParseDescription, and both of
 * these call back into ParseSchema. The cache of built keys, the set of keys under construction
 * and the depth travel through that recursion as arguments. On the other side,
 * CreateTableDescriptionList checks each row tuple, peels special columns off its end and records
 * the rest as dense fields. Refusals are thrown, so no partial list is returned.
 */
#include "schema_match.h"
#include "serialize.h"

#include <zr/zr/core/ktree/node.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <util/generic/hash.h>

#include <utility>

namespace NZR::NBriskExt {

using namespace NBrisk;
using namespace NKTree;

////////////////////////////////////////////////////////////////////////////////

namespace {

// (the schema under an optional wrapper, false) for variant8<nothing;T;>; (the schema
// itself, true) otherwise. One level only.
std::pair<TBriskSchemaPtr, bool> DeoptionalizeSchema(const TBriskSchemaPtr& schema)
{
    if (schema->GetWireType() == EWireType::Variant8) {
        const auto& children = schema->GetChildren();
        // Exactly two children are required: variant8<nothing;int64;> gives int64 and false, while
        // variant8<nothing;int64;nothing;> comes back whole with true.
        if (children.size() == 2 && children[0]->GetWireType() == EWireType::Nothing) {
            return {children[1], false};
        }
    }
    return {schema, true};
}

// Marked noreturn so that GetRowRangeIndexMode may end with this call and still need no return
// value after it.
[[noreturn]] void ThrowUnsupportedIndexType(const TString& columnName, const TBriskSchemaPtr& schema)
{
    THROW_ERROR_EXCEPTION("Column %Qv has unsupported Brisk type %Qv", columnName, GetShortDebugString(schema));
}

ERowRangeIndexMode GetRowRangeIndexMode(const TBriskSchemaPtr& schema, const TString& columnName)
{
    if (schema->GetWireType() != EWireType::Variant8) {
        ThrowUnsupportedIndexType(columnName, schema);
    }
    const auto& children = schema->GetChildren();
    const auto is = [&](size_t index, EWireType type) {
        return children[index]->GetWireType() == type;
    };
    // The size test comes first in both conditions: it keeps the lambda from indexing past the end
    // of a shorter child list.
    if (children.size() == 2 && is(0, EWireType::Nothing) && is(1, EWireType::Int64)) {
        return ERowRangeIndexMode::NothingInt64;
    }
    if (children.size() == 3 && is(0, EWireType::Nothing) && is(1, EWireType::Int64) && is(2, EWireType::Nothing)) {
        return ERowRangeIndexMode::NothingInt64Nothing;
    }
    ThrowUnsupportedIndexType(columnName, schema);
}

bool IsBriskSpecialColumn(const TString& name, const TString& rangeIndexColumnName, const TString& rowIndexColumnName)
{
    // Only the fixed names live in the static set, which is built once; the two index names are
    // chosen per call and so are compared separately.
    static const THashSet<TString> specialColumns = {
        TString(KeySwitchColumnName),
        TString(OtherColumnsName),
        TString(SparseColumnsName),
    };
    return specialColumns.contains(name) || name == rangeIndexColumnName || name == rowIndexColumnName;
}

[[noreturn]] void ThrowInvalidBriskTypeError(
    const TString& columnName,
    const TBriskSchemaConstPtr& expected,
    const TBriskSchemaConstPtr& actual)
{
    THROW_ERROR_EXCEPTION(
        "Column %Qv has unexpected Brisk type: expected %Qv, found type %Qv",
        columnName,
        GetShortDebugString(expected),
        GetShortDebugString(actual));
}

TBriskTableDescription CreateTableDescription(
    const TBriskSchemaPtr& schema,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName)
{
    if (schema->GetWireType() != EWireType::Tuple) {
        THROW_ERROR_EXCEPTION(
            "Invalid wire type for table row: expected %Qlv, found %Qlv",
            EWireType::Tuple,
            schema->GetWireType());
    }

    TBriskTableDescription result;
    // A copy, because the special columns are popped off below and the caller's schema must keep
    // its children.
    auto children = schema->GetChildren();

    // The special columns are taken from the end: first the other-columns blob, then the
    // sparse section before it.
    if (!children.empty() && children.back()->GetName() == OtherColumnsName) {
        result.HasOtherColumns = true;
        const auto otherColumns = std::move(children.back());
        children.pop_back();
        if (otherColumns->GetWireType() != EWireType::Kson32) {
            THROW_ERROR_EXCEPTION(
                "Invalid wire type for column %Qv: expected %Qlv, found %Qlv",
                OtherColumnsName,
                EWireType::Kson32,
                otherColumns->GetWireType());
        }
    }

    TBriskSchemaPtr sparseSchema;
    // Looks at the new last child, so for a row of id, $sparse_columns, $other_columns both are
    // gone by now and only id remains. In the reverse order $other_columns would stay behind and
    // be refused in the loop below.
    if (!children.empty() && children.back()->GetName() == SparseColumnsName) {
        sparseSchema = std::move(children.back());
        children.pop_back();
        if (sparseSchema->GetWireType() != EWireType::RepeatedVariant16) {
            THROW_ERROR_EXCEPTION(
                "Invalid wire type for column %Qv: expected %Qlv, found %Qlv",
                SparseColumnsName,
                EWireType::RepeatedVariant16,
                sparseSchema->GetWireType());
        }
    }

    // Shared by the dense loop and the sparse loop, so a sparse field cannot repeat the name of a
    // dense one either.
    THashSet<TString> names;
    for (size_t index = 0; index < children.size(); ++index) {
        const auto& child = children[index];
        const auto& name = child->GetName();
        // Checked before the index names are compared: an empty rangeIndexColumnName or
        // rowIndexColumnName therefore matches no column.
        if (name.empty()) {
            THROW_ERROR_EXCEPTION("Element #%v of row Brisk schema must have a name", index);
        }
        if (name == OtherColumnsName || name == SparseColumnsName) {
            THROW_ERROR_EXCEPTION("Invalid placement of special column %Qv", name);
        }
        if (!names.insert(name).second) {
            THROW_ERROR_EXCEPTION("Name %Qv is found multiple times", name);
        }
        // The first match wins, so a column takes at most one role. These branches only record the
        // position; the column still joins the dense list below, which keeps each position in step
        // with its list entry. For $key_switch, $row_index, key the recorded positions are 0 and
        // 1.
        if (name == KeySwitchColumnName) {
            if (child->GetWireType() != EWireType::Boolean) {
                ThrowInvalidBriskTypeError(name, CreateSimpleTypeSchema(EWireType::Boolean), child);
            }
            result.KeySwitchFieldIndex = index;
        } else if (name == rowIndexColumnName) {
            result.RowIndexFieldIndex = index;
            result.RowIndexMode = GetRowRangeIndexMode(child, name);
        } else if (name == rangeIndexColumnName) {
            result.RangeIndexFieldIndex = index;
            result.RangeIndexMode = GetRowRangeIndexMode(child, name);
        }
        result.DenseFieldDescriptionList.emplace_back(name, child);
    }

    if (sparseSchema) {
        // Runs in child order, since the position in this list is the tag that a row carries for
        // the field.
        for (const auto& child : sparseSchema->GetChildren()) {
            const auto& name = child->GetName();
            if (name.empty()) {
                THROW_ERROR_EXCEPTION("Children of %Qv must have nonempty name", SparseColumnsName);
            }
            if (IsBriskSpecialColumn(name, rangeIndexColumnName, rowIndexColumnName)) {
                THROW_ERROR_EXCEPTION("Brisk special column %Qv cannot be a child of %Qv", name, SparseColumnsName);
            }
            if (!names.insert(name).second) {
                THROW_ERROR_EXCEPTION("Name %Qv is found multiple times", name);
            }
            result.SparseFieldDescriptionList.emplace_back(name, child);
        }
    }

    return result;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TFieldDescription::TFieldDescription(TString name, TBriskSchemaPtr schema)
    : Name(std::move(name))
    , Schema(std::move(schema))
{ }

bool TFieldDescription::IsRequired() const
{
    return DeoptionalizeSchema(Schema).second;
}

std::optional<EWireType> TFieldDescription::Simplify() const
{
    const auto [schema, required] = DeoptionalizeSchema(Schema);
    const auto wireType = schema->GetWireType();
    // A nothing counts only when it stands unwrapped: plain nothing gives Nothing, but
    // variant8<nothing;nothing;> gives no type. A doubly wrapped int64 gives none as well, because
    // one wrapper comes off and the inner variant8 is not simple.
    if (IsSimpleType(wireType) && (wireType != EWireType::Nothing || required)) {
        return wireType;
    }
    return std::nullopt;
}

EWireType TFieldDescription::ValidatedSimplify() const
{
    const auto result = Simplify();
    if (!result) {
        THROW_ERROR_EXCEPTION(
            "Column %Qv cannot be represented with Brisk schema %Qv",
            Name,
            GetShortDebugString(Schema));
    }
    return *result;
}

////////////////////////////////////////////////////////////////////////////////

std::vector<TBriskTableDescription> CreateTableDescriptionList(
    const std::vector<TBriskSchemaPtr>& schemas,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName)
{
    std::vector<TBriskTableDescription> result;
    result.reserve(schemas.size());
    for (const auto& schema : schemas) {
        result.push_back(CreateTableDescription(schema, rangeIndexColumnName, rowIndexColumnName));
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

TBriskSchemaRepresentation::TBriskSchemaRepresentation()
{
    RegisterParameter("name", Name).Default();
    RegisterParameter("wire_type", WireType);
    RegisterParameter("children", Children).Default();
}

////////////////////////////////////////////////////////////////////////////////

namespace {

TBriskSchemaPtr ParseReference(
    const TString& reference,
    const IMapNodePtr& registry,
    THashMap<TString, TBriskSchemaPtr>* builtSchemas,
    THashSet<TString>* inProgress,
    int depth)
{
    if (!reference.StartsWith(ReferencePrefix)) {
        THROW_ERROR_EXCEPTION("Invalid reference %Qv, reference must start with %Qv", reference, ReferencePrefix);
    }
    const TString name = reference.substr(1);
    // Finished keys are looked up before the recursion check, so two fields naming the same key
    // share one node, and only a key met again while it is still being built counts as recursive.
    if (const auto it = builtSchemas->find(name); it != builtSchemas->end()) {
        return it->second;
    }
    if (inProgress->contains(name)) {
        THROW_ERROR_EXCEPTION("Type %Qv is recursive, recursive types are forbidden", name);
    }
    const auto description = registry->FindChild(name);
    if (!description) {
        THROW_ERROR_EXCEPTION("Cannot resolve type reference %Qv", name);
    }
    // The key must be in the set before the descent, or a loop such as a naming "$b" and b naming
    // "$a" would not be recognised when it returns to a. It leaves the set once its schema is
    // built. If the build throws, the key stays in the set, which ParseBriskSchemas then discards
    // with the whole call.
    inProgress->insert(name);
    // A description stands at the level of the reference that names it; only a reference
    // naming another reference goes one level deeper.
    auto nextDepth = description->GetType() == ENodeType::String ? depth + 1 : depth;
    auto schema = ParseSchema(description, registry, builtSchemas, inProgress, nextDepth);
    inProgress->erase(name);
    builtSchemas->emplace(name, schema);
    return schema;
}

// Expects a non-simple wire type, which ParseDescription ensures by returning early for simple
// ones. Any other type without a case here aborts the process instead of throwing, so a new
// complex type needs its own case.
TBriskSchemaPtr CreateComplexSchema(EWireType wireType, TBriskSchemaList children)
{
    switch (wireType) {
        case EWireType::Tuple:
            return CreateTupleSchema(std::move(children));
        case EWireType::Variant8:
            return CreateVariant8Schema(std::move(children));
        case EWireType::Variant16:
            return CreateVariant16Schema(std::move(children));
        case EWireType::RepeatedVariant8:
            return CreateRepeatedVariant8Schema(std::move(children));
        case EWireType::RepeatedVariant16:
            return CreateRepeatedVariant16Schema(std::move(children));
        default:
            ZR_ABORT();
    }
}

TBriskSchemaPtr ParseDescription(
    const INodePtr& node,
    const IMapNodePtr& registry,
    THashMap<TString, TBriskSchemaPtr>* builtSchemas,
    THashSet<TString>* inProgress,
    int depth)
{
    const auto representation = ConvertTo<TBriskSchemaRepresentationPtr>(node);
    const auto wireType = representation->WireType;
    if (IsSimpleType(wireType)) {
        // Children of a simple type are ignored, not even built.
        return CreateSimpleTypeSchema(wireType)->SetName(std::move(representation->Name));
    }
    // Refuses an absent list only; an empty list is present and goes on to the schema factory.
    if (!representation->Children) {
        THROW_ERROR_EXCEPTION("Complex type %Qlv lacks children", wireType);
    }
    TBriskSchemaList children;
    children.reserve(representation->Children->size());
    for (const auto& child : *representation->Children) {
        // Each child is one level deeper, whether it is an inline map or a reference. Siblings get
        // the same depth, so the bound limits nesting and not the number of children.
        children.push_back(ParseSchema(child, registry, builtSchemas, inProgress, depth + 1));
    }
    return CreateComplexSchema(wireType, std::move(children))->SetName(std::move(representation->Name));
}

} // namespace

TBriskSchemaPtr ParseSchema(
    const INodePtr& node,
    const IMapNodePtr& registry,
    THashMap<TString, TBriskSchemaPtr>* builtSchemas,
    THashSet<TString>* inProgress,
    int depth)
{
    // Chains of references and nested descriptions are walked recursively: a bound keeps a
    // hostile registry from exhausting the stack. Each level, a child of a description or a
    // reference naming another reference, costs a few frames.
    if (depth > MaxBriskSchemaDepth) {
        THROW_ERROR_EXCEPTION("Brisk schema is nested deeper than %v levels", MaxBriskSchemaDepth);
    }
    switch (node->GetType()) {
        case ENodeType::String:
            return ParseReference(node->AsString()->GetValue(), registry, builtSchemas, inProgress, depth);
        case ENodeType::Map:
            return ParseDescription(node, registry, builtSchemas, inProgress, depth);
        default:
            THROW_ERROR_EXCEPTION(
                "Invalid type for Brisk schema description; expected %Qlv or %Qlv, found %Qlv",
                ENodeType::Map,
                ENodeType::String,
                node->GetType());
    }
}

std::vector<TBriskSchemaPtr> ParseBriskSchemas(const IMapNodePtr& registry, const IListNodePtr& schemas)
{
    // Lives for the whole call, so a registry entry used by several row schemas is built once and
    // its node is shared among them.
    THashMap<TString, TBriskSchemaPtr> builtSchemas;
    std::vector<TBriskSchemaPtr> result;
    result.reserve(schemas->GetChildCount());
    for (const auto& item : schemas->GetChildren()) {
        // Fresh for each item, as it describes only the path from one top-level schema down. The
        // depth likewise starts again from its default of 0.
        THashSet<TString> inProgress;
        result.push_back(ParseSchema(item, registry, &builtSchemas, &inProgress));
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NBriskExt

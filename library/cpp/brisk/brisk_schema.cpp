/*
 * Builds schema trees and turns them into text. The factories for the variant kinds refuse an
 * empty child list before a node is made, while the check for leaves sits in the leaf's
 * constructor. Nodes come out as shared pointers, which SetName relies on to return the node it
 * was called on. Printing walks a tree depth first through the virtual GetChildren, so it needs no
 * knowledge of the concrete node classes.
 */
#include "brisk_schema.h"

#include <util/stream/str.h>
#include <util/system/kassert.h>

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

TBriskSchema::TBriskSchema(EWireType wireType)
    : WireType_(wireType)
{ }

TBriskSchema::~TBriskSchema() = default;

TBriskSchemaPtr TBriskSchema::SetName(TString name)
{
    // The name is stored before the pointer is made. On a node that no shared pointer owns,
    // shared_from_this then throws std::bad_weak_ptr.
    Name_ = std::move(name);
    return shared_from_this();
}

const TBriskSchemaList& TBriskSchema::GetChildren() const
{
    // A function-local static outlives the nodes, so the returned reference does not depend on the
    // leaf it came from. Its initialisation is thread-safe.
    static const TBriskSchemaList empty;
    return empty;
}

TSimpleTypeSchema::TSimpleTypeSchema(EWireType type)
    : TBriskSchema(type)
{
    K_VERIFY(IsSimpleType(type));
}

TSimpleTypeSchema::~TSimpleTypeSchema() = default;

template <EWireType WireType>
TComplexSchema<WireType>::TComplexSchema(TBriskSchemaList children)
    : TBriskSchema(WireType)
    , Children_(std::move(children))
{ }

template <EWireType WireType>
TComplexSchema<WireType>::~TComplexSchema() = default;

template <EWireType WireType>
const TBriskSchemaList& TComplexSchema<WireType>::GetChildren() const
{
    return Children_;
}

// The header declares these five instantiations extern, and the member definitions are visible
// just here. A further complex wire type needs a line in both places, or its users fail to link.
template class TComplexSchema<EWireType::Tuple>;
template class TComplexSchema<EWireType::Variant8>;
template class TComplexSchema<EWireType::Variant16>;
template class TComplexSchema<EWireType::RepeatedVariant8>;
template class TComplexSchema<EWireType::RepeatedVariant16>;

////////////////////////////////////////////////////////////////////////////////

namespace {

template <EWireType WireType>
TBriskSchemaPtr CreateVariantKindSchema(TBriskSchemaList children)
{
    // The check has to come before the move on the next line, which leaves the list without its
    // children.
    VerifyNonemptyChildren(children, WireType);
    return std::make_shared<TComplexSchema<WireType>>(std::move(children));
}

} // namespace

TBriskSchemaPtr CreateSimpleTypeSchema(EWireType wireType)
{
    return std::make_shared<TSimpleTypeSchema>(wireType);
}

TBriskSchemaPtr CreateTupleSchema(TBriskSchemaList children)
{
    return std::make_shared<TComplexSchema<EWireType::Tuple>>(std::move(children));
}

TBriskSchemaPtr CreateVariant8Schema(TBriskSchemaList children)
{
    return CreateVariantKindSchema<EWireType::Variant8>(std::move(children));
}

TBriskSchemaPtr CreateVariant16Schema(TBriskSchemaList children)
{
    return CreateVariantKindSchema<EWireType::Variant16>(std::move(children));
}

TBriskSchemaPtr CreateRepeatedVariant8Schema(TBriskSchemaList children)
{
    return CreateVariantKindSchema<EWireType::RepeatedVariant8>(std::move(children));
}

TBriskSchemaPtr CreateRepeatedVariant16Schema(TBriskSchemaList children)
{
    return CreateVariantKindSchema<EWireType::RepeatedVariant16>(std::move(children));
}

void VerifyNonemptyChildren(const TBriskSchemaList& children, EWireType wireType)
{
    if (children.empty()) {
        kthrow TBriskException() << '"' << wireType << '"' << " must have at least one child";
    }
}

////////////////////////////////////////////////////////////////////////////////

void PrintShortDebugString(const TBriskSchemaConstPtr& schema, IOutputStream* out)
{
    *out << schema->GetWireType();
    if (IsSimpleType(schema->GetWireType())) {
        return;
    }
    const auto& children = schema->GetChildren();
    // A tuple without children prints as plain "tuple", with no empty brackets.
    if (children.empty()) {
        return;
    }
    *out << '<';
    // A node that stands under several parents, or twice under one, is printed at each place. The
    // recursion goes as deep as the tree.
    for (const auto& child : children) {
        PrintShortDebugString(child, out);
        *out << ';';
    }
    *out << '>';
}

TString GetShortDebugString(const TBriskSchemaConstPtr& schema)
{
    TStringStream out;
    PrintShortDebugString(schema, &out);
    return out.Str();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk

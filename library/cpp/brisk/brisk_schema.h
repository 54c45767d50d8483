#pragma once

// Brisk schemas: trees of nodes, each with a wire type (public.h), a name and, for the
// complex types, an ordered list of children. A variant's tag is the position of the
// chosen child. Nodes are immutable once built, except for their name, which is set
// while the tree is put together; they are shared by std::shared_ptr, and one node may
// stand under several parents and in several trees.
//
//   auto row = CreateTupleSchema({
//       CreateSimpleTypeSchema(EWireType::Int64)->SetName("id"),
//       CreateVariant8Schema({
//           CreateSimpleTypeSchema(EWireType::Nothing),
//           CreateSimpleTypeSchema(EWireType::String32),
//       })->SetName("comment"),
//   });
//   GetShortDebugString(row)   -> "tuple<int64;variant8<nothing;string32;>;>"
//
// A built tree may be read from several threads at once; SetName is for building only.

#include "public.h"

#include <util/generic/kexception.h>
#include <util/generic/string.h>

#include <memory>
#include <vector>

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

// The exception of the Brisk library: malformed schemas, streams that end inside a
// value, invalid values and values the format cannot carry.
class TBriskException
    : public kexception
{ };

////////////////////////////////////////////////////////////////////////////////

class TBriskSchema;

using TBriskSchemaPtr = std::shared_ptr<TBriskSchema>;
using TBriskSchemaConstPtr = std::shared_ptr<const TBriskSchema>;
using TBriskSchemaList = std::vector<TBriskSchemaPtr>;

// The base of every node. Only ever created inside a shared pointer (by the factories
// below), so that SetName can hand the node on.
class TBriskSchema
    : public std::enable_shared_from_this<TBriskSchema>
{
public:
    explicit TBriskSchema(EWireType wireType);
    virtual ~TBriskSchema();

    TBriskSchema(const TBriskSchema&) = delete;
    TBriskSchema& operator=(const TBriskSchema&) = delete;

    EWireType GetWireType() const
    {
        return WireType_;
    }

    // What the parent calls this node (a column name, for example); not part of the bytes.
    const TString& GetName() const
    {
        return Name_;
    }

    // Names the node and returns it, so that a node can be made, named and handed on in one
    // expression. Renames it for every parent that shares it.
    TBriskSchemaPtr SetName(TString name);

    // The children in order; every simple node returns one shared empty list.
    virtual const TBriskSchemaList& GetChildren() const;

private:
    const EWireType WireType_;
    TString Name_;
};

// A leaf of a simple wire type (Nothing to Kson32).
class TSimpleTypeSchema
    : public TBriskSchema
{
public:
    explicit TSimpleTypeSchema(EWireType type);
    ~TSimpleTypeSchema() override;
};

// A node of a complex wire type; its children are fixed at construction.
template <EWireType WireType>
class TComplexSchema
    : public TBriskSchema
{
public:
    explicit TComplexSchema(TBriskSchemaList children);
    ~TComplexSchema() override;

    const TBriskSchemaList& GetChildren() const override;

private:
    const TBriskSchemaList Children_;
};

extern template class TComplexSchema<EWireType::Tuple>;
extern template class TComplexSchema<EWireType::Variant8>;
extern template class TComplexSchema<EWireType::Variant16>;
extern template class TComplexSchema<EWireType::RepeatedVariant8>;
extern template class TComplexSchema<EWireType::RepeatedVariant16>;

////////////////////////////////////////////////////////////////////////////////

// The wire type must be simple (check with IsSimpleType first): anything else is fatal.
TBriskSchemaPtr CreateSimpleTypeSchema(EWireType wireType);

// A tuple may have no children; the variant kinds throw TBriskException without one.
TBriskSchemaPtr CreateTupleSchema(TBriskSchemaList children);
TBriskSchemaPtr CreateVariant8Schema(TBriskSchemaList children);
TBriskSchemaPtr CreateVariant16Schema(TBriskSchemaList children);
TBriskSchemaPtr CreateRepeatedVariant8Schema(TBriskSchemaList children);
TBriskSchemaPtr CreateRepeatedVariant16Schema(TBriskSchemaList children);

// Throws TBriskException "\"<wire type>\" must have at least one child" for an empty list.
void VerifyNonemptyChildren(const TBriskSchemaList& children, EWireType wireType);

// The one-line text of a tree: the wire type's name and, for a complex node with
// children, "<" + every child's text followed by ";" + ">". Names are not printed.
void PrintShortDebugString(const TBriskSchemaConstPtr& schema, IOutputStream* out);
TString GetShortDebugString(const TBriskSchemaConstPtr& schema);

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk

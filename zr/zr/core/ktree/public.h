#pragma once

// Forward declarations and error codes of the tree model. Declarations only; the codes
// register themselves with the error-code registry before main.

#include <zr/zr/core/misc/error_code.h>
// The process-wide entity keys are made at start-up together with the codes.
#include <zr/zr/core/misc/serialize.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/string/enum.h>

#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ERROR_ENUM(
    ((ResolveError)(500))((AlreadyExists)(501))((MaxChildCountViolation)(502))((MaxStringLengthViolation)(503))((MaxAttributeSizeViolation)(504))((MaxKeyLengthViolation)(505)));

DECLARE_REFCOUNTED_STRUCT(IAttributeDictionary)

////////////////////////////////////////////////////////////////////////////////

//! Node kinds. Composite is never reported by a node; it names the map-or-list
//! category when a composite node was expected.
DEFINE_ENUM(ENodeType,
    ((String)(0))((Int64)(1))((Uint64)(2))((Double)(3))((Boolean)(4))((Map)(5))((List)(6))((Entity)(7))((Composite)(8)));

struct IAttributeOwner;

DECLARE_REFCOUNTED_STRUCT(INode)
DECLARE_REFCOUNTED_STRUCT(ICompositeNode)
DECLARE_REFCOUNTED_STRUCT(IMapNode)
DECLARE_REFCOUNTED_STRUCT(IListNode)
DECLARE_REFCOUNTED_STRUCT(IEntityNode)
DECLARE_REFCOUNTED_STRUCT(IStringNode)
DECLARE_REFCOUNTED_STRUCT(IInt64Node)
DECLARE_REFCOUNTED_STRUCT(IUint64Node)
DECLARE_REFCOUNTED_STRUCT(IDoubleNode)
DECLARE_REFCOUNTED_STRUCT(IBooleanNode)

using IConstNodePtr = TIntrusivePtr<const INode>;
using IConstCompositeNodePtr = TIntrusivePtr<const ICompositeNode>;
using IConstMapNodePtr = TIntrusivePtr<const IMapNode>;
using IConstListNodePtr = TIntrusivePtr<const IListNode>;
using IConstEntityNodePtr = TIntrusivePtr<const IEntityNode>;
using IConstStringNodePtr = TIntrusivePtr<const IStringNode>;
using IConstInt64NodePtr = TIntrusivePtr<const IInt64Node>;
using IConstUint64NodePtr = TIntrusivePtr<const IUint64Node>;
using IConstDoubleNodePtr = TIntrusivePtr<const IDoubleNode>;
using IConstBooleanNodePtr = TIntrusivePtr<const IBooleanNode>;

template <class T>
struct IScalarNode;

struct INodeFactory;
struct ITransactionalNodeFactory;

//! The most resolution hops one KPath resolution may take.
constexpr int MaxKPathResolveIterations = 256;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

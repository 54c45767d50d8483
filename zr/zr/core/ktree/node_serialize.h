#pragma once

// Nodes in the generic conversions: Serialize of a node writes its tree (keys sorted) into
// a consumer; Deserialize reads plain values from a node, shares a node pointer, or builds
// a new in-memory tree from the value at a pull-parser cursor; ConvertToNode builds a tree
// from any serializable value (a KSON fragment becomes a list or map node). Failures throw
// and leave the target unchanged. Stateless; the arguments are used by the calling thread.

#include "node.h"

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/misc/guid.h>

#include <util/datetime/base.h>
#include <library/cpp/zr/string/enum.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <type_traits>
#include <vector>

namespace NZR::NKson {
class TKsonPullParserCursor;
} // namespace NZR::NKson

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! The node and its subtree as one value, map children and attributes in key order.
void Serialize(const INode& value, NKson::IKsonConsumer* consumer);

//! A node pointer is written as its node; a null pointer as an entity.
template <class T>
    requires std::is_base_of_v<INode, T>
void Serialize(const TIntrusivePtr<T>& value, NKson::IKsonConsumer* consumer);

//! The target names the source node itself; nothing is copied.
void Deserialize(INodePtr& value, INodePtr node);
//! The source viewed as a map; another kind throws ResolveError.
void Deserialize(IMapNodePtr& value, INodePtr node);
//! A new tree of the attribute-showing in-memory factory from the value at the cursor;
//! the cursor moves past the value.
void Deserialize(INodePtr& value, NKson::TKsonPullParserCursor* cursor);
void Deserialize(IMapNodePtr& value, NKson::TKsonPullParserCursor* cursor);

//! Integers of either sign, range-checked.
void Deserialize(int& value, INodePtr node);
void Deserialize(long& value, INodePtr node);
//! Doubles and integers.
void Deserialize(double& value, INodePtr node);
void Deserialize(TString& value, INodePtr node);
//! Booleans, the integers 0 and 1, and the texts "true", "false", "1", "0".
void Deserialize(bool& value, INodePtr node);
//! Text form, or milliseconds as an integer or double (not negative).
void Deserialize(TDuration& value, INodePtr node);
void Deserialize(TGuid& value, INodePtr node);
//! An enum from a string node holding its underscore-case text (ParseEnum); any other kind
//! throws the node-type error, even an integer holding the enum's value.
template <class T>
    requires TEnumTraits<T>::IsEnum
void Deserialize(T& value, INodePtr node);
//! A list of string nodes; a repeated string is kept once.
void Deserialize(THashSet<TString>& value, INodePtr node);
//! The children of a list node, in order, each the child node itself.
void Deserialize(std::vector<INodePtr>& value, INodePtr node);

//! The value's events built into a tree by the factory.
template <class T>
INodePtr ConvertToNode(const T& value, INodeFactory* factory);

//! A list or map fragment becomes a list or map node holding its items.
template <>
INodePtr ConvertToNode<NKson::TKsonString>(const NKson::TKsonString& value, INodeFactory* factory);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

#define NODE_SERIALIZE_INL_H_
#include "node_serialize-inl.h"
#undef NODE_SERIALIZE_INL_H_

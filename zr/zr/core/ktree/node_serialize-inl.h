/*
 * Defines the template conversions: a node pointer goes to the plain node overload, an enum is
 * parsed from a string node, and a serializable value becomes a tree by sending its events to a
 * builder over the caller's factory.
 */
#ifndef NODE_SERIALIZE_INL_H_
#error "Direct inclusion of this file is not allowed, include node_serialize.h"
// For the sake of sane code completion.
#include "node_serialize.h"
#endif

#include "serialize.h"
#include "tree_builder.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

template <class T>
    requires std::is_base_of_v<INode, T>
void Serialize(const TIntrusivePtr<T>& value, NKson::IKsonConsumer* consumer)
{
    if (value) {
        // The cast selects the overload for INode whatever interface T is.
        Serialize(static_cast<const INode&>(*value), consumer);
    } else {
        consumer->OnEntity();
    }
}

template <class T>
    requires TEnumTraits<T>::IsEnum
void Deserialize(T& value, INodePtr node)
{
    // Both the kind check and the parsing come before the assignment, so a throw leaves the old
    // enum in place.
    value = ParseEnum<T>(node->GetValue<TString>());
}

template <class T>
INodePtr ConvertToNode(const T& value, INodeFactory* factory)
{
    auto builder = CreateBuilderFromFactory(factory);
    builder->BeginTree();
    Serialize(value, builder.get());
    return builder->EndTree();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

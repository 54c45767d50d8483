/*
 * Defines the constructor, type tag and matching conversions of the five scalar node classes
 * through one macro; the value and its accessors live in the TScalarNode template.
 */
#include "ephemeral_scalar_node.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

#define ZR_DETAIL_DEFINE_SCALAR_NODE(kind, type) \
    T##kind##Node::T##kind##Node(bool shouldHideAttributes) \
        : TScalarNode<type, I##kind##Node>(shouldHideAttributes) \
    { } \
\
    ENodeType T##kind##Node::GetType() const \
    { \
        return ENodeType::kind; \
    } \
\
    I##kind##NodePtr T##kind##Node::As##kind() \
    { \
        return this; \
    } \
\
    IConst##kind##NodePtr T##kind##Node::As##kind() const \
    { \
        return this; \
    }

// The kind is pasted into every name: Int64 yields TInt64Node, ENodeType::Int64 and AsInt64. The
// value type must match the header's declaration.
ZR_DETAIL_DEFINE_SCALAR_NODE(String, TString)
ZR_DETAIL_DEFINE_SCALAR_NODE(Int64, int64_t)
ZR_DETAIL_DEFINE_SCALAR_NODE(Uint64, uint64_t)
ZR_DETAIL_DEFINE_SCALAR_NODE(Double, double)
ZR_DETAIL_DEFINE_SCALAR_NODE(Boolean, bool)

#undef ZR_DETAIL_DEFINE_SCALAR_NODE

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

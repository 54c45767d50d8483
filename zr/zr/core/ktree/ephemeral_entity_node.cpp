#include "ephemeral_entity_node.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

TEntityNode::TEntityNode(bool shouldHideAttributes)
    : TEphemeralNodeBase(shouldHideAttributes)
{ }

ENodeType TEntityNode::GetType() const
{
    return ENodeType::Entity;
}

IEntityNodePtr TEntityNode::AsEntity()
{
    return this;
}

IConstEntityNodePtr TEntityNode::AsEntity() const
{
    return this;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

/*
 * Implements the in-memory entity node: it reports its type, hands itself out as an entity, and
 * passes a set request on to the shared SetSelfAs helper.
 */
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

// The response is not used; request and context go on unchanged.
void TEntityNode::SetSelf(TReqSet* request, TRspSet* /*response*/, const TCtxSetPtr& context)
{
    SetSelfAs<IEntityNode>(this, request, context);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

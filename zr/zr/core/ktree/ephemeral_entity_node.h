#pragma once

// TEntityNode: the in-memory entity node; it carries only attributes.
// Not synchronised: one thread at a time per tree.

#include "ephemeral_node_base.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TEntityNode
    : public TEphemeralNodeBase
    , public virtual IEntityNode
{
public:
    explicit TEntityNode(bool shouldHideAttributes);

    ENodeType GetType() const override;
    IEntityNodePtr AsEntity() override;
    IConstEntityNodePtr AsEntity() const override;

protected:
    void SetSelf(TReqSet* request, TRspSet* response, const TCtxSetPtr& context) override;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

#pragma once

// TListNode: the in-memory list node. Children are kept in order, with a second index
// from child to position so that finding a child's index does not scan the list.
// Not synchronised: one thread at a time per tree.

#include "ephemeral_node_base.h"

#include <util/generic/hash.h>

#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TListNode
    : public TCompositeNodeBase<IListNode>
    , public TListNodeMixin
{
public:
    explicit TListNode(bool shouldHideAttributes);

    ENodeType GetType() const override;
    IListNodePtr AsList() override;
    IConstListNodePtr AsList() const override;

    void Clear() override;
    int GetChildCount() const override;
    std::vector<INodePtr> GetChildren() const override;
    INodePtr FindChild(int index) const override;
    void AddChild(const INodePtr& child, int beforeIndex = -1) override;
    bool RemoveChild(int index) override;
    void RemoveChild(const INodePtr& child) override;
    void ReplaceChild(const INodePtr& oldChild, const INodePtr& newChild) override;
    std::optional<int> FindChildIndex(const IConstNodePtr& child) override;

protected:
    void SetSelf(TReqSet* request, TRspSet* response, const TCtxSetPtr& context) override;
    TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& context) override;

private:
    std::vector<INodePtr> IndexToChild_;
    THashMap<INodePtr, int, NDetail::TNodePtrHash> ChildToIndex_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

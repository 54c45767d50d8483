#pragma once

// TMapNode: the in-memory map node. Children are held under byte-string keys; a second
// index from child to key makes lookups by child as cheap as by key. Iteration order is
// the hash order of the keys, stable only while the map is unchanged.
// Not synchronised: one thread at a time per tree.

#include "ephemeral_node_base.h"

#include <util/generic/hash.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TMapNode
    : public TCompositeNodeBase<IMapNode>
    , public TMapNodeMixin
{
public:
    explicit TMapNode(bool shouldHideAttributes);

    ENodeType GetType() const override;
    IMapNodePtr AsMap() override;
    IConstMapNodePtr AsMap() const override;

    void Clear() override;
    int GetChildCount() const override;
    std::vector<std::pair<TString, INodePtr>> GetChildren() const override;
    std::vector<TString> GetKeys() const override;
    INodePtr FindChild(const TString& key) const override;
    bool AddChild(const TString& key, const INodePtr& child) override;
    bool RemoveChild(const TString& key) override;
    void RemoveChild(const INodePtr& child) override;
    void ReplaceChild(const INodePtr& oldChild, const INodePtr& newChild) override;
    std::optional<TString> FindChildKey(const IConstNodePtr& child) override;

protected:
    void SetSelf(TReqSet* request, TRspSet* response, const TCtxSetPtr& context) override;
    TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& context) override;
    //! Takes List first.
    bool DoInvoke(const NRpc::IServiceContextPtr& context) override;

private:
    THashMap<TString, INodePtr> KeyToChild_;
    THashMap<INodePtr, TString, NDetail::TNodePtrHash> ChildToKey_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

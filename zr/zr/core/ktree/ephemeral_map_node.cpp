/*
 * Keeps child nodes under string keys in two hash maps that mirror each other, one from key to
 * child and one from child to key. Adding, removing, replacing and clearing update both and set or
 * clear the child's parent link. Because the reverse map holds one key per node, a node can stand
 * under a single key. Requests reach the map through DoInvoke, which answers List here and leaves
 * other methods to the base.
 */
#include "ephemeral_map_node.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

TMapNode::TMapNode(bool shouldHideAttributes)
    : TCompositeNodeBase<IMapNode>(shouldHideAttributes)
{ }

ENodeType TMapNode::GetType() const
{
    return ENodeType::Map;
}

IMapNodePtr TMapNode::AsMap()
{
    return this;
}

IConstMapNodePtr TMapNode::AsMap() const
{
    return this;
}

void TMapNode::Clear()
{
    // Without this, a child held elsewhere would still point to this map and could not be added to
    // another while the map lives.
    for (const auto& [key, child] : KeyToChild_) {
        child->SetParent(nullptr);
    }
    KeyToChild_.clear();
    ChildToKey_.clear();
}

int TMapNode::GetChildCount() const
{
    return static_cast<int>(KeyToChild_.size());
}

std::vector<std::pair<TString, INodePtr>> TMapNode::GetChildren() const
{
    return {KeyToChild_.begin(), KeyToChild_.end()};
}

// Walks the same hash map as GetChildren, so the two orders match as long as the map is not
// changed in between.
std::vector<TString> TMapNode::GetKeys() const
{
    std::vector<TString> keys;
    keys.reserve(KeyToChild_.size());
    for (const auto& [key, child] : KeyToChild_) {
        keys.push_back(key);
    }
    return keys;
}

INodePtr TMapNode::FindChild(const TString& key) const
{
    auto it = KeyToChild_.find(key);
    return it == KeyToChild_.end() ? nullptr : it->second;
}

bool TMapNode::AddChild(const TString& key, const INodePtr& child)
{
    ZR_ASSERT(child);
    ValidateKTreeKey(key);

    // A taken key returns false before the child is touched: its parent link and the existing
    // entry stay as they were.
    if (!KeyToChild_.emplace(key, child).second) {
        return false;
    }
    ZR_VERIFY(ChildToKey_.emplace(child, key).second);
    child->SetParent(this);
    return true;
}

bool TMapNode::RemoveChild(const TString& key)
{
    auto it = KeyToChild_.find(key);
    if (it == KeyToChild_.end()) {
        return false;
    }

    // A copy keeps the node alive and usable as a lookup key after its entry is erased.
    auto child = it->second;
    child->SetParent(nullptr);
    KeyToChild_.erase(it);
    ZR_VERIFY(ChildToKey_.erase(child) == 1);
    return true;
}

void TMapNode::RemoveChild(const INodePtr& child)
{
    ZR_ASSERT(child);

    child->SetParent(nullptr);

    auto it = ChildToKey_.find(child);
    ZR_ASSERT(it != ChildToKey_.end());

    // Copied, because erasing the entry destroys the key stored in it.
    auto key = it->second;
    ChildToKey_.erase(it);
    ZR_VERIFY(KeyToChild_.erase(key) == 1);
}

void TMapNode::ReplaceChild(const INodePtr& oldChild, const INodePtr& newChild)
{
    ZR_ASSERT(oldChild);
    ZR_ASSERT(newChild);

    if (oldChild == newChild) {
        return;
    }

    auto it = ChildToKey_.find(oldChild);
    ZR_ASSERT(it != ChildToKey_.end());

    auto key = it->second;

    // The old node is detached first, leaving it free to join another parent.
    oldChild->SetParent(nullptr);
    ChildToKey_.erase(it);

    // Assigns into the existing entry, so no key is inserted or erased and the iteration order
    // holds.
    KeyToChild_[key] = newChild;
    newChild->SetParent(this);
    ZR_VERIFY(ChildToKey_.emplace(newChild, key).second);
}

std::optional<TString> TMapNode::FindChildKey(const IConstNodePtr& child)
{
    ZR_ASSERT(child);

    // The lookup needs the map's own key type; the node is compared by address and not changed.
    auto it = ChildToKey_.find(NDetail::ToMutableNode(child));
    if (it == ChildToKey_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void TMapNode::SetSelf(TReqSet* request, TRspSet* /*response*/, const TCtxSetPtr& context)
{
    SetSelfAs<IMapNode>(this, request, context);
}

IKPathService::TResolveResult TMapNode::ResolveRecursive(
    const TString& path,
    const NRpc::IServiceContextPtr& context)
{
    return TMapNodeMixin::ResolveRecursive(path, context);
}

// Returns true once List is handled; for other methods the result is the base's.
bool TMapNode::DoInvoke(const NRpc::IServiceContextPtr& context)
{
    if (context->GetMethod() == "List") {
        ListThunk(context, {});
        return true;
    }
    return TNodeBase::DoInvoke(context);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

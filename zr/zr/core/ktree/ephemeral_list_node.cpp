/*
 * Keeps an ordered list of child nodes in two mirrored structures: a vector from position to child
 * and a hash map from child to position. Every change to the list updates both and sets or clears
 * the child's parent link. Lookups by position read the vector, lookups by node read the map. A
 * node can appear once per list, since the map holds a single position for it.
 */
#include "ephemeral_list_node.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

TListNode::TListNode(bool shouldHideAttributes)
    : TCompositeNodeBase<IListNode>(shouldHideAttributes)
{ }

ENodeType TListNode::GetType() const
{
    return ENodeType::List;
}

IListNodePtr TListNode::AsList()
{
    return this;
}

IConstListNodePtr TListNode::AsList() const
{
    return this;
}

void TListNode::Clear()
{
    // Children held elsewhere outlive this call, so their parent links are cleared while the
    // vector still names them.
    for (const auto& child : IndexToChild_) {
        child->SetParent(nullptr);
    }
    IndexToChild_.clear();
    ChildToIndex_.clear();
}

int TListNode::GetChildCount() const
{
    return static_cast<int>(IndexToChild_.size());
}

std::vector<INodePtr> TListNode::GetChildren() const
{
    return IndexToChild_;
}

INodePtr TListNode::FindChild(int index) const
{
    return index >= 0 && index < std::ssize(IndexToChild_) ? IndexToChild_[index] : nullptr;
}

void TListNode::AddChild(const INodePtr& child, int beforeIndex)
{
    ZR_ASSERT(child);

    if (beforeIndex < 0) {
        ZR_VERIFY(ChildToIndex_.emplace(child, static_cast<int>(IndexToChild_.size())).second);
        IndexToChild_.push_back(child);
    } else {
        ZR_VERIFY(beforeIndex <= std::ssize(IndexToChild_));
        // Children from beforeIndex on move up by one: putting c at 1 in [a, b] changes b from 1
        // to 2. When beforeIndex equals the size, nothing shifts and the child is appended.
        for (auto it = IndexToChild_.begin() + beforeIndex; it != IndexToChild_.end(); ++it) {
            ++ChildToIndex_[*it];
        }
        ZR_VERIFY(ChildToIndex_.emplace(child, beforeIndex).second);
        IndexToChild_.insert(IndexToChild_.begin() + beforeIndex, child);
    }

    child->SetParent(this);
}

bool TListNode::RemoveChild(int index)
{
    if (index < 0 || index >= std::ssize(IndexToChild_)) {
        return false;
    }

    // A copy, because the erasures below drop the list's own references to the node.
    auto child = IndexToChild_[index];

    // Removing 1 from [a, b, c] changes c from 2 to 1.
    for (auto it = IndexToChild_.begin() + index + 1; it != IndexToChild_.end(); ++it) {
        --ChildToIndex_[*it];
    }
    IndexToChild_.erase(IndexToChild_.begin() + index);
    ZR_VERIFY(ChildToIndex_.erase(child) == 1);

    child->SetParent(nullptr);
    return true;
}

void TListNode::RemoveChild(const INodePtr& child)
{
    ZR_ASSERT(child);

    // Throws for a node that is not in this list, before anything changes.
    int index = GetChildIndexOrThrow(child);
    ZR_VERIFY(RemoveChild(index));
}

void TListNode::ReplaceChild(const INodePtr& oldChild, const INodePtr& newChild)
{
    ZR_ASSERT(oldChild);
    ZR_ASSERT(newChild);

    if (oldChild == newChild) {
        return;
    }

    auto it = ChildToIndex_.find(oldChild);
    ZR_ASSERT(it != ChildToIndex_.end());

    int index = it->second;

    oldChild->SetParent(nullptr);

    IndexToChild_[index] = newChild;
    ChildToIndex_.erase(it);
    // Fails if newChild already stands elsewhere in this list.
    ZR_VERIFY(ChildToIndex_.emplace(newChild, index).second);

    newChild->SetParent(this);
}

std::optional<int> TListNode::FindChildIndex(const IConstNodePtr& child)
{
    ZR_ASSERT(child);

    auto it = ChildToIndex_.find(NDetail::ToMutableNode(child));
    if (it == ChildToIndex_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void TListNode::SetSelf(TReqSet* request, TRspSet* /*response*/, const TCtxSetPtr& context)
{
    SetSelfAs<IListNode>(this, request, context);
}

IKPathService::TResolveResult TListNode::ResolveRecursive(
    const TString& path,
    const NRpc::IServiceContextPtr& context)
{
    return TListNodeMixin::ResolveRecursive(path, context);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

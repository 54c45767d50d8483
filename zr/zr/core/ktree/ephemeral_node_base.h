#pragma once

// TEphemeralNodeBase: what every in-memory node shares: the weak link to its parent, its
// own attributes (written out as keyed items), and the flag that hides attributes unless
// asked for. TCompositeNodeBase adds the composite cast for maps and lists.
// Nodes are not synchronised: one thread at a time per tree.

#include "ephemeral_attribute_owner.h"
#include "node_detail.h"
#include "supports_attributes.h"

#include <library/cpp/zr/memory/weak_ptr.h>

#include <util/generic/hash.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TEphemeralNodeBase
    : public TNodeBase
    , public TSupportsAttributes
    , public TEphemeralAttributeOwner
{
public:
    explicit TEphemeralNodeBase(bool shouldHideAttributes);

    bool ShouldHideAttributes() const override;

    //! A new factory of in-memory nodes with this node's hide flag.
    std::unique_ptr<ITransactionalNodeFactory> CreateFactory() const override;

    ICompositeNodePtr GetParent() const override;
    //! A non-null parent may be set only while the node has no live parent.
    void SetParent(const ICompositeNodePtr& parent) override;

    //! The node's own attribute dictionary, created on the first call: what the attribute
    //! verbs ("/@...") read and change.
    IAttributeDictionary* GetCustomAttributes() override;

protected:
    void DoWriteAttributesFragment(
        NKson::IAsyncKsonConsumer* consumer,
        const std::optional<std::vector<TString>>& attributeKeys,
        bool stable) const override;

private:
    TWeakPtr<ICompositeNode> Parent_;
    const bool ShouldHideAttributes_;
};

////////////////////////////////////////////////////////////////////////////////

template <class IBase>
class TCompositeNodeBase
    : public TEphemeralNodeBase
    , public virtual IBase
{
public:
    explicit TCompositeNodeBase(bool shouldHideAttributes)
        : TEphemeralNodeBase(shouldHideAttributes)
    { }

    ICompositeNodePtr AsComposite() override
    {
        return this;
    }

    IConstCompositeNodePtr AsComposite() const override
    {
        return this;
    }
};

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

//! Hashes a node pointer by the node's address; equality is identity.
struct TNodePtrHash
{
    size_t operator()(const INodePtr& node) const noexcept
    {
        return THash<const INode*>()(node.Get());
    }
};

//! A mutable pointer to a node given as const, for lookups keyed by identity.
inline INodePtr ToMutableNode(const IConstNodePtr& node)
{
    return INodePtr(const_cast<INode*>(node.Get()));
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

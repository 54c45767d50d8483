#pragma once

// Shared parts of node implementations: TNodeBase gives every node its path, the kind
// casts that fail for other kinds and the tree verbs addressed to a node (dispatch by
// method name, Get, GetKey and Remove of the node itself); TCompositeNodeMixin,
// TMapNodeMixin and TListNodeMixin add the path steps below maps and lists, List of a
// map, and Set and Remove of children with the limits on child count and key length;
// TTransactionalNodeFactoryBase keeps a factory's Active/Committed/RolledBack state.
// None is synchronised: one thread at a time.

#include "kpath_detail.h"
#include "node.h"

#include <library/cpp/zr/kson_string/string.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TNodeBase
    : public virtual TKPathServiceBase
    , public virtual TSupportsGetKey
    , public virtual TSupportsGet
    , public virtual TSupportsSet
    , public virtual TSupportsMultisetAttributes
    , public virtual TSupportsRemove
    , public virtual TSupportsList
    , public virtual TSupportsExists
    , public virtual TSupportsPermissions
    , public virtual INode
{
public:
    //! "/" and the token of each step from the top: a map key as a KPath literal, a list
    //! index in decimal. Empty for a node without parent.
    TString GetPath() const override;

    // Each throws the invalid-type error; node classes override the casts of their kind.
    IEntityNodePtr AsEntity() override;
    IConstEntityNodePtr AsEntity() const override;
    ICompositeNodePtr AsComposite() override;
    IConstCompositeNodePtr AsComposite() const override;
    IStringNodePtr AsString() override;
    IConstStringNodePtr AsString() const override;
    IInt64NodePtr AsInt64() override;
    IConstInt64NodePtr AsInt64() const override;
    IUint64NodePtr AsUint64() override;
    IConstUint64NodePtr AsUint64() const override;
    IDoubleNodePtr AsDouble() override;
    IConstDoubleNodePtr AsDouble() const override;
    IBooleanNodePtr AsBoolean() override;
    IConstBooleanNodePtr AsBoolean() const override;
    IListNodePtr AsList() override;
    IConstListNodePtr AsList() const override;
    IMapNodePtr AsMap() override;
    IConstMapNodePtr AsMap() const override;

    //! Overwrites `node` (this node, under its kind's interface TNode) from the value:
    //! the setter of node_setter.h runs under a new factory of the node, whose children
    //! are built by a tree builder over that factory. Defined for the eight interfaces.
    template <class TNode>
    void DoSetSelf(TNode* node, const NKson::TKsonString& value);

protected:
    //! Takes the eight tree verbs by method name; others go to the base (not handled).
    bool DoInvoke(const NRpc::IServiceContextPtr& context) override;
    //! Below a node without children only Exists resolves (here, answering false).
    TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& context) override;

    void GetKeySelf(TReqGetKey* request, TRspGetKey* response, const TCtxGetKeyPtr& context) override;
    //! Replies when the written value is complete (at once for in-memory trees).
    void GetSelf(TReqGet* request, TRspGet* response, const TCtxGetPtr& context) override;
    void RemoveSelf(TReqRemove* request, TRspRemove* response, const TCtxRemovePtr& context) override;

    //! Detaches the node from its parent; a node without parent cannot be removed.
    virtual void DoRemoveSelf(bool recursive, bool force);

    //! The Set of the node itself, for the node as its kind's interface.
    template <class TNode>
    void SetSelfAs(TNode* node, TReqSet* request, const TCtxSetPtr& context);

private:
    [[noreturn]] void ThrowInvalidType(ENodeType expectedType) const;
};

////////////////////////////////////////////////////////////////////////////////

//! Set and Remove of a missing child and the limit on the number of children.
class TCompositeNodeMixin
    : public virtual TKPathServiceBase
    , public virtual TSupportsSet
    , public virtual TSupportsMultisetAttributes
    , public virtual TSupportsRemove
    , public virtual TSupportsPermissions
    , public virtual ICompositeNode
{
protected:
    //! "*" clears the node; a missing child is an error unless `force` is set.
    void RemoveRecursive(
        const TString& path,
        TReqRemove* request,
        TRspRemove* response,
        const TCtxRemovePtr& context) override;
    //! Builds the new subtree apart and attaches it last; nothing changes on failure.
    void SetRecursive(const TString& path, TReqSet* request, TRspSet* response, const TCtxSetPtr& context) override;

    //! Adds `child` at `path` (which starts with "/") below this node.
    virtual void SetChild(INodeFactory* factory, const TString& path, const INodePtr& child, bool recursive) = 0;
    virtual int GetMaxChildCount() const;

    //! MaxChildCountViolation when `childCount` has reached the limit.
    void ValidateChildCount(const TString& path, int childCount) const;
};

//! Key steps, List of the keys and Set of a (recursively) new key.
class TMapNodeMixin
    : public virtual TCompositeNodeMixin
    , public virtual TSupportsList
    , public virtual IMapNode
{
protected:
    TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& context) override;
    void SetChild(INodeFactory* factory, const TString& path, const INodePtr& child, bool recursive) override;
    //! The keys as a KSON list of strings with the selected attributes; a list cut by the
    //! limit carries the attribute "incomplete".
    void ListSelf(TReqList* request, TRspList* response, const TCtxListPtr& context) override;
    virtual int GetMaxKeyLength() const;

    //! The first key of `path` and the node to put under it (maps for the inner keys of
    //! a recursive Set), built without touching this map.
    std::pair<TString, INodePtr> PrepareSetChild(
        INodeFactory* factory,
        const TString& path,
        const INodePtr& child,
        bool recursive);
    [[noreturn]] void ThrowMaxKeyLengthViolated() const;
};

//! Index steps (negative ones count from the end), "begin", "end", "before:N",
//! "after:N" and "*"; Set inserts at such a position.
class TListNodeMixin
    : public virtual TCompositeNodeMixin
    , public virtual IListNode
{
protected:
    TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& context) override;
    void SetChild(INodeFactory* factory, const TString& path, const INodePtr& child, bool recursive) override;
};

////////////////////////////////////////////////////////////////////////////////

class TTransactionalNodeFactoryBase
    : public virtual ITransactionalNodeFactory
{
public:
    //! Fatal unless committed or rolled back by now.
    ~TTransactionalNodeFactoryBase() override;

    //! Fatal unless active.
    void Commit() override;
    //! Fatal unless active.
    void Rollback() override;

protected:
    //! Rolls back when still active; derived destructors call it first.
    void RollbackIfNeeded();

private:
    enum class EState
    {
        Active,
        Committed,
        RolledBack,
    };

    EState State_ = EState::Active;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

#pragma once

// Shared parts of node implementations: TNodeBase gives every node its path and the
// kind casts that fail for other kinds; TTransactionalNodeFactoryBase keeps a factory's
// Active/Committed/RolledBack state. Neither is synchronised: one thread at a time.

#include "node.h"

#include <library/cpp/zr/kson_string/string.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TNodeBase
    : public virtual INode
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

private:
    [[noreturn]] void ThrowInvalidType(ENodeType expectedType) const;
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

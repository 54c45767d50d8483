#pragma once

// The in-memory scalar nodes: TStringNode, TInt64Node, TUint64Node, TDoubleNode and
// TBooleanNode over TScalarNode, each holding one value. Made by the in-memory factory.
// Not synchronised: one thread at a time per tree.

#include "ephemeral_node_base.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

template <class TValue, class IBase>
class TScalarNode
    : public TEphemeralNodeBase
    , public virtual IBase
{
public:
    explicit TScalarNode(bool shouldHideAttributes)
        : TEphemeralNodeBase(shouldHideAttributes)
    { }

    NDetail::TScalarGetResult<TValue> GetValue() const override
    {
        return Value_;
    }

    void SetValue(NDetail::TScalarSetArgument<TValue> value) override
    {
        Value_ = value;
    }

protected:
    void SetSelf(TReqSet* request, TRspSet* /*response*/, const TCtxSetPtr& context) override
    {
        SetSelfAs<IBase>(this, request, context);
    }

private:
    TValue Value_ = TValue();
};

////////////////////////////////////////////////////////////////////////////////

#define ZR_DETAIL_DECLARE_SCALAR_NODE(kind, type) \
    class T##kind##Node \
        : public TScalarNode<type, I##kind##Node> \
    { \
    public: \
        explicit T##kind##Node(bool shouldHideAttributes); \
\
        ENodeType GetType() const override; \
        I##kind##NodePtr As##kind() override; \
        IConst##kind##NodePtr As##kind() const override; \
    };

ZR_DETAIL_DECLARE_SCALAR_NODE(String, TString)
ZR_DETAIL_DECLARE_SCALAR_NODE(Int64, int64_t)
ZR_DETAIL_DECLARE_SCALAR_NODE(Uint64, uint64_t)
ZR_DETAIL_DECLARE_SCALAR_NODE(Double, double)
ZR_DETAIL_DECLARE_SCALAR_NODE(Boolean, bool)

#undef ZR_DETAIL_DECLARE_SCALAR_NODE

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

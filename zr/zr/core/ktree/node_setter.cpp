/*
 * Overwrites a tree node in two phases: a kson value is first streamed into a setter that stages
 * it, then Commit moves the staged parts into the node. DoSetSelf checks permissions, makes a
 * factory and a tree builder, and calls SetNodeFromProducer, which picks the TNodeSetter
 * specialization by node type. The base class rejects every kind of value, and each specialization
 * overrides the handlers for the kinds it takes. An exception during streaming skips Commit, which
 * is why the handlers must not touch the node itself.
 */
#include "node_setter.h"

#include "attribute_consumer.h"
#include "checked_integral_cast.h"
#include "node_detail.h"

#include <zr/zr/core/misc/error.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

NKson::TKsonProducer ConvertToProducer(const NKson::TKsonString& value)
{
    auto type = value.GetType();
    return NKson::TKsonProducer(
        Bind<false>([value](NKson::IKsonConsumer* consumer) {
            // The lambda holds its own copy of the value, so the producer can be run after the
            // argument is gone.
            consumer->OnRaw(value);
        }),
        type);
}

////////////////////////////////////////////////////////////////////////////////

TNodeSetterBase::TNodeSetterBase(INode* node, ITreeBuilder* treeBuilder)
    : Node_(node)
    , TreeBuilder_(treeBuilder)
    , NodeFactory_(node->CreateFactory())
{ }

// Defined here because the header only forward-declares TAttributeConsumer, and destroying the
// unique_ptr to it needs the complete type.
TNodeSetterBase::~TNodeSetterBase() = default;

void TNodeSetterBase::Commit()
{
    // Everything below was built apart from the node; nothing of it can fail now.
    if (StagedAttributes_) {
        // Merging keeps attributes the value doesn't name: a node with <b=2> set from <a=1>red
        // ends with both a and b.
        Node_->MutableAttributes()->MergeFrom(*StagedAttributes_);
    }
    Apply();
    NodeFactory_->Commit();
}

// Reached from the default handlers below. The value 5 for a string node arrives at
// OnMyInt64Scalar and reports "string" against "int64".
void TNodeSetterBase::ThrowInvalidType(ENodeType actualType)
{
    THROW_ERROR_EXCEPTION("Cannot update %Qlv node with %Qlv value; types must match",
        GetExpectedType(),
        actualType);
}

void TNodeSetterBase::OnMyStringScalar(TStringBuf /*value*/)
{
    ThrowInvalidType(ENodeType::String);
}

void TNodeSetterBase::OnMyInt64Scalar(int64_t /*value*/)
{
    ThrowInvalidType(ENodeType::Int64);
}

void TNodeSetterBase::OnMyUint64Scalar(uint64_t /*value*/)
{
    ThrowInvalidType(ENodeType::Uint64);
}

void TNodeSetterBase::OnMyDoubleScalar(double /*value*/)
{
    ThrowInvalidType(ENodeType::Double);
}

void TNodeSetterBase::OnMyBooleanScalar(bool /*value*/)
{
    ThrowInvalidType(ENodeType::Boolean);
}

void TNodeSetterBase::OnMyEntity()
{
    ThrowInvalidType(ENodeType::Entity);
}

void TNodeSetterBase::OnMyBeginList()
{
    ThrowInvalidType(ENodeType::List);
}

void TNodeSetterBase::OnMyBeginMap()
{
    ThrowInvalidType(ENodeType::Map);
}

void TNodeSetterBase::OnMyBeginAttributes()
{
    if (!StagedAttributes_) {
        StagedAttributes_ = CreateEphemeralAttributes();
    }
    AttributesSetter_ = std::make_unique<TAttributeConsumer>(StagedAttributes_.Get());
    // The opening and closing of the attribute map come to this setter; the consumer sees just the
    // pairs between them, hence MapFragment.
    Forward(AttributesSetter_.get(), nullptr, NKson::EKsonType::MapFragment);
}

void TNodeSetterBase::OnMyEndAttributes()
{
    AttributesSetter_.reset();
}

////////////////////////////////////////////////////////////////////////////////

template <>
class TNodeSetter<IStringNode>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IStringNode* node, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(node, treeBuilder)
        , ScalarNode_(node)
    { }

private:
    IStringNode* const ScalarNode_;
    std::optional<TString> Value_;

    void Apply() override
    {
        if (Value_) {
            ScalarNode_->SetValue(*Value_);
        }
    }

    ENodeType GetExpectedType() override
    {
        return ENodeType::String;
    }

    void OnMyStringScalar(TStringBuf value) override
    {
        // Copied, because Apply runs after parsing has ended and the view need not last beyond
        // this call.
        Value_ = TString(value);
    }
};

template <>
class TNodeSetter<IInt64Node>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IInt64Node* node, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(node, treeBuilder)
        , ScalarNode_(node)
    { }

private:
    IInt64Node* const ScalarNode_;
    std::optional<int64_t> Value_;

    void Apply() override
    {
        if (Value_) {
            ScalarNode_->SetValue(*Value_);
        }
    }

    ENodeType GetExpectedType() override
    {
        return ENodeType::Int64;
    }

    void OnMyInt64Scalar(int64_t value) override
    {
        Value_ = value;
    }

    // Unsigned input is taken if it fits: 5u becomes 5, while 18446744073709551615u throws here,
    // before Commit, and the node keeps its number.
    void OnMyUint64Scalar(uint64_t value) override
    {
        Value_ = CheckedIntegralCast<int64_t>(value);
    }
};

template <>
class TNodeSetter<IUint64Node>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IUint64Node* node, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(node, treeBuilder)
        , ScalarNode_(node)
    { }

private:
    IUint64Node* const ScalarNode_;
    std::optional<uint64_t> Value_;

    void Apply() override
    {
        if (Value_) {
            ScalarNode_->SetValue(*Value_);
        }
    }

    ENodeType GetExpectedType() override
    {
        return ENodeType::Uint64;
    }

    // Plain 7 parses as signed, so this handler is what lets it into an unsigned node; -1 has no
    // unsigned counterpart and throws.
    void OnMyInt64Scalar(int64_t value) override
    {
        Value_ = CheckedIntegralCast<uint64_t>(value);
    }

    void OnMyUint64Scalar(uint64_t value) override
    {
        Value_ = value;
    }
};

template <>
class TNodeSetter<IDoubleNode>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IDoubleNode* node, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(node, treeBuilder)
        , ScalarNode_(node)
    { }

private:
    IDoubleNode* const ScalarNode_;
    std::optional<double> Value_;

    void Apply() override
    {
        if (Value_) {
            ScalarNode_->SetValue(*Value_);
        }
    }

    ENodeType GetExpectedType() override
    {
        return ENodeType::Double;
    }

    // Integers are not widened: 5 goes to the inherited integer handler and is refused, while 2.5
    // arrives here.
    void OnMyDoubleScalar(double value) override
    {
        Value_ = value;
    }
};

template <>
class TNodeSetter<IBooleanNode>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IBooleanNode* node, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(node, treeBuilder)
        , ScalarNode_(node)
    { }

private:
    IBooleanNode* const ScalarNode_;
    std::optional<bool> Value_;

    void Apply() override
    {
        if (Value_) {
            ScalarNode_->SetValue(*Value_);
        }
    }

    ENodeType GetExpectedType() override
    {
        return ENodeType::Boolean;
    }

    void OnMyBooleanScalar(bool value) override
    {
        Value_ = value;
    }
};

template <>
class TNodeSetter<IMapNode>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IMapNode* map, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(map, treeBuilder)
        , Map_(map)
    { }

private:
    IMapNode* const Map_;
    // Holds the key from the start of an item until its callback. Nested maps go to TreeBuilder_
    // rather than this setter, so they cannot overwrite it.
    TString ItemKey_;
    // The new items, attached to the map only by Apply.
    std::vector<std::pair<TString, INodePtr>> Children_;
    // Tracks the keys of the new value alone; Map_ can't answer this, as it holds the old children
    // until Apply.
    THashSet<TString> Keys_;

    ENodeType GetExpectedType() override
    {
        return ENodeType::Map;
    }

    // The empty body replaces the throwing default and so accepts a map. Clearing the old children
    // here would lose them if a later item failed.
    void OnMyBeginMap() override
    { }

    void OnMyKeyedItem(TStringBuf key) override
    {
        ItemKey_ = TString(key);
        TreeBuilder_->BeginTree();
        Forward(TreeBuilder_, [this] {
            auto child = TreeBuilder_->EndTree();
            // Checked while the node is untouched: {a=1;b=2;a=3} throws at the third item. The
            // insert copies the key, so it has to come before the move below.
            if (!Keys_.insert(ItemKey_).second) {
                THROW_ERROR_EXCEPTION("Duplicate key %Qv", ItemKey_);
            }
            // Bad keys have to be caught now, since Apply must not fail.
            ValidateKTreeKey(ItemKey_);
            Children_.emplace_back(std::move(ItemKey_), std::move(child));
            ItemKey_.clear();
        });
    }

    void OnMyEndMap() override
    { }

    void Apply() override
    {
        Map_->Clear();
        for (const auto& [key, child] : Children_) {
            // Holds because the map was just cleared and Keys_ let no duplicate through.
            ZR_VERIFY(Map_->AddChild(key, child));
        }
    }
};

template <>
class TNodeSetter<IListNode>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IListNode* list, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(list, treeBuilder)
        , List_(list)
    { }

private:
    IListNode* const List_;
    // The new items, attached to the list only by Apply.
    std::vector<INodePtr> Children_;

    ENodeType GetExpectedType() override
    {
        return ENodeType::List;
    }

    void OnMyBeginList() override
    { }

    void OnMyListItem() override
    {
        TreeBuilder_->BeginTree();
        Forward(TreeBuilder_, [this] {
            Children_.push_back(TreeBuilder_->EndTree());
        });
    }

    void OnMyEndList() override
    { }

    void Apply() override
    {
        List_->Clear();
        for (const auto& child : Children_) {
            // Index -1 appends, which preserves the order of the value: [4;5] adds 4, then 5.
            List_->AddChild(child, -1);
        }
    }
};

// An entity has no content to stage, so it inherits the empty Apply and a Set changes attributes
// at most.
template <>
class TNodeSetter<IEntityNode>
    : public TNodeSetterBase
{
public:
    TNodeSetter(IEntityNode* entity, ITreeBuilder* treeBuilder)
        : TNodeSetterBase(entity, treeBuilder)
    { }

private:
    ENodeType GetExpectedType() override
    {
        return ENodeType::Entity;
    }

    void OnMyEntity() override
    { }
};

////////////////////////////////////////////////////////////////////////////////

template <class TNode>
void SetNodeFromProducer(TNode* node, const NKson::TKsonProducer& producer, ITreeBuilder* builder)
{
    // Null arguments abort the process instead of throwing. The setter's constructor dereferences
    // node, so this comes first.
    ZR_VERIFY(node);
    ZR_VERIFY(builder);

    TNodeSetter<TNode> setter(node, builder);
    producer.Run(&setter);
    setter.Commit();
}

template <class TNode>
void TNodeBase::DoSetSelf(TNode* node, const NKson::TKsonString& value)
{
    // Both checks come before any work. Remove on the descendants is needed because setting a map
    // or list drops its old children.
    ValidatePermission(EPermissionCheckScope::Object, EPermission::Write);
    ValidatePermission(EPermissionCheckScope::Descendants, EPermission::Remove);

    // Taken from the node so that new children share its hide flag. The builder is given the raw
    // pointer, so the factory is declared first and destroyed last.
    auto factory = node->CreateFactory();
    auto builder = CreateBuilderFromFactory(factory.get());
    SetNodeFromProducer(node, ConvertToProducer(value), builder.get());
    factory->Commit();
}

template <class TNode>
void TNodeBase::SetSelfAs(TNode* node, TReqSet* request, const TCtxSetPtr& context)
{
    context->SetRequestInfo();
    // A failure leaves by exception, so the Reply below is sent for success alone.
    DoSetSelf(node, NKson::TKsonString(TStringBuf(request->value()), NKson::EKsonType::Node));
    context->Reply();
}

// The templates are defined in this source file, so other translation units link against the
// instantiations made here; a new node interface needs its own line.
#define ZR_DETAIL_INSTANTIATE_SETTER(TNode) \
    template void SetNodeFromProducer<TNode>(TNode * node, const NKson::TKsonProducer& producer, ITreeBuilder* builder); \
    template void TNodeBase::DoSetSelf<TNode>(TNode * node, const NKson::TKsonString& value); \
    template void TNodeBase::SetSelfAs<TNode>(TNode * node, TReqSet * request, const TCtxSetPtr& context);

ZR_DETAIL_INSTANTIATE_SETTER(IStringNode)
ZR_DETAIL_INSTANTIATE_SETTER(IInt64Node)
ZR_DETAIL_INSTANTIATE_SETTER(IUint64Node)
ZR_DETAIL_INSTANTIATE_SETTER(IDoubleNode)
ZR_DETAIL_INSTANTIATE_SETTER(IBooleanNode)
ZR_DETAIL_INSTANTIATE_SETTER(IMapNode)
ZR_DETAIL_INSTANTIATE_SETTER(IListNode)
ZR_DETAIL_INSTANTIATE_SETTER(IEntityNode)

#undef ZR_DETAIL_INSTANTIATE_SETTER

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

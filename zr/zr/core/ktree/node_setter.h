#pragma once

// Overwriting an existing node in place from a KSON value: SetNodeFromProducer runs the
// value into the node's setter (TNodeSetter<TNode>), which keeps the node's identity and
// parent, merges the value's attributes into the node's own and replaces the node's
// content (scalar value, map items or list items; map and list items are built by the
// given tree builder). A value of another kind throws "Cannot update ... types must
// match". The new attributes and content are built apart from the node and attached by
// Commit, so a failed Set leaves the node as it was.
// One thread at a time, like the tree it changes.

#include "node.h"
#include "tree_builder.h"

#include <zr/zr/core/kson/forwarding_consumer.h>
#include <zr/zr/core/kson/producer.h>

#include <library/cpp/zr/kson_string/string.h>

#include <memory>

namespace NZR::NKTree {

class TAttributeConsumer;

////////////////////////////////////////////////////////////////////////////////

//! A producer handing the whole value to the consumer as one raw event.
NKson::TKsonProducer ConvertToProducer(const NKson::TKsonString& value);

////////////////////////////////////////////////////////////////////////////////

class TNodeSetterBase
    : public NKson::TForwardingKsonConsumer
{
public:
    //! Attaches what was built (attributes, then content) and ends the setter's own
    //! factory transaction. Call once, after the whole value was consumed.
    void Commit();

protected:
    //! Neither is owned; both must outlive the setter.
    TNodeSetterBase(INode* node, ITreeBuilder* treeBuilder);
    ~TNodeSetterBase() override;

    INode* const Node_;
    ITreeBuilder* const TreeBuilder_;

    //! The kind of the target node.
    virtual ENodeType GetExpectedType() = 0;
    //! Puts the staged content into the node; must not fail.
    virtual void Apply()
    { }

    //! Generic: "Cannot update %Qlv node with %Qlv value; types must match".
    [[noreturn]] void ThrowInvalidType(ENodeType actualType);

    void OnMyStringScalar(TStringBuf value) override;
    void OnMyInt64Scalar(int64_t value) override;
    void OnMyUint64Scalar(uint64_t value) override;
    void OnMyDoubleScalar(double value) override;
    void OnMyBooleanScalar(bool value) override;
    void OnMyEntity() override;
    void OnMyBeginList() override;
    void OnMyBeginMap() override;
    void OnMyBeginAttributes() override;
    void OnMyEndAttributes() override;

private:
    const std::unique_ptr<ITransactionalNodeFactory> NodeFactory_;
    // The value's attributes, merged into the node's by Commit.
    IAttributeDictionaryPtr StagedAttributes_;
    // Present while the value's attribute map is read.
    std::unique_ptr<TAttributeConsumer> AttributesSetter_;
};

//! The setter of one node kind; TNode is one of the eight node interfaces.
template <class TNode>
class TNodeSetter;

////////////////////////////////////////////////////////////////////////////////

//! Runs the producer into the node's setter and commits it. Neither `node` nor
//! `builder` may be null.
template <class TNode>
void SetNodeFromProducer(TNode* node, const NKson::TKsonProducer& producer, ITreeBuilder* builder);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

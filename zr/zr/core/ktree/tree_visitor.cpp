/*
 * Walks a node tree depth first and turns it into KSON events. The synchronous overload wraps its
 * consumer in an adapter and calls the asynchronous one, which builds a visitor for that single
 * walk. VisitAny writes a node's attributes and then its value, and comes back through VisitMap
 * and VisitList for children, so stack use grows with the depth of the tree. The visitor holds
 * only settings; nothing is carried from one node to the next.
 */
#include "tree_visitor.h"
#include "attributes.h"

#include <library/cpp/zr/misc/assert.h>

#include <algorithm>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

namespace {

const TString& OpaqueAttributeKey()
{
    static const TString key("opaque");
    return key;
}

class TTreeVisitor
{
public:
    TTreeVisitor(
        IAsyncKsonConsumer* consumer,
        bool sortedKeys,
        const std::optional<std::vector<TString>>& attributeKeyFilter,
        bool omitEntityMapChildren)
        : Consumer_(consumer)
        , SortedKeys_(sortedKeys)
        , AttributeKeyFilter_(attributeKeyFilter)
        , OmitEntityMapChildren_(omitEntityMapChildren)
    { }

    void Visit(const INodePtr& root)
    {
        VisitAny(root, /*isRoot*/ true);
    }

private:
    IAsyncKsonConsumer* const Consumer_;
    const bool SortedKeys_;
    // A reference to the caller's filter, not a copy. It stays valid because a visitor lives only
    // inside one VisitTree call.
    const std::optional<std::vector<TString>>& AttributeKeyFilter_;
    const bool OmitEntityMapChildren_;

    void VisitAny(const INodePtr& node, bool isRoot)
    {
        // Attributes come before the value they belong to. The filter limits only what is written;
        // the check below asks the node itself, so a filter without "opaque" still leaves the
        // subtree collapsed.
        node->WriteAttributes(Consumer_, AttributeKeyFilter_, SortedKeys_);

        // The root is exempt, so a walk started at an opaque node shows its content. A missing
        // attribute counts as false; one of another type throws, when the attributes have already
        // been sent.
        if (!isRoot && node->Attributes().Get<bool>(OpaqueAttributeKey(), false)) {
            // Only the attributes of an opaque subtree are shown.
            Consumer_->OnEntity();
            return;
        }

        switch (node->GetType()) {
            case ENodeType::Map:
                VisitMap(node->AsMap());
                break;
            case ENodeType::List:
                VisitList(node->AsList());
                break;
            case ENodeType::Entity:
                Consumer_->OnEntity();
                break;
            case ENodeType::String:
                Consumer_->OnStringScalar(node->AsString()->GetValue());
                break;
            case ENodeType::Int64:
                Consumer_->OnInt64Scalar(node->AsInt64()->GetValue());
                break;
            case ENodeType::Uint64:
                Consumer_->OnUint64Scalar(node->AsUint64()->GetValue());
                break;
            case ENodeType::Double:
                Consumer_->OnDoubleScalar(node->AsDouble()->GetValue());
                break;
            case ENodeType::Boolean:
                Consumer_->OnBooleanScalar(node->AsBoolean()->GetValue());
                break;
            default:
                ZR_ABORT();
        }
    }

    void VisitMap(const IMapNodePtr& node)
    {
        Consumer_->OnBeginMap();
        // A local list, so sorting it leaves the map's own order alone.
        auto children = node->GetChildren();
        if (SortedKeys_) {
            std::sort(children.begin(), children.end(), [](const auto& lhs, const auto& rhs) {
                return lhs.first < rhs.first;
            });
        }
        for (const auto& [key, child] : children) {
            // Tested before the key is sent, since a key without a value would break the stream.
            // The node's real type decides: an opaque map is also written as an entity, but it is
            // kept here.
            if (OmitEntityMapChildren_ && child->GetType() == ENodeType::Entity) {
                continue;
            }
            Consumer_->OnKeyedItem(key);
            VisitAny(child, /*isRoot*/ false);
        }
        Consumer_->OnEndMap();
    }

    void VisitList(const IListNodePtr& node)
    {
        Consumer_->OnBeginList();
        // Entities in a list are kept even when omission is on; dropping one would shift the index
        // of those after it.
        for (int index = 0; index < node->GetChildCount(); ++index) {
            Consumer_->OnListItem();
            VisitAny(node->GetChildOrThrow(index), /*isRoot*/ false);
        }
        Consumer_->OnEndList();
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

void VisitTree(
    INodePtr root,
    IKsonConsumer* consumer,
    bool sortedKeys,
    const std::optional<std::vector<TString>>& attributeKeyFilter,
    bool omitEntityMapChildren)
{
    // The adapter lives on this stack frame, which is enough because the walk ends before the call
    // returns.
    TAsyncKsonConsumerAdapter adapter(consumer);
    VisitTree(std::move(root), &adapter, sortedKeys, attributeKeyFilter, omitEntityMapChildren);
}

void VisitTree(
    INodePtr root,
    IAsyncKsonConsumer* consumer,
    bool sortedKeys,
    const std::optional<std::vector<TString>>& attributeKeyFilter,
    bool omitEntityMapChildren)
{
    TTreeVisitor visitor(consumer, sortedKeys, attributeKeyFilter, omitEntityMapChildren);
    visitor.Visit(root);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

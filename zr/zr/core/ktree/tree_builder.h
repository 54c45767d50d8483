#pragma once

// ITreeBuilder: a KSON consumer that builds the events of one value into a tree of nodes
// made by a node factory: BeginTree, the events (or OnNode with a ready subtree in place
// of a value), EndTree for the root. Callers wrap a fragment in begin/end list or map.
// Attribute maps become the attributes of the node that follows. One thread at a time;
// a builder may build further trees after EndTree.

#include "node.h"

#include <library/cpp/zr/kson/consumer.h>

#include <memory>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

struct ITreeBuilder
    : public virtual NKson::IKsonConsumer
{
    //! Starts a tree; no container may be open.
    virtual void BeginTree() = 0;
    //! The root of the finished tree; every container must be closed.
    virtual INodePtr EndTree() = 0;
    //! Links the node (not a copy) where the next value is expected, as if its events had
    //! been sent; pending attributes are merged into its own.
    virtual void OnNode(INodePtr node) = 0;
};

//! The factory is not owned and must outlive the builder.
std::unique_ptr<ITreeBuilder> CreateBuilderFromFactory(INodeFactory* factory);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

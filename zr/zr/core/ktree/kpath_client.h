#pragma once

// Client-side helpers over whole node trees:
//
//   auto copy = CloneNode(node);                 // independent deep copy, attributes included
//   auto merged = PatchNode(base, patch);        // maps merged key by key, the rest replaced
//   if (AreNodesEqual(oldConfig, newConfig)) ... // deep comparison, map key order ignored
//
// Results are built by the attribute-showing in-memory factory. None of them keeps state
// or takes a lock; the trees must not change while a call reads them.

#include "node.h"

#include <functional>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! A new tree equal to `node`; a null node gives a new entity.
INodePtr CloneNode(const INodePtr& node);

//! `base` with `patch` laid over it, as a new tree; neither argument changes and both must
//! be non-null. Two maps merge recursively and take the patch's attributes over the base's;
//! anything else is the patch, carrying the base's attributes (when the kinds agree) under
//! its own.
INodePtr PatchNode(const INodePtr& base, const INodePtr& patch);

//! Deep equality of kinds, attributes and values; doubles are equal when they differ by
//! less than 1e-6 (NaN equals nothing). Either argument may be null.
bool AreNodesEqual(const INodePtr& lhs, const INodePtr& rhs);

////////////////////////////////////////////////////////////////////////////////

//! What a walk along a KPath does at a dead end: throw, or answer with a node.
struct TNodeWalkOptions
{
    std::function<INodePtr(const TString& key)> OnMissingAttribute;
    std::function<INodePtr(const IMapNodePtr& node, const TString& key)> OnMissingChildKey;
    std::function<INodePtr(const IListNodePtr& node, int index)> OnMissingChildIndex;
    std::function<INodePtr(const INodePtr& node)> OnChildlessNode;
};

//! Every dead end throws the tree's standard error.
extern const TNodeWalkOptions GetNodeByKPathOptions;
//! Missing attributes and children give null; a childless node throws as above.
extern const TNodeWalkOptions FindNodeByKPathOptions;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

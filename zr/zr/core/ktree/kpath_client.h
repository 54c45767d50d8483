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

} // namespace NZR::NKTree

#pragma once

// VisitTree: writes a node tree with its attributes as the KSON events of one value, with
// map children and attributes optionally in key order, only the listed attribute keys,
// and entity children of maps optionally left out. A node below the root whose attribute
// "opaque" is true is written as its attributes and an entity. Runs on the calling thread;
// the tree must not change during the walk.

#include "node.h"

#include <zr/zr/core/kson/async_consumer.h>

#include <util/generic/string.h>

#include <optional>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

void VisitTree(
    INodePtr root,
    NKson::IKsonConsumer* consumer,
    bool sortedKeys,
    const std::optional<std::vector<TString>>& attributeKeyFilter = std::nullopt,
    bool omitEntityMapChildren = false);

void VisitTree(
    INodePtr root,
    NKson::IAsyncKsonConsumer* consumer,
    bool sortedKeys,
    const std::optional<std::vector<TString>>& attributeKeyFilter = std::nullopt,
    bool omitEntityMapChildren = false);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

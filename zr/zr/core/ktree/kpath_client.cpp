#include "kpath_client.h"

#include "ephemeral_node_factory.h"
#include "exception_helpers.h"
#include "node_serialize.h"

#include <zr/zr/core/misc/assert.h>

#include <algorithm>
#include <cmath>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

INodePtr CloneNode(const INodePtr& node)
{
    return ConvertToNode(node, GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
}

INodePtr PatchNode(const INodePtr& base, const INodePtr& patch)
{
    ZR_ASSERT(base);
    ZR_ASSERT(patch);

    if (base->GetType() == ENodeType::Map && patch->GetType() == ENodeType::Map) {
        auto result = CloneNode(base);
        auto resultMap = result->AsMap();
        auto baseMap = base->AsMap();
        auto patchMap = patch->AsMap();
        for (const auto& key : patchMap->GetKeys()) {
            auto patchChild = patchMap->GetChildOrThrow(key);
            if (auto baseChild = baseMap->FindChild(key)) {
                resultMap->RemoveChild(key);
                ZR_VERIFY(resultMap->AddChild(key, PatchNode(baseChild, patchChild)));
            } else {
                ZR_VERIFY(resultMap->AddChild(key, CloneNode(patchChild)));
            }
        }
        result->MutableAttributes()->MergeFrom(patch->Attributes());
        return result;
    }

    auto result = CloneNode(patch);
    auto* attributes = result->MutableAttributes();
    attributes->Clear();
    if (base->GetType() == patch->GetType()) {
        attributes->MergeFrom(base->Attributes());
    }
    attributes->MergeFrom(patch->Attributes());
    return result;
}

bool AreNodesEqual(const INodePtr& lhs, const INodePtr& rhs)
{
    if (!lhs || !rhs) {
        return !lhs && !rhs;
    }

    auto type = lhs->GetType();
    if (type != rhs->GetType()) {
        return false;
    }
    if (lhs->Attributes() != rhs->Attributes()) {
        return false;
    }

    switch (type) {
        case ENodeType::String:
            return lhs->AsString()->GetValue() == rhs->AsString()->GetValue();
        case ENodeType::Int64:
            return lhs->AsInt64()->GetValue() == rhs->AsInt64()->GetValue();
        case ENodeType::Uint64:
            return lhs->AsUint64()->GetValue() == rhs->AsUint64()->GetValue();
        case ENodeType::Boolean:
            return lhs->AsBoolean()->GetValue() == rhs->AsBoolean()->GetValue();
        case ENodeType::Double:
            // NaN fails the comparison on either side.
            return std::fabs(lhs->AsDouble()->GetValue() - rhs->AsDouble()->GetValue()) < 1e-6;
        case ENodeType::Map: {
            auto lhsMap = lhs->AsMap();
            auto rhsMap = rhs->AsMap();
            auto lhsKeys = lhsMap->GetKeys();
            auto rhsKeys = rhsMap->GetKeys();
            if (lhsKeys.size() != rhsKeys.size()) {
                return false;
            }
            std::sort(lhsKeys.begin(), lhsKeys.end());
            std::sort(rhsKeys.begin(), rhsKeys.end());
            for (size_t index = 0; index < lhsKeys.size(); ++index) {
                if (lhsKeys[index] != rhsKeys[index]) {
                    return false;
                }
            }
            for (const auto& key : lhsKeys) {
                if (!AreNodesEqual(lhsMap->FindChild(key), rhsMap->FindChild(key))) {
                    return false;
                }
            }
            return true;
        }
        case ENodeType::List: {
            auto lhsList = lhs->AsList();
            auto rhsList = rhs->AsList();
            int count = lhsList->GetChildCount();
            if (count != rhsList->GetChildCount()) {
                return false;
            }
            for (int index = 0; index < count; ++index) {
                if (!AreNodesEqual(lhsList->FindChild(index), rhsList->FindChild(index))) {
                    return false;
                }
            }
            return true;
        }
        case ENodeType::Entity:
            return true;
        default:
            ZR_ABORT();
    }
}

////////////////////////////////////////////////////////////////////////////////

const TNodeWalkOptions GetNodeByKPathOptions{
    .OnMissingAttribute = [](const TString& key) -> INodePtr {
        ThrowNoSuchAttribute(key);
    },
    .OnMissingChildKey = [](const IMapNodePtr& node, const TString& key) -> INodePtr {
        ThrowNoSuchChildKey(IConstNodePtr(node), key);
    },
    .OnMissingChildIndex = [](const IListNodePtr& node, int index) -> INodePtr {
        ThrowNoSuchChildIndex(IConstNodePtr(node), index);
    },
    .OnChildlessNode = [](const INodePtr& node) -> INodePtr {
        ThrowCannotHaveChildren(node);
    },
};

const TNodeWalkOptions FindNodeByKPathOptions{
    .OnMissingAttribute = [](const TString& /*key*/) -> INodePtr {
        return nullptr;
    },
    .OnMissingChildKey = [](const IMapNodePtr& /*node*/, const TString& /*key*/) -> INodePtr {
        return nullptr;
    },
    .OnMissingChildIndex = [](const IListNodePtr& /*node*/, int /*index*/) -> INodePtr {
        return nullptr;
    },
    .OnChildlessNode = GetNodeByKPathOptions.OnChildlessNode,
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

// The attribute dictionary seen as trees: its conversion into a map node and its equality.
// They live apart from the dictionary because they need the node factory, the tree builder
// and node comparison.

#include "attributes.h"
#include "ephemeral_node_factory.h"
#include "kpath_client.h"
#include "node_serialize.h"

#include <algorithm>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

IMapNodePtr IAttributeDictionary::ToMap() const
{
    auto* factory = GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
    auto map = factory->CreateMap();
    for (const auto& [key, value] : ListPairs()) {
        map->AddChild(key, ConvertToNode(value, factory));
    }
    return map;
}

bool operator==(const IAttributeDictionary& lhs, const IAttributeDictionary& rhs)
{
    auto lhsPairs = lhs.ListPairs();
    auto rhsPairs = rhs.ListPairs();
    if (lhsPairs.size() != rhsPairs.size()) {
        return false;
    }

    auto byKey = [](const auto& left, const auto& right) {
        return left.first < right.first;
    };
    std::sort(lhsPairs.begin(), lhsPairs.end(), byKey);
    std::sort(rhsPairs.begin(), rhsPairs.end(), byKey);
    for (size_t index = 0; index < lhsPairs.size(); ++index) {
        if (lhsPairs[index].first != rhsPairs[index].first) {
            return false;
        }
    }

    // Values are parsed only once the cheap checks have passed.
    auto* factory = GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
    for (size_t index = 0; index < lhsPairs.size(); ++index) {
        auto lhsNode = ConvertToNode(lhsPairs[index].second, factory);
        auto rhsNode = ConvertToNode(rhsPairs[index].second, factory);
        if (!AreNodesEqual(lhsNode, rhsNode)) {
            return false;
        }
    }
    return true;
}

bool operator!=(const IAttributeDictionary& lhs, const IAttributeDictionary& rhs)
{
    return !(lhs == rhs);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

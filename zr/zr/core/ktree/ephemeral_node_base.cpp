/*
 * Holds what in-memory nodes have in common: the weak parent link, the attribute hiding flag and
 * the writing of attributes to a consumer. Containers call SetParent as children come and go, and
 * its check keeps a node under one live parent at a time.
 */
#include "ephemeral_node_base.h"

#include "ephemeral_node_factory.h"

#include <util/generic/hash.h>

#include <algorithm>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

TEphemeralNodeBase::TEphemeralNodeBase(bool shouldHideAttributes)
    : ShouldHideAttributes_(shouldHideAttributes)
{ }

bool TEphemeralNodeBase::ShouldHideAttributes() const
{
    return ShouldHideAttributes_;
}

std::unique_ptr<ITransactionalNodeFactory> TEphemeralNodeBase::CreateFactory() const
{
    return CreateEphemeralNodeFactory(ShouldHideAttributes_);
}

// Null when no parent was set or when the parent has been destroyed.
ICompositeNodePtr TEphemeralNodeBase::GetParent() const
{
    return Parent_.Lock();
}

void TEphemeralNodeBase::SetParent(const ICompositeNodePtr& parent)
{
    // Moving a node takes two steps: clear the link with null, then set the new parent. Even
    // setting the same live parent twice fails.
    ZR_ASSERT(!parent || Parent_.IsExpired());
    Parent_ = parent;
}

IAttributeDictionary* TEphemeralNodeBase::GetCustomAttributes()
{
    return MutableAttributes();
}

void TEphemeralNodeBase::DoWriteAttributesFragment(
    NKson::IAsyncKsonConsumer* consumer,
    const std::optional<std::vector<TString>>& attributeKeys,
    bool stable) const
{
    if (!HasAttributes()) {
        return;
    }

    // Must outlive order, which points into it.
    auto pairs = Attributes().ListPairs();

    // Sorting pointers keeps the (key, value) pairs in place.
    std::vector<const IAttributeDictionary::TKeyValuePair*> order;
    order.reserve(pairs.size());
    for (const auto& pair : pairs) {
        order.push_back(&pair);
    }
    if (stable) {
        std::sort(order.begin(), order.end(), [](const auto* lhs, const auto* rhs) {
            return lhs->first < rhs->first;
        });
    }

    // No key list means every attribute; an empty list means none. Requested keys that do not
    // exist are skipped silently.
    std::optional<THashSet<TString>> keySet;
    if (attributeKeys) {
        keySet.emplace(attributeKeys->begin(), attributeKeys->end());
    }

    for (const auto* pair : order) {
        const auto& [key, value] = *pair;
        if (keySet && !keySet->contains(key)) {
            continue;
        }
        consumer->OnKeyedItem(key);
        consumer->OnRaw(NKson::TKsonStringBuf(value.AsStringBuf(), NKson::EKsonType::Node));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

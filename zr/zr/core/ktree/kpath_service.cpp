/*
 * Screens attribute requests before the service's own DoWriteAttributesFragment sees them;
 * WriteAttributes takes the same path through a consumer that adds the enclosing map.
 */
#include "kpath_service.h"

#include <zr/zr/core/kson/attribute_consumer.h>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

void IKPathService::WriteAttributesFragment(
    NKson::IAsyncKsonConsumer* consumer,
    const std::optional<std::vector<TString>>& attributeKeys,
    bool stable) const
{
    // Explicit keys override hiding, so a hiding service is skipped only when the list is absent.
    if (!attributeKeys && ShouldHideAttributes()) {
        return;
    }
    // An empty list selects nothing, unlike an absent one.
    if (attributeKeys && attributeKeys->empty()) {
        return;
    }
    DoWriteAttributesFragment(consumer, attributeKeys, stable);
}

void IKPathService::WriteAttributes(
    NKson::IAsyncKsonConsumer* consumer,
    const std::optional<std::vector<TString>>& attributeKeys,
    bool stable) const
{
    NKson::TAttributeFragmentConsumer attributesConsumer(consumer);
    WriteAttributesFragment(&attributesConsumer, attributeKeys, stable);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath

/*
 * Builds the listing, filtering and lookup helpers on two virtual calls, the vector
 * ListSystemAttributes and GetBuiltinAttribute. Descriptors flow from the reserving list call into
 * the key map or the builtin list, and the lookup by key scans that builtin list. A value lookup
 * skips descriptors and asks the provider directly.
 */
#include "system_attribute_provider.h"

#include <zr/zr/core/kson/writer.h>
#include <library/cpp/zr/misc/assert.h>

#include <util/stream/str.h>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

void ISystemAttributeProvider::ReserveAndListSystemAttributes(std::vector<TAttributeDescriptor>* descriptors)
{
    // Sets total capacity, so a vector with room for 64 already is left as it is.
    descriptors->reserve(64);
    ListSystemAttributes(descriptors);
}

void ISystemAttributeProvider::ListSystemAttributes(std::map<TInternedAttributeKey, TAttributeDescriptor>* descriptors)
{
    std::vector<TAttributeDescriptor> list;
    ReserveAndListSystemAttributes(&list);
    for (const auto& descriptor : list) {
        // emplace returns false and keeps the first entry when the key is already present.
        ZR_VERIFY(descriptors->emplace(descriptor.InternedKey, descriptor).second);
    }
}

void ISystemAttributeProvider::ListBuiltinAttributes(std::vector<TAttributeDescriptor>* descriptors)
{
    std::vector<TAttributeDescriptor> list;
    ReserveAndListSystemAttributes(&list);
    for (const auto& descriptor : list) {
        if (!descriptor.Custom) {
            descriptors->push_back(descriptor);
        }
    }
}

std::optional<ISystemAttributeProvider::TAttributeDescriptor> ISystemAttributeProvider::FindBuiltinAttributeDescriptor(
    TInternedAttributeKey key)
{
    std::vector<TAttributeDescriptor> builtins;
    ListBuiltinAttributes(&builtins);
    for (const auto& descriptor : builtins) {
        // Keys are compared as numbers; the first match in provider order wins.
        if (static_cast<uint64_t>(descriptor.InternedKey) == static_cast<uint64_t>(key)) {
            return descriptor;
        }
    }
    return std::nullopt;
}

TKsonString ISystemAttributeProvider::FindBuiltinAttribute(TInternedAttributeKey key)
{
    TStringStream stream;
    TBufferedBinaryKsonWriter writer(&stream, EKsonType::Node);
    if (!GetBuiltinAttribute(key, &writer)) {
        // Whatever a refusing provider wrote is dropped with the local stream.
        return {};
    }
    // Must come before the read of stream: the writer may still hold bytes in its buffer.
    writer.Flush();
    return TKsonString(stream.Str(), EKsonType::Node);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

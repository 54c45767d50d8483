#pragma once

// ISystemAttributeProvider: how a service describes and serves its builtin attributes,
// addressed by interned key. The non-virtual helpers list, filter and look up the
// descriptors the provider gives, rebuilding the list on every call.

#include "interned_attributes.h"
#include "permission.h"

#include <zr/zr/core/actions/future.h>
#include <library/cpp/zr/kson/consumer.h>

#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/hash.h>

#include <map>
#include <optional>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

struct ISystemAttributeProvider
{
    struct TAttributeDescriptor
    {
        TInternedAttributeKey InternedKey;
        //! Only available attributes are listed and read.
        bool Available = true;
        //! Written as an entity when all attributes are read at once.
        bool Opaque = false;
        //! A custom attribute (stored in the dictionary) rather than a builtin one.
        bool Custom = false;
        bool Settable = false;
        bool Removable = false;
        EPermission RequiredPermission = EPermission::Write;
    };

    virtual ~ISystemAttributeProvider() = default;

    //! Appends one descriptor per attribute.
    virtual void ListSystemAttributes(std::vector<TAttributeDescriptor>* descriptors) = 0;
    virtual const THashSet<TInternedAttributeKey>& GetBuiltinAttributeKeys() = 0;
    //! Writes one KSON value and returns true, or writes nothing and returns false.
    virtual bool GetBuiltinAttribute(TInternedAttributeKey key, NKson::IKsonConsumer* consumer) = 0;
    //! A null future when the attribute is not served asynchronously.
    virtual TFuture<NKson::TKsonString> GetBuiltinAttributeAsync(TInternedAttributeKey key) = 0;
    virtual bool SetBuiltinAttribute(TInternedAttributeKey key, const NKson::TKsonString& value) = 0;
    virtual bool RemoveBuiltinAttribute(TInternedAttributeKey key) = 0;
    virtual EPermission GetCustomAttributeModifyPermission() = 0;

    //! Reserves room for 64 descriptors, then lists into the vector.
    void ReserveAndListSystemAttributes(std::vector<TAttributeDescriptor>* descriptors);
    //! All descriptors by key; a key listed twice is fatal.
    void ListSystemAttributes(std::map<TInternedAttributeKey, TAttributeDescriptor>* descriptors);
    //! Appends the descriptors that are not custom, in the provider's order.
    void ListBuiltinAttributes(std::vector<TAttributeDescriptor>* descriptors);
    std::optional<TAttributeDescriptor> FindBuiltinAttributeDescriptor(TInternedAttributeKey key);
    //! The value as binary KSON of a node, or a null string when the provider gives none.
    NKson::TKsonString FindBuiltinAttribute(TInternedAttributeKey key);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

#pragma once

// IKPathService: the service face of everything a KPath can address. This header holds
// the attribute-writing half that trees need: a service says whether it hides its
// attributes by default and writes them as keyed items into a KSON consumer. A service
// object is used by one thread at a time.

#include <zr/zr/core/kson/async_consumer.h>

#include <library/cpp/zr/memory/ref_counted.h>

#include <util/generic/string.h>

#include <optional>
#include <vector>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

struct IKPathService
    : public virtual TRefCounted
{
    //! True when the attributes are left out unless their keys are asked for.
    virtual bool ShouldHideAttributes() const = 0;

    //! Writes the selected attributes as keyed items (an attribute map fragment).
    //! Nothing is written when no keys are given and the service hides its attributes,
    //! nor when the given key list is empty.
    void WriteAttributesFragment(
        NKson::IAsyncKsonConsumer* consumer,
        const std::optional<std::vector<TString>>& attributeKeys,
        bool stable) const;

    //! The same items inside one attribute map; with no item written, no map at all.
    void WriteAttributes(
        NKson::IAsyncKsonConsumer* consumer,
        const std::optional<std::vector<TString>>& attributeKeys,
        bool stable) const;

protected:
    //! Writes the keyed items; `stable` asks for keys in byte order.
    virtual void DoWriteAttributesFragment(
        NKson::IAsyncKsonConsumer* consumer,
        const std::optional<std::vector<TString>>& attributeKeys,
        bool stable) const = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath

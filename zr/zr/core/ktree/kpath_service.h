#pragma once

// IKPathService: the service face of everything a KPath can address. A service resolves
// a path one hop at a time (here, or on at another service with the rest of the path),
// invokes the verb of a request context that reached it (replying on the context, never
// throwing), says whether it hides its attributes by default and writes them as keyed
// items into a KSON consumer. A service object is used by one thread at a time.

#include <zr/zr/core/kson/async_consumer.h>
#include <zr/zr/core/rpc/public.h>

#include <library/cpp/zr/memory/ref_counted.h>

#include <util/generic/string.h>

#include <optional>
#include <variant>
#include <vector>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

struct IKPathService
    : public virtual TRefCounted
{
    //! The service handles the request itself; `Path` is what remains of the path.
    struct TResolveResultHere
    {
        TString Path;
    };

    //! Resolution goes on at `Service` (never null) with `Path`.
    struct TResolveResultThere
    {
        TIntrusivePtr<IKPathService> Service;
        TString Path;
    };

    using TResolveResult = std::variant<TResolveResultHere, TResolveResultThere>;

    //! One resolution hop; reads the context but does not change it.
    virtual TResolveResult Resolve(const TString& path, const NRpc::IServiceContextPtr& context) = 0;
    //! Executes the context's verb; every failure becomes the context's error reply.
    virtual void Invoke(const NRpc::IServiceContextPtr& context) = 0;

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

namespace NZR::NKTree {

using NKPath::IKPathService;
using IKPathServicePtr = TIntrusivePtr<IKPathService>;

} // namespace NZR::NKTree

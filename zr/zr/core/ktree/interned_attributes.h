#pragma once

// Interned attribute keys: builtin attributes are addressed by small integer keys. Names
// are registered once, before main, by static registrations:
//
//   REGISTER_INTERNED_ATTRIBUTE(count, CountInternedAttribute)
//
// After start-up the registry is only read and may be read from any thread.

#include <util/generic/hash_fwd.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TInternedAttributeKey
{
public:
    constexpr TInternedAttributeKey() = default;
    constexpr explicit TInternedAttributeKey(uint64_t value)
        : Value_(value)
    { }

    constexpr operator uint64_t() const
    {
        return Value_;
    }

    //! The key registered for the name, or InvalidInternedAttribute.
    static TInternedAttributeKey Lookup(TStringBuf name);

    //! The registered name; the key must be registered.
    const TString& Unintern() const;

private:
    uint64_t Value_ = 0;
};

inline constexpr TInternedAttributeKey InvalidInternedAttribute{0};
inline constexpr TInternedAttributeKey CountInternedAttribute{1};

//! Registers a name under a key; both must be new (fatal otherwise).
void InternAttribute(const TString& uninternedKey, TInternedAttributeKey internedKey);

#define REGISTER_INTERNED_ATTRIBUTE(name, internedKey) \
    [[maybe_unused]] static const void* InternedAttribute_##name = \
        (::NZR::NKTree::InternAttribute(#name, internedKey), nullptr);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

template <>
struct THash<NZR::NKTree::TInternedAttributeKey>
{
    size_t operator()(NZR::NKTree::TInternedAttributeKey key) const noexcept
    {
        return static_cast<size_t>(static_cast<uint64_t>(key));
    }
};

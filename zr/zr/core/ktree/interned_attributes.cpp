/*
 * Keeps the process-wide, two-way table between attribute names and their integer keys.
 * Registrations fill both maps together through one singleton, and the lookups in either direction
 * then read them without a lock, so registration must be over before threads start reading.
 */
#include "interned_attributes.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/generic/hash.h>
#include <util/generic/singleton.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

namespace {

class TInternedAttributeRegistry
{
public:
    void Intern(const TString& uninternedKey, TInternedAttributeKey internedKey)
    {
        // emplace reports false for an existing entry, so a repeated name stops the process here
        // and a repeated key on the next line. The two maps therefore stay exact inverses.
        ZR_VERIFY(AttributeNameToIndex_.emplace(uninternedKey, internedKey).second);
        ZR_VERIFY(AttributeIndexToName_.emplace(internedKey, uninternedKey).second);
    }

    TInternedAttributeKey GetInterned(TStringBuf uninternedKey) const
    {
        auto it = AttributeNameToIndex_.find(uninternedKey);
        return it == AttributeNameToIndex_.end() ? InvalidInternedAttribute : it->second;
    }

    // The reference points into the map, so no string is copied.
    const TString& GetUninterned(TInternedAttributeKey internedKey) const
    {
        const auto& map = AttributeIndexToName_;
        auto it = map.find(internedKey);
        ZR_VERIFY(it != map.end());
        return it->second;
    }

private:
    THashMap<TString, TInternedAttributeKey> AttributeNameToIndex_;
    THashMap<TInternedAttributeKey, TString> AttributeIndexToName_;
};

TInternedAttributeRegistry* GetRegistry()
{
    // Created on first use, so registrations in other source files work whatever order static
    // initialisation takes.
    return Singleton<TInternedAttributeRegistry>();
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TInternedAttributeKey TInternedAttributeKey::Lookup(TStringBuf name)
{
    return GetRegistry()->GetInterned(name);
}

const TString& TInternedAttributeKey::Unintern() const
{
    return GetRegistry()->GetUninterned(*this);
}

void InternAttribute(const TString& uninternedKey, TInternedAttributeKey internedKey)
{
    GetRegistry()->Intern(uninternedKey, internedKey);
}

REGISTER_INTERNED_ATTRIBUTE(count, CountInternedAttribute)

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

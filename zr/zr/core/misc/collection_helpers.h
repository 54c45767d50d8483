#pragma once

// Insertion into hash maps where a key that is already present is a programming error:
// the process ends with an invariant failure rather than an exception.

#include <library/cpp/zr/misc/assert.h>

#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// Emplaces (key, value) and returns the position of the new entry; a present key is fatal.
template <class TMap, class TKey, class TValue>
auto EmplaceOrCrash(TMap& map, TKey&& key, TValue&& value)
{
    auto [it, emplaced] = map.emplace(std::forward<TKey>(key), std::forward<TValue>(value));
    ZR_VERIFY(emplaced);
    return it;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

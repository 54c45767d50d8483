#pragma once

// MapFindPtr(map, key): a pointer to the value mapped to key, or null. Works with any
// map whose find() returns an iterator to a pair. Thread-safety is the map's own.

template <class TMap, class TKey>
inline auto MapFindPtr(TMap& map, const TKey& key) -> decltype(&map.find(key)->second)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

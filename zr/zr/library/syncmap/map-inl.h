/*
 * Lookups and insertions first search the published snapshot under a hazard pointer, and only on a
 * miss take the spin lock, search again and turn to the dirty map. After construction the
 * published state changes only through UpdateSnapshot. OnMiss and UpdateSnapshot rely on the
 * caller holding the lock.
 */
#ifndef SYNC_MAP_INL_H_
#error "Direct inclusion of this file is not allowed, include map.h"
// For the sake of sane code completion.
#include "map.h"
#endif

#include <util/system/guard.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

template <class TKey, class TValue, class THash, class TEqual, class TLock>
TSyncMap<TKey, TValue, THash, TEqual, TLock>::TSyncMap()
    : Snapshot_(new TSnapshot{New<TMap>(), false})
    , SpinLock_(K_LOCATION)
{ }

template <class TKey, class TValue, class THash, class TEqual, class TLock>
TSyncMap<TKey, TValue, THash, TEqual, TLock>::~TSyncMap()
{
    // No thread uses the map any more; snapshots retired earlier go with the hazard
    // pointer service and keep their maps alive until then.
    delete Snapshot_.load();
}

// The address points into the reference-counted entry, not into the hash table, so rehashing or
// copying the table does not move it.
template <class TKey, class TValue, class THash, class TEqual, class TLock>
TValue* TSyncMap<TKey, TValue, THash, TEqual, TLock>::FindIn(TMap* map, const auto& key)
{
    auto it = map->find(key);
    return it == map->end() ? nullptr : const_cast<TValue*>(&it->second->Value);
}

template <class TKey, class TValue, class THash, class TEqual, class TLock>
THazardPtr<typename TSyncMap<TKey, TValue, THash, TEqual, TLock>::TSnapshot>
TSyncMap<TKey, TValue, THash, TEqual, TLock>::AcquireSnapshot()
{
    return THazardPtr<TSnapshot>::Acquire([&] {
        return Snapshot_.load();
    });
}

template <class TKey, class TValue, class THash, class TEqual, class TLock>
template <class TFindKey>
TValue* TSyncMap<TKey, TValue, THash, TEqual, TLock>::Find(const TFindKey& key)
{
    {
        auto snapshot = AcquireSnapshot();
        if (auto* value = FindIn(snapshot->Map.Get(), key)) {
            return value;
        }
        // A snapshot that is not dirty holds every key, so a miss here is final and needs no lock.
        if (!snapshot->Dirty) {
            return nullptr;
        }
    }

    auto guard = Guard(SpinLock_);
    // Runs before the snapshot is loaded again, since a promotion retires the pointer that was
    // current until then.
    OnMiss();
    // The miss may have published a new snapshot.
    auto* snapshot = Snapshot_.load();
    if (auto* value = FindIn(snapshot->Map.Get(), key)) {
        return value;
    }
    // After a promotion DirtyMap_ is null and Dirty is false, so this test also guards the
    // dereference.
    if (snapshot->Dirty) {
        return FindIn(DirtyMap_.Get(), key);
    }
    return nullptr;
}

template <class TKey, class TValue, class THash, class TEqual, class TLock>
template <class TCtor, class TFindKey>
std::pair<TValue*, bool> TSyncMap<TKey, TValue, THash, TEqual, TLock>::FindOrInsert(const TFindKey& key, const TCtor& ctor)
{
    {
        auto snapshot = AcquireSnapshot();
        if (auto* value = FindIn(snapshot->Map.Get(), key)) {
            return {value, false};
        }
    }

    auto guard = Guard(SpinLock_);

    // The addresses are taken before OnMiss: a promotion may retire the snapshot searched,
    // and with it its map; the entry found lives on in the newer map.
    auto* snapshot = Snapshot_.load();
    if (auto* value = FindIn(snapshot->Map.Get(), key)) {
        OnMiss();
        return {value, false};
    }
    if (snapshot->Dirty) {
        if (auto* value = FindIn(DirtyMap_.Get(), key)) {
            OnMiss();
            return {value, false};
        }
    } else {
        // The first new key since the last promotion copies the table, while the entries stay
        // shared. The same map is then republished as dirty, so that readers who miss the key go
        // on to the lock.
        DirtyMap_ = New<TMap>(*snapshot->Map);
        UpdateSnapshot(snapshot->Map, /*dirty*/ true);
    }

    // The creator runs before the key is added, so if it throws, the key stays absent and a later
    // call can try again.
    auto entry = New<TEntry>(ctor());
    auto* value = const_cast<TValue*>(&entry->Value);
    bool inserted = DirtyMap_->emplace(key, std::move(entry)).second;
    ZR_VERIFY(inserted);
    return {value, true};
}

template <class TKey, class TValue, class THash, class TEqual, class TLock>
void TSyncMap<TKey, TValue, THash, TEqual, TLock>::OnMiss()
{
    // Another thread may have promoted the dirty map while the caller waited for the lock.
    if (!DirtyMap_) {
        return;
    }
    ++MissCount_;
    // With 3 keys in the dirty map, the third miss promotes it. The move leaves DirtyMap_ null, so
    // the next new key starts a fresh copy.
    if (MissCount_ >= DirtyMap_->size()) {
        MissCount_ = 0;
        UpdateSnapshot(std::move(DirtyMap_), /*dirty*/ false);
    }
}

template <class TKey, class TValue, class THash, class TEqual, class TLock>
void TSyncMap<TKey, TValue, THash, TEqual, TLock>::UpdateSnapshot(TIntrusivePtr<TMap> map, bool dirty)
{
    auto* snapshot = new TSnapshot{std::move(map), dirty};
    auto* oldSnapshot = Snapshot_.exchange(snapshot);
    // Other threads may still be reading the old snapshot, so it is not deleted directly.
    ScheduleObjectDeletion(oldSnapshot, &DeleteSnapshot);
}

template <class TKey, class TValue, class THash, class TEqual, class TLock>
void TSyncMap<TKey, TValue, THash, TEqual, TLock>::DeleteSnapshot(void* ptr)
{
    delete static_cast<TSnapshot*>(ptr);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

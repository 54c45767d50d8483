#pragma once

// TSyncMap: a map for keys that many threads look up, few threads add and nobody removes.
// A lookup of a published key takes no lock, makes no atomic read-modify-write and changes
// no reference count: it searches an immutable snapshot protected by the calling thread's
// hazard pointer. Insertions go, under a spin lock, into a separate dirty map; lookups that
// miss the snapshot while a dirty map exists take the lock and count a miss, and once the
// misses since the dirty map's creation reach its size it becomes the new snapshot.
//
//   TSyncMap<const TDescriptor*, const TType*> cache;
//   if (auto* found = cache.Find(descriptor)) { return *found; }
//   auto [value, inserted] = cache.FindOrInsert(descriptor, [&] { return Build(descriptor); });
//
// A value is stored once and never moves: the address a lookup returns stays valid, and
// the value behind it unchanged, for the life of the map. Every member may be called from
// any thread; the creator passed to FindOrInsert runs under the map's spin lock, must be
// short and must not use the map. The lock type parameter is accepted for the callers'
// sake; the map always uses NThreading::TSpinLock.

#include <zr/zr/core/misc/hazard_ptr.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/hash.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

template <
    class TKey,
    class TValue,
    class THash = ::THash<TKey>,
    class TEqual = ::TEqualTo<TKey>,
    class TLock = NThreading::TSpinLock>
class TSyncMap
{
public:
    TSyncMap();
    ~TSyncMap();

    TSyncMap(const TSyncMap&) = delete;
    TSyncMap& operator=(const TSyncMap&) = delete;

    //! The address of the value bound to the key, or null.
    template <class TFindKey = TKey>
    TValue* Find(const TFindKey& key);

    //! The address of the value bound to the key and whether this call inserted it; the
    //! creator is called (at most once, under the lock) only when the key is absent.
    template <class TCtor, class TFindKey = TKey>
    std::pair<TValue*, bool> FindOrInsert(const TFindKey& key, const TCtor& ctor);

private:
    class TEntry
        : public TRefCounted
    {
    public:
        explicit TEntry(TValue value)
            : Value(std::move(value))
        { }

        const TValue Value;
    };

    class TMap
        : public TRefCounted
        , public THashMap<TKey, TIntrusivePtr<TEntry>, THash, TEqual>
    {
    public:
        TMap() = default;

        TMap(const TMap& other)
            : TRefCounted()
            , THashMap<TKey, TIntrusivePtr<TEntry>, THash, TEqual>(other)
        { }
    };

    // A published state. Neither the struct nor the map it points to changes after
    // publication; `Dirty` is true while a dirty map may hold keys that `Map` lacks.
    struct TSnapshot
    {
        TIntrusivePtr<TMap> Map;
        bool Dirty = false;
    };

    // Never null between construction and destruction; owned by the map.
    std::atomic<TSnapshot*> Snapshot_;
    NThreading::TSpinLock SpinLock_;
    // Guarded by SpinLock_: the writable map (every key of the snapshot's map, bound to the
    // same entries, plus the keys inserted since its creation), or null.
    TIntrusivePtr<TMap> DirtyMap_;
    // Guarded by SpinLock_: misses counted since DirtyMap_ was created; 0 without it.
    uint64_t MissCount_ = 0;

    THazardPtr<TSnapshot> AcquireSnapshot();
    void OnMiss();
    void UpdateSnapshot(TIntrusivePtr<TMap> map, bool dirty);

    static TValue* FindIn(TMap* map, const auto& key);
    static void DeleteSnapshot(void* ptr);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

#define SYNC_MAP_INL_H_
#include "map-inl.h"
#undef SYNC_MAP_INL_H_

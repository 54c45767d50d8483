#pragma once

// TExpiringSet<TKey>: a set whose keys arrive in batches and leave when their batch
// expires. Each Insert makes one batch (a pack) with the deadline now + lifetime; a pack
// that expires takes every one of its keys out of the set, even a key that a later,
// still live pack inserted again. Time is measured in CPU instants. Not thread-safe:
// one thread uses it.
//
//   TExpiringSet<TGuid> set;
//   set.Reconfigure(TDuration::Seconds(2));
//   set.Update({id});             // drops expired packs, then inserts
//   if (set.Contains(id)) { ... }

#include <library/cpp/zr/cpu_clock/clock.h>

#include <util/datetime/base.h>
#include <util/generic/hash.h>

#include <queue>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class TKey, class THash = ::THash<TKey>, class TEqual = ::TEqualTo<TKey>>
class TExpiringSet
{
public:
    TExpiringSet();

    // The lifetime of packs inserted from now on; queued packs keep their deadlines.
    void Reconfigure(TDuration lifetime);

    // RemoveExpired, then Insert.
    void Update(std::vector<TKey> keys);
    // One pack, also for an empty vector.
    void Insert(std::vector<TKey> keys);
    void RemoveExpired();

    bool Contains(const TKey& key) const;
    void Clear();

private:
    struct TPack
    {
        std::vector<TKey> Items;
        TCpuInstant Deadline;

        // The earliest deadline comes first out of a max-first queue.
        bool operator<(const TPack& other) const
        {
            return Deadline > other.Deadline;
        }
    };

    TCpuDuration Lifetime_ = 0;
    THashSet<TKey, THash, TEqual> Set_;
    std::priority_queue<TPack> ExpirationQueue_;
};

////////////////////////////////////////////////////////////////////////////////

template <class TKey, class THash, class TEqual>
TExpiringSet<TKey, THash, TEqual>::TExpiringSet()
{
    Reconfigure(TDuration::Zero());
}

template <class TKey, class THash, class TEqual>
void TExpiringSet<TKey, THash, TEqual>::Reconfigure(TDuration lifetime)
{
    Lifetime_ = DurationToCpuDuration(lifetime);
}

template <class TKey, class THash, class TEqual>
void TExpiringSet<TKey, THash, TEqual>::Update(std::vector<TKey> keys)
{
    RemoveExpired();
    Insert(std::move(keys));
}

template <class TKey, class THash, class TEqual>
void TExpiringSet<TKey, THash, TEqual>::Insert(std::vector<TKey> keys)
{
    for (const auto& key : keys) {
        Set_.insert(key);
    }
    ExpirationQueue_.push(TPack{std::move(keys), GetCpuInstant() + Lifetime_});
}

template <class TKey, class THash, class TEqual>
void TExpiringSet<TKey, THash, TEqual>::RemoveExpired()
{
    auto now = GetCpuInstant();
    while (!ExpirationQueue_.empty() && ExpirationQueue_.top().Deadline < now) {
        for (const auto& key : ExpirationQueue_.top().Items) {
            Set_.erase(key);
        }
        ExpirationQueue_.pop();
    }
}

template <class TKey, class THash, class TEqual>
bool TExpiringSet<TKey, THash, TEqual>::Contains(const TKey& key) const
{
    return Set_.contains(key);
}

template <class TKey, class THash, class TEqual>
void TExpiringSet<TKey, THash, TEqual>::Clear()
{
    Set_.clear();
    ExpirationQueue_ = {};
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

#pragma once

// TRefCountedTracker: the process-wide accounting of live framework objects and tracked
// memory, by type and creation site. Reporters call TRefCountedTrackerFacade
// (library/cpp/zr/memory/ref_tracked.h); readers ask GetSlot/GetBytesAlive for a type.
// Each thread counts into slots of its own (no lock, no locked instruction after its
// first count of a cookie); an ending thread adds its slots into global ones; a reader
// sums global slots and every live thread's slots under the tracker's lock.
// Never destroyed; thread-safe.

#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/memory/ref_tracked.h>
#include <library/cpp/zr/misc/source_location.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <util/generic/hash.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace NZR {

class TRefCountedTracker
{
public:
    struct TKey
    {
        TRefCountedTypeKey TypeKey;
        TSourceLocation Location;

        // By type key as an address, then by location.
        bool operator<(const TKey& other) const noexcept;
        bool operator==(const TKey& other) const noexcept;
    };

    // Counters of one cookie on one thread: written only by that thread (plain load and
    // store), read by others under the tracker lock.
    class TLocalSlot
    {
    public:
        TLocalSlot() = default;
        // Used only by the owning thread while it grows its vector under the lock.
        TLocalSlot(TLocalSlot&& other) noexcept;

        void AddInstancesAllocated(uint64_t delta) noexcept { Add(InstancesAllocated_, delta); }
        void AddInstancesFreed(uint64_t delta) noexcept { Add(InstancesFreed_, delta); }
        void AddTagInstancesAllocated(uint64_t delta) noexcept { Add(TagInstancesAllocated_, delta); }
        void AddTagInstancesFreed(uint64_t delta) noexcept { Add(TagInstancesFreed_, delta); }
        void AddSpaceAllocated(uint64_t delta) noexcept { Add(SpaceAllocated_, delta); }
        void AddSpaceFreed(uint64_t delta) noexcept { Add(SpaceFreed_, delta); }

    private:
        friend class TRefCountedTracker;

        std::atomic<uint64_t> InstancesAllocated_ = 0;
        std::atomic<uint64_t> InstancesFreed_ = 0;
        std::atomic<uint64_t> TagInstancesAllocated_ = 0;
        std::atomic<uint64_t> TagInstancesFreed_ = 0;
        std::atomic<uint64_t> SpaceAllocated_ = 0;
        std::atomic<uint64_t> SpaceFreed_ = 0;

        static void Add(std::atomic<uint64_t>& counter, uint64_t delta) noexcept
        {
            counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        }
    };

    // Counters of threads that have ended; read and written under the tracker lock.
    class TGlobalSlot
    {
    public:
        TGlobalSlot() = default;
        TGlobalSlot(TGlobalSlot&& other) noexcept;

        void Add(const TLocalSlot& slot) noexcept;

    private:
        friend class TRefCountedTracker;

        std::atomic<uint64_t> InstancesAllocated_ = 0;
        std::atomic<uint64_t> InstancesFreed_ = 0;
        std::atomic<uint64_t> TagInstancesAllocated_ = 0;
        std::atomic<uint64_t> TagInstancesFreed_ = 0;
        std::atomic<uint64_t> SpaceAllocated_ = 0;
        std::atomic<uint64_t> SpaceFreed_ = 0;
    };

    // The totals of one type key.
    class TNamedSlot
    {
    public:
        TNamedSlot(const TKey& key, size_t instanceSize);

        const TKey& GetKey() const noexcept { return Key_; }
        size_t GetInstanceSize() const noexcept { return InstanceSize_; }

        uint64_t GetInstancesAllocated() const noexcept { return InstancesAllocated_; }
        uint64_t GetInstancesFreed() const noexcept { return InstancesFreed_; }
        uint64_t GetTagInstancesAllocated() const noexcept { return TagInstancesAllocated_; }
        uint64_t GetTagInstancesFreed() const noexcept { return TagInstancesFreed_; }
        uint64_t GetSpaceAllocated() const noexcept { return SpaceAllocated_; }
        uint64_t GetSpaceFreed() const noexcept { return SpaceFreed_; }

        // Live instances times the instance size plus live tracked bytes; differences
        // are clamped at zero.
        uint64_t GetBytesAlive() const noexcept;

        static uint64_t ClampNonnegative(uint64_t a, uint64_t b) noexcept;

        TNamedSlot& operator+=(const TLocalSlot& slot) noexcept;
        TNamedSlot& operator+=(const TGlobalSlot& slot) noexcept;

    private:
        TKey Key_;
        size_t InstanceSize_ = 0;

        uint64_t InstancesAllocated_ = 0;
        uint64_t InstancesFreed_ = 0;
        uint64_t TagInstancesAllocated_ = 0;
        uint64_t TagInstancesFreed_ = 0;
        uint64_t SpaceAllocated_ = 0;
        uint64_t SpaceFreed_ = 0;
    };

    static TRefCountedTracker* Get();

    // The same (type key, location) always gives the same cookie; the first size given
    // for a type key is kept.
    TRefCountedTypeCookie GetCookie(
        TRefCountedTypeKey typeKey,
        size_t instanceSize,
        const TSourceLocation& location);

    // Totals of every cookie of the type key over all threads.
    TNamedSlot GetSlot(TRefCountedTypeKey typeKey);
    uint64_t GetBytesAlive(TRefCountedTypeKey typeKey);

    void AllocateInstanceSlow(TRefCountedTypeCookie cookie);
    void FreeInstanceSlow(TRefCountedTypeCookie cookie);
    void AllocateTagInstanceSlow(TRefCountedTypeCookie cookie);
    void FreeTagInstanceSlow(TRefCountedTypeCookie cookie);
    void AllocateSpaceSlow(TRefCountedTypeCookie cookie, size_t size);
    void FreeSpaceSlow(TRefCountedTypeCookie cookie, size_t size);

private:
    DECLARE_LEAKY_SINGLETON_FRIEND()

    using TLocalSlots = std::vector<TLocalSlot>;
    using TGlobalSlots = std::vector<TGlobalSlot>;

    class TReclaimer;

    NThreading::TForkAwareSpinLock SpinLock_;
    std::map<TKey, TRefCountedTypeCookie> CookieByKey_;
    std::map<TRefCountedTypeKey, size_t> InstanceSizeByTypeKey_;
    std::vector<TKey> KeyByCookie_;
    TGlobalSlots GlobalSlots_;
    THashSet<TLocalSlots*, std::hash<TLocalSlots*>, std::equal_to<TLocalSlots*>> AllLocalSlots_;

    TRefCountedTracker() = default;

    // The caller holds the lock.
    size_t GetObjectSize(TRefCountedTypeKey typeKey) const;

    TLocalSlot* GetLocalSlot(TRefCountedTypeCookie cookie);
    // The caller holds the lock.
    TGlobalSlot* GetGlobalSlot(TRefCountedTypeCookie cookie);

    template <class TLocalAdd, class TGlobalCounter>
    void CountSlow(TRefCountedTypeCookie cookie, uint64_t delta, TLocalAdd localAdd, TGlobalCounter globalCounter);

    friend class TRefCountedTrackerFacade;
};

} // namespace NZR

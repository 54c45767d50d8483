/*
 * Counts allocations and frees per cookie, a dense index given to each pair of type key and
 * location. The facade first tries the calling thread's slot through a cached pointer and length;
 * a cookie past that length goes to the tracker, which grows the thread's vector under the spin
 * lock and refreshes the cache. When a thread exits, TReclaimer merges its vector into the global
 * slots, and anything the thread counts later goes straight to those. GetSlot walks the cookies of
 * a type key and sums both kinds of slot.
 */
#include "ref_counted_tracker.h"

#include <library/cpp/zr/misc/assert.h>
#include <library/cpp/zralloc/api/zralloc.h>

#include <util/system/guard.h>

#include <algorithm>

namespace NZR {

namespace {

// The calling thread's slots: the vector, and a cached start and length for the fast
// path. The length is -1 once the slots were merged at the thread's exit.
thread_local std::vector<TRefCountedTracker::TLocalSlot>* LocalSlots_;
// Has to be refreshed after every resize of the vector, since growth can move the elements.
thread_local TRefCountedTracker::TLocalSlot* LocalSlotsBegin_;
// Zero on a new thread, so its first count takes the slow path. Both 0 and -1 fail the test cookie
// < LocalSlotsSize_ for any valid cookie, so one comparison covers the unstarted and the merged
// state.
thread_local int LocalSlotsSize_;

// Atomics cannot be copied or moved, so the value goes over by a load and a separate store. Nobody
// may write either counter in between.
void Transfer(std::atomic<uint64_t>& to, const std::atomic<uint64_t>& from) noexcept
{
    to.store(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

bool TRefCountedTracker::TKey::operator<(const TKey& other) const noexcept
{
    // Comparing the type key first keeps all locations of a type adjacent in the map, which the
    // range scan in GetSlot needs. std::less gives a total order even for unrelated pointers,
    // where the built-in < does not promise one.
    if (TypeKey != other.TypeKey) {
        return std::less<TRefCountedTypeKey>()(TypeKey, other.TypeKey);
    }
    return Location < other.Location;
}

bool TRefCountedTracker::TKey::operator==(const TKey& other) const noexcept
{
    return TypeKey == other.TypeKey && Location == other.Location;
}

// std::vector needs this to grow, because the atomic members rule out a generated move. The source
// keeps its values, so it must be discarded and not summed as well.
TRefCountedTracker::TLocalSlot::TLocalSlot(TLocalSlot&& other) noexcept
{
    Transfer(InstancesAllocated_, other.InstancesAllocated_);
    Transfer(InstancesFreed_, other.InstancesFreed_);
    Transfer(TagInstancesAllocated_, other.TagInstancesAllocated_);
    Transfer(TagInstancesFreed_, other.TagInstancesFreed_);
    Transfer(SpaceAllocated_, other.SpaceAllocated_);
    Transfer(SpaceFreed_, other.SpaceFreed_);
}

// Lets GlobalSlots_ grow; the callers resize it with the lock held, so no counter changes during
// the move.
TRefCountedTracker::TGlobalSlot::TGlobalSlot(TGlobalSlot&& other) noexcept
{
    Transfer(InstancesAllocated_, other.InstancesAllocated_);
    Transfer(InstancesFreed_, other.InstancesFreed_);
    Transfer(TagInstancesAllocated_, other.TagInstancesAllocated_);
    Transfer(TagInstancesFreed_, other.TagInstancesFreed_);
    Transfer(SpaceAllocated_, other.SpaceAllocated_);
    Transfer(SpaceFreed_, other.SpaceFreed_);
}

// Called on the exiting thread, which is the only writer of the local slot, so relaxed loads see
// its final values.
void TRefCountedTracker::TGlobalSlot::Add(const TLocalSlot& slot) noexcept
{
    InstancesAllocated_ += slot.InstancesAllocated_.load(std::memory_order_relaxed);
    InstancesFreed_ += slot.InstancesFreed_.load(std::memory_order_relaxed);
    TagInstancesAllocated_ += slot.TagInstancesAllocated_.load(std::memory_order_relaxed);
    TagInstancesFreed_ += slot.TagInstancesFreed_.load(std::memory_order_relaxed);
    SpaceAllocated_ += slot.SpaceAllocated_.load(std::memory_order_relaxed);
    SpaceFreed_ += slot.SpaceFreed_.load(std::memory_order_relaxed);
}

TRefCountedTracker::TNamedSlot::TNamedSlot(const TKey& key, size_t instanceSize)
    : Key_(key)
    , InstanceSize_(instanceSize)
{ }

// Frees can appear to exceed allocations while threads are running: a reader may pass one thread's
// slot before an allocation and another's after the matching free. For 3 and 5 the result is 0
// instead of a wrapped, huge number.
uint64_t TRefCountedTracker::TNamedSlot::ClampNonnegative(uint64_t a, uint64_t b) noexcept
{
    return a >= b ? a - b : 0;
}

// With size 48, 12 instances allocated and 2 freed, 100 bytes of space allocated and 40 freed, the
// result is 10 * 48 + 60 = 540. Tag instances do not enter the sum.
uint64_t TRefCountedTracker::TNamedSlot::GetBytesAlive() const noexcept
{
    return ClampNonnegative(InstancesAllocated_, InstancesFreed_) * InstanceSize_ +
        ClampNonnegative(SpaceAllocated_, SpaceFreed_);
}

// The owning thread may be counting during these loads, so the six values are not a snapshot of
// one moment.
TRefCountedTracker::TNamedSlot& TRefCountedTracker::TNamedSlot::operator+=(const TLocalSlot& slot) noexcept
{
    InstancesAllocated_ += slot.InstancesAllocated_.load(std::memory_order_relaxed);
    InstancesFreed_ += slot.InstancesFreed_.load(std::memory_order_relaxed);
    TagInstancesAllocated_ += slot.TagInstancesAllocated_.load(std::memory_order_relaxed);
    TagInstancesFreed_ += slot.TagInstancesFreed_.load(std::memory_order_relaxed);
    SpaceAllocated_ += slot.SpaceAllocated_.load(std::memory_order_relaxed);
    SpaceFreed_ += slot.SpaceFreed_.load(std::memory_order_relaxed);
    return *this;
}

TRefCountedTracker::TNamedSlot& TRefCountedTracker::TNamedSlot::operator+=(const TGlobalSlot& slot) noexcept
{
    InstancesAllocated_ += slot.InstancesAllocated_.load();
    InstancesFreed_ += slot.InstancesFreed_.load();
    TagInstancesAllocated_ += slot.TagInstancesAllocated_.load();
    TagInstancesFreed_ += slot.TagInstancesFreed_.load();
    SpaceAllocated_ += slot.SpaceAllocated_.load();
    SpaceFreed_ += slot.SpaceFreed_.load();
    return *this;
}

////////////////////////////////////////////////////////////////////////////////

// Adds the thread's slots into the global ones when the thread ends.
class TRefCountedTracker::TReclaimer
{
public:
    ~TReclaimer()
    {
        auto* this_ = TRefCountedTracker::Get();
        // Held for the whole merge, so a reader finds these counts either in the thread's vector
        // or in the global slots, never in both or in neither.
        auto guard = Guard(this_->SpinLock_);

        if (LocalSlots_) {
            // The global vector grows only on demand and may be shorter than this thread's; added
            // slots start at zero.
            if (this_->GlobalSlots_.size() < LocalSlots_->size()) {
                this_->GlobalSlots_.resize(std::max(this_->GlobalSlots_.size(), LocalSlots_->size()));
            }
            for (size_t index = 0; index < LocalSlots_->size(); ++index) {
                this_->GlobalSlots_[index].Add((*LocalSlots_)[index]);
            }
            // The vector must leave the set before it is deleted, otherwise GetSlot would follow a
            // dangling pointer.
            ZR_VERIFY(this_->AllLocalSlots_.erase(LocalSlots_) == 1);
            delete LocalSlots_;
        }

        LocalSlots_ = nullptr;
        LocalSlotsBegin_ = nullptr;
        // Destructors of other thread-local objects may still report counts after this point. The
        // negative length sends them to the global slots, so no new vector is started that nobody
        // would merge.
        LocalSlotsSize_ = -1;
    }
};

TRefCountedTracker* TRefCountedTracker::Get()
{
    return LeakySingleton<TRefCountedTracker>();
}

TRefCountedTypeCookie TRefCountedTracker::GetCookie(
    TRefCountedTypeKey typeKey,
    size_t instanceSize,
    const TSourceLocation& location)
{
    NZRAlloc::TMemoryTagGuard tagGuard(NZRAlloc::NullMemoryTag);
    auto guard = Guard(SpinLock_);

    // emplace leaves an existing entry untouched: a type registered with 48 and later with 64
    // stays at 48.
    InstanceSizeByTypeKey_.emplace(typeKey, instanceSize);

    TKey key{typeKey, location};
    auto it = CookieByKey_.find(key);
    if (it != CookieByKey_.end()) {
        return it->second;
    }

    // The next cookie is the number of keys so far, starting at 0. Both containers must grow
    // together, because cookies also index the slot vectors and gaps would waste slots.
    auto cookie = static_cast<TRefCountedTypeCookie>(KeyByCookie_.size());
    CookieByKey_.emplace(key, cookie);
    KeyByCookie_.push_back(key);
    return cookie;
}

size_t TRefCountedTracker::GetObjectSize(TRefCountedTypeKey typeKey) const
{
    auto it = InstanceSizeByTypeKey_.find(typeKey);
    // An unregistered type has size 0, so GetSlot returns zeros for it instead of failing.
    return it == InstanceSizeByTypeKey_.end() ? 0 : it->second;
}

TRefCountedTracker::TNamedSlot TRefCountedTracker::GetSlot(TRefCountedTypeKey typeKey)
{
    auto guard = Guard(SpinLock_);

    // The default location serves as the lower end of the type's range, so it must not sort after
    // a real location of the same type.
    TKey probe{typeKey, TSourceLocation()};
    TNamedSlot result(probe, GetObjectSize(typeKey));

    for (auto it = CookieByKey_.lower_bound(probe); it != CookieByKey_.end() && it->first.TypeKey == typeKey; ++it) {
        auto cookie = static_cast<size_t>(it->second);
        // A cookie beyond a vector's end has not been counted there and adds nothing; the same
        // holds for the thread vectors below.
        if (cookie < GlobalSlots_.size()) {
            result += GlobalSlots_[cookie];
        }
        // The lock keeps these vectors from being resized or deleted during the walk, but it does
        // not stop their owners from counting.
        for (const auto* localSlots : AllLocalSlots_) {
            if (cookie < localSlots->size()) {
                result += (*localSlots)[cookie];
            }
        }
    }

    return result;
}

uint64_t TRefCountedTracker::GetBytesAlive(TRefCountedTypeKey typeKey)
{
    return GetSlot(typeKey).GetBytesAlive();
}

TRefCountedTracker::TLocalSlot* TRefCountedTracker::GetLocalSlot(TRefCountedTypeCookie cookie)
{
    NZRAlloc::TMemoryTagGuard tagGuard(NZRAlloc::NullMemoryTag);

    // The first pass through this line on a thread registers the destructor that merges its slots
    // at exit. Without it the vector would remain in AllLocalSlots_ after the thread had ended.
    static thread_local TReclaimer Reclaimer;

    // After the merge a thread must not get a new vector; CountSlow checks the length before
    // calling here.
    ZR_VERIFY(LocalSlotsSize_ >= 0);

    // Only the owner resizes its vector, yet it needs the lock because GetSlot on another thread
    // may be walking it.
    auto guard = Guard(SpinLock_);

    if (!LocalSlots_) {
        LocalSlots_ = new TLocalSlots();
        ZR_VERIFY(AllLocalSlots_.insert(LocalSlots_).second);
    }

    // Asking for cookie 5 with 2 slots grows the vector to 6, so cookies 2 to 5 take the fast path
    // from then on.
    if (static_cast<size_t>(cookie) >= LocalSlots_->size()) {
        LocalSlots_->resize(static_cast<size_t>(cookie) + 1);
    }

    LocalSlotsBegin_ = LocalSlots_->data();
    LocalSlotsSize_ = static_cast<int>(LocalSlots_->size());

    return LocalSlotsBegin_ + cookie;
}

TRefCountedTracker::TGlobalSlot* TRefCountedTracker::GetGlobalSlot(TRefCountedTypeCookie cookie)
{
    NZRAlloc::TMemoryTagGuard tagGuard(NZRAlloc::NullMemoryTag);

    // The returned pointer is good only while the lock is held, as another thread may resize the
    // vector afterwards.
    ZR_VERIFY((SpinLock_).IsLocked());

    if (static_cast<size_t>(cookie) >= GlobalSlots_.size()) {
        GlobalSlots_.resize(static_cast<size_t>(cookie) + 1);
    }
    return &GlobalSlots_[cookie];
}

template <class TLocalAdd, class TGlobalCounter>
void TRefCountedTracker::CountSlow(
    TRefCountedTypeCookie cookie,
    uint64_t delta,
    TLocalAdd localAdd,
    TGlobalCounter globalCounter)
{
    // GetLocalSlot takes the lock itself and drops it before the addition, which is fine because
    // only this thread resizes or writes its slots. The other branch must hold the lock through
    // the addition.
    if (LocalSlotsSize_ >= 0) {
        (GetLocalSlot(cookie)->*localAdd)(delta);
    } else {
        // The thread's slots were merged during its exit.
        auto guard = Guard(SpinLock_);
        (GetGlobalSlot(cookie)->*globalCounter) += delta;
    }
}

void TRefCountedTracker::AllocateInstanceSlow(TRefCountedTypeCookie cookie)
{
    // The two member pointers pick the same counter in either kind of slot. On a new thread,
    // cookie 3 creates four slots and leaves slot 3 with one allocated instance.
    CountSlow(cookie, 1, &TLocalSlot::AddInstancesAllocated, &TGlobalSlot::InstancesAllocated_);
}

void TRefCountedTracker::FreeInstanceSlow(TRefCountedTypeCookie cookie)
{
    CountSlow(cookie, 1, &TLocalSlot::AddInstancesFreed, &TGlobalSlot::InstancesFreed_);
}

void TRefCountedTracker::AllocateTagInstanceSlow(TRefCountedTypeCookie cookie)
{
    CountSlow(cookie, 1, &TLocalSlot::AddTagInstancesAllocated, &TGlobalSlot::TagInstancesAllocated_);
}

void TRefCountedTracker::FreeTagInstanceSlow(TRefCountedTypeCookie cookie)
{
    CountSlow(cookie, 1, &TLocalSlot::AddTagInstancesFreed, &TGlobalSlot::TagInstancesFreed_);
}

void TRefCountedTracker::AllocateSpaceSlow(TRefCountedTypeCookie cookie, size_t size)
{
    // Here the delta is a byte count and not 1, so GetBytesAlive adds it without multiplying by
    // the instance size.
    CountSlow(cookie, size, &TLocalSlot::AddSpaceAllocated, &TGlobalSlot::SpaceAllocated_);
}

void TRefCountedTracker::FreeSpaceSlow(TRefCountedTypeCookie cookie, size_t size)
{
    CountSlow(cookie, size, &TLocalSlot::AddSpaceFreed, &TGlobalSlot::SpaceFreed_);
}

////////////////////////////////////////////////////////////////////////////////

TRefCountedTypeCookie TRefCountedTrackerFacade::GetCookie(
    TRefCountedTypeKey typeKey,
    size_t instanceSize,
    const TSourceLocation& location)
{
    return TRefCountedTracker::Get()->GetCookie(typeKey, instanceSize, location);
}

void TRefCountedTrackerFacade::AllocateInstance(TRefCountedTypeCookie cookie)
{
    // A negative cookie would pass the signed comparison below and index in front of the array.
    ZR_ASSERT(cookie >= 0);
    if (cookie < LocalSlotsSize_) [[likely]] {
        LocalSlotsBegin_[cookie].AddInstancesAllocated(1);
        return;
    }
    TRefCountedTracker::Get()->AllocateInstanceSlow(cookie);
}

void TRefCountedTrackerFacade::FreeInstance(TRefCountedTypeCookie cookie)
{
    ZR_ASSERT(cookie >= 0);
    if (cookie < LocalSlotsSize_) [[likely]] {
        // Counted on the thread that frees, which need not be the one that allocated. One thread's
        // freed count may thus exceed its allocated count, and only sums over all threads are
        // meaningful.
        LocalSlotsBegin_[cookie].AddInstancesFreed(1);
        return;
    }
    TRefCountedTracker::Get()->FreeInstanceSlow(cookie);
}

void TRefCountedTrackerFacade::AllocateTagInstance(TRefCountedTypeCookie cookie)
{
    ZR_ASSERT(cookie >= 0);
    if (cookie < LocalSlotsSize_) [[likely]] {
        LocalSlotsBegin_[cookie].AddTagInstancesAllocated(1);
        return;
    }
    TRefCountedTracker::Get()->AllocateTagInstanceSlow(cookie);
}

void TRefCountedTrackerFacade::FreeTagInstance(TRefCountedTypeCookie cookie)
{
    ZR_ASSERT(cookie >= 0);
    if (cookie < LocalSlotsSize_) [[likely]] {
        LocalSlotsBegin_[cookie].AddTagInstancesFreed(1);
        return;
    }
    TRefCountedTracker::Get()->FreeTagInstanceSlow(cookie);
}

void TRefCountedTrackerFacade::AllocateSpace(TRefCountedTypeCookie cookie, size_t size)
{
    ZR_ASSERT(cookie >= 0);
    if (cookie < LocalSlotsSize_) [[likely]] {
        LocalSlotsBegin_[cookie].AddSpaceAllocated(size);
        return;
    }
    TRefCountedTracker::Get()->AllocateSpaceSlow(cookie, size);
}

void TRefCountedTrackerFacade::FreeSpace(TRefCountedTypeCookie cookie, size_t size)
{
    ZR_ASSERT(cookie >= 0);
    if (cookie < LocalSlotsSize_) [[likely]] {
        // The size must match the one given to AllocateSpace, or the live byte total of the type
        // drifts.
        LocalSlotsBegin_[cookie].AddSpaceFreed(size);
        return;
    }
    TRefCountedTracker::Get()->FreeSpaceSlow(cookie, size);
}

} // namespace NZR

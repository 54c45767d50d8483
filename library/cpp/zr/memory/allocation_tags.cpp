/*
 * Keeps a list of tags that does not change after construction, and one process-wide free list
 * that is never destroyed.
 */
#include "allocation_tags.h"

#include <util/system/guard.h>

namespace NZR::NTracing {

TAllocationTags::TAllocationTags(TTags tags)
    : Tags_(std::move(tags))
{ }

TAllocationTagsFreeList* TAllocationTagsFreeList::Get()
{
    return LeakySingleton<TAllocationTagsFreeList>();
}

bool TAllocationTagsFreeList::IsEmpty() const
{
    // Even this read takes the lock, which is why SpinLock_ is mutable.
    auto guard = Guard(SpinLock_);
    return Head_ == nullptr;
}

namespace {

// Created during start-up and published here.
[[maybe_unused]] TAllocationTagsFreeList* const AllocationTagsFreeList = TAllocationTagsFreeList::Get();

} // namespace

} // namespace NZR::NTracing

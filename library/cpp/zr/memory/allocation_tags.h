#pragma once

// Allocation tags: ref-counted lists of (key, value) tags that memory allocations may be
// attributed to, and the process-wide free list of retired tag lists. On this platform
// no allocation is attributed, so the free list only exists. Thread-safe.

#include "leaky_singleton.h"
#include "new.h"

#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/string.h>

#include <utility>
#include <vector>

namespace NZR::NTracing {

DECLARE_REFCOUNTED_CLASS(TAllocationTags)

class TAllocationTags
    : public TRefCounted
{
public:
    using TKey = TString;
    using TValue = TString;
    using TTags = std::vector<std::pair<TKey, TValue>>;

    TAllocationTags() = default;
    explicit TAllocationTags(TTags tags);

    const TTags& GetTags() const noexcept
    {
        return Tags_;
    }

private:
    const TTags Tags_;
};

DEFINE_REFCOUNTED_TYPE(TAllocationTags)

class TAllocationTagsFreeList
{
public:
    static TAllocationTagsFreeList* Get();

    bool IsEmpty() const;

private:
    DECLARE_LEAKY_SINGLETON_FRIEND()

    TAllocationTagsFreeList() = default;

    mutable NThreading::TSpinLock SpinLock_;
    TAllocationTags* Head_ = nullptr;
};

} // namespace NZR::NTracing

/*
 * Implements a tree of counters whose groups are looked up, filled and walked concurrently. Each
 * group guards its own map with its own lock; a lookup first searches under the shared lock and
 * takes the exclusive one, through LockForUpdate, only when the key is absent. Walks go through
 * ReadSnapshot, which drops expired children and copies references, so consumers run without the
 * lock. Expiry rests on reference counts: a child handed out by a lookup has a count above one
 * until its holders let go.
 */
#include "counters.h"

#include <util/system/kassert.h>

#include <algorithm>

namespace NMonitoring {
namespace {
// A counter asked for under a group's key, or the reverse, is a programming error.
template <class T, class F>
T VerifyDynamicCast(F* from)
{
    if (!from) {
        return nullptr;
    }
    T ret = dynamic_cast<T>(from);
    K_VERIFY(ret, " verify cast failed");
    return ret;
}
}

bool IsVisible(TCountableBase::EVisibility node, TCountableBase::EVisibility reader) noexcept
{
    return node != TCountableBase::EVisibility::Private || reader == TCountableBase::EVisibility::Private;
}

TCounterForPtr::TCounterForPtr(bool derivative, EVisibility visibility) noexcept
    : TDeprecatedCounter(0, derivative)
{
    Visibility_ = visibility;
}

void TCounterForPtr::Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const
{
    if (IsVisible(Visibility(), consumer.ConsumerVisibility())) {
        consumer.OnCounterVisit(labelName, labelValue, *this);
    }
}

TCountableBase::EVisibility TCounterForPtr::Visibility() const
{
    return Visibility_;
}

// There is one bucket more than there are bounds, and the trailing parentheses start each at zero.
// The size comes from the member because the parameter has already been moved from, so Bounds_
// must stay declared before Values_.
THistogramCounter::THistogramCounter(TVector<double> bounds, bool derivative, EVisibility visibility)
    : Bounds_(std::move(bounds))
    , Values_(new std::atomic<uint64_t>[Bounds_.size() + 1]())
    , Derivative_(derivative)
{
    Visibility_ = visibility;
}

void THistogramCounter::Collect(double value, uint64_t count) noexcept
{
    // Finds the first bound not below the value. With bounds 10 and 20, the value 10 goes to
    // bucket 0, 10.5 to bucket 1 and 25 to bucket 2.
    auto bucket = std::lower_bound(Bounds_.begin(), Bounds_.end(), value) - Bounds_.begin();
    Values_[bucket].fetch_add(count);
}

THistogramCounter::TSnapshot THistogramCounter::Snapshot() const
{
    TSnapshot snapshot;
    snapshot.Bounds = Bounds_;
    snapshot.Values.reserve(Bounds_.size() + 1);
    // Buckets are read one at a time, so values collected meanwhile may appear in some buckets and
    // not in others.
    for (size_t index = 0; index <= Bounds_.size(); ++index) {
        snapshot.Values.push_back(Values_[index].load());
    }
    return snapshot;
}

void THistogramCounter::Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const
{
    if (IsVisible(Visibility(), consumer.ConsumerVisibility())) {
        consumer.OnHistogramVisit(labelName, labelValue, *this);
    }
}

TDynamicCounters::TDynamicCounters(EVisibility visibility)
{
    Visibility_ = visibility;
}

// The counter and hook are copied at creation; setting them on the parent later does not reach
// subgroups that already exist.
TDynamicCounters::TDynamicCounters(const TDynamicCounters* parent)
    : UpdateCounter_(parent->UpdateCounter_)
    , UpdateHook_(parent->UpdateHook_)
{
}

TDynamicCounters::~TDynamicCounters() = default;

TDynamicCounters::TCounterPtr TDynamicCounters::GetCounter(const TString& value, bool derivative,
    EVisibility visibility)
{
    return GetNamedCounter("sensor", value, derivative, visibility);
}

TDynamicCounters::TCounterPtr TDynamicCounters::GetNamedCounter(const TString& name, const TString& value,
    bool derivative, EVisibility visibility)
{
    auto child = GetNamedCounterImpl(name, value, /*expiring*/ false, [&] {
        return new TCounterForPtr(derivative, visibility);
    });
    // An expiring counter passes this cast too, as it derives from TCounterForPtr, and it stays
    // expiring.
    return TCounterPtr(VerifyDynamicCast<TCounterForPtr*>(child.Get()));
}

TDynamicCounters::TCounterPtr TDynamicCounters::GetExpiringCounter(const TString& value, bool derivative,
    EVisibility visibility)
{
    return GetExpiringNamedCounter("sensor", value, derivative, visibility);
}

TDynamicCounters::TCounterPtr TDynamicCounters::GetExpiringNamedCounter(const TString& name, const TString& value,
    bool derivative, EVisibility visibility)
{
    auto child = GetNamedCounterImpl(name, value, /*expiring*/ true, [&] {
        return new TExpiringCounter(derivative, visibility);
    });
    return TCounterPtr(VerifyDynamicCast<TExpiringCounter*>(child.Get()));
}

TDynamicCounters::THistogramPtr TDynamicCounters::GetExpiringNamedHistogram(const TString& name,
    const TString& value, TVector<double> bounds, bool derivative, EVisibility visibility)
{
    auto child = GetNamedCounterImpl(name, value, /*expiring*/ true, [&] {
        // Moving the bounds is fine because the lambda runs at most once per call.
        return new TExpiringHistogramCounter(std::move(bounds), derivative, visibility);
    });
    return THistogramPtr(VerifyDynamicCast<TExpiringHistogramCounter*>(child.Get()));
}

template <class TCreate>
TIntrusivePtr<TCountableBase> TDynamicCounters::GetNamedCounterImpl(const TString& name, const TString& value,
    bool expiring, TCreate create)
{
    TChildId key{name, value};
    {
        TReadGuard guard(Lock_);
        auto it = Children_.find(key);
        if (it != Children_.end()) {
            // The reference is taken while the lock is held, so RemoveExpired cannot erase the
            // child in between.
            return it->second;
        }
    }
    auto guard = LockForUpdate("GetNamedCounterImpl", name, value);
    // Another thread may have created the child between the two locks, so the search is repeated.
    // The result is either the key itself or the position for inserting it.
    auto it = Children_.lower_bound(key);
    if (it == Children_.end() || !(it->first == key)) {
        it = Children_.emplace_hint(it, key, TIntrusivePtr<TCountableBase>(create()));
        if (expiring) {
            ++ExpiringChildCount_;
        }
    }
    return it->second;
}

TIntrusivePtr<TDynamicCounters> TDynamicCounters::FindSubgroup(const TString& name, const TString& value) const
{
    TReadGuard guard(Lock_);
    auto it = Children_.find(TChildId{name, value});
    if (it == Children_.end()) {
        return nullptr;
    }
    return TIntrusivePtr<TDynamicCounters>(dynamic_cast<TDynamicCounters*>(it->second.Get()));
}

TIntrusivePtr<TDynamicCounters> TDynamicCounters::GetSubgroup(const TString& name, const TString& value)
{
    // An empty result means the key is absent or holds a counter; the second case reaches the
    // verified cast below, which stops the process.
    if (auto found = FindSubgroup(name, value)) {
        return found;
    }
    TChildId key{name, value};
    auto guard = LockForUpdate("GetSubgroup", name, value);
    auto it = Children_.lower_bound(key);
    if (it != Children_.end() && it->first == key) {
        return TIntrusivePtr<TDynamicCounters>(VerifyDynamicCast<TDynamicCounters*>(it->second.Get()));
    }
    TIntrusivePtr<TDynamicCounters> group(new TDynamicCounters(this));
    Children_.emplace_hint(it, key, TIntrusivePtr<TCountableBase>(group.Get()));
    return group;
}

TWriteGuard TDynamicCounters::LockForUpdate(const char* operation, const TString& name, const TString& value) const
{
    TWriteGuard guard(Lock_);
    if (UpdateCounter_) {
        UpdateCounter_->Inc();
    }
    // The hook runs with this group's lock held, so it must not look anything up in the same
    // group.
    if (UpdateHook_) {
        UpdateHook_(operation, name, value);
    }
    return guard;
}

TDynamicCounters::TCountersSnapshot TDynamicCounters::ReadSnapshot() const
{
    // Has to precede the read guard, since it may take the same lock exclusively.
    RemoveExpired();
    TCountersSnapshot snapshot;
    TReadGuard guard(Lock_);
    snapshot.reserve(Children_.size());
    for (const auto& [key, child] : Children_) {
        snapshot.emplace_back(key, child);
    }
    return snapshot;
}

void TDynamicCounters::Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const
{
    // Leaving here hides the whole subtree, including children that are visible by themselves.
    if (!IsVisible(Visibility(), consumer.ConsumerVisibility())) {
        return;
    }
    consumer.OnGroupOpen(labelName, labelValue, *this);
    // The snapshot's references keep the children alive during the walk, even if the group drops
    // them meanwhile.
    for (const auto& [key, child] : ReadSnapshot()) {
        child->Accept(key.Name, key.Value, consumer);
    }
    consumer.OnGroupClose(labelName, labelValue, *this);
}

void TDynamicCounters::RemoveExpired() const
{
    // Spares groups without expiring children the exclusive lock on every walk.
    if (ExpiringChildCount_.load() == 0) {
        return;
    }
    // Lookups hand out references only under this lock, so a count of 1 seen below cannot grow
    // before the erase.
    TWriteGuard guard(Lock_);
    int64_t removed = 0;
    for (auto it = Children_.begin(); it != Children_.end();) {
        const auto* child = it->second.Get();
        bool expiring = dynamic_cast<const TExpiringCounter*>(child) || dynamic_cast<const TExpiringHistogramCounter*>(child);
        // The map's own reference is the only one: no caller can reach the child any more.
        if (expiring && child->RefCount() == 1) {
            it = Children_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    ExpiringChildCount_ -= removed;
}
}

#pragma once

// NMonitoring::TDynamicCounters: an in-process tree of named counters updated by many
// threads at once. A group keys its children by (label name, label value); a child is a
// counter or a further group. Children are created on first request and keep their
// identity for the group's life, so a caller may keep a plain reference to a counter
// and update it without any lock.
//
//   auto root = MakeIntrusive<NMonitoring::TDynamicCounters>();
//   NMonitoring::TDeprecatedCounter& sent = *root->GetCounter("Sent", true);
//   ++sent;
//   auto session = root->GetSubgroup("session", "default");
//   auto inflight = root->GetExpiringCounter("Inflight");   // dropped once only the tree holds it
//
// Children of the expiring kinds (TExpiringCounter, TExpiringHistogramCounter) live only
// while someone besides their group holds them: RemoveExpired, which every snapshot and
// walk runs first, erases those that only the group still holds.
//
// Lookups of existing children share a reader-writer lock, creation holds it
// exclusively; counter changes are single atomic operations. Asking for a counter
// under a key that holds a group (or the reverse) stops the process.

#include <util/generic/ptr.h>
#include <util/generic/refcount.h>
#include <util/generic/string.h>
#include <util/generic/vector.h>
#include <util/system/rwlock.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace NMonitoring {
class TCounterForPtr;
class TDynamicCounters;
class ICountableConsumer;

class TCountableBase : public TAtomicRefCount<TCountableBase>
{
public:
    // Only 2 restricts: such a node is shown only to a reader of visibility 2.
    enum class EVisibility : uint8_t
    {
        Unspecified = 0,
        Public = 1,
        Private = 2,
    };

    virtual ~TCountableBase() = default;

    virtual void Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const = 0;
    virtual EVisibility Visibility() const
    {
        return Visibility_;
    }

protected:
    EVisibility Visibility_ = EVisibility::Unspecified;
};

// True unless the node is private and the reader is not.
bool IsVisible(TCountableBase::EVisibility node, TCountableBase::EVisibility reader) noexcept;

class TDeprecatedCounter
{
public:
    explicit TDeprecatedCounter(int64_t value = 0, bool derivative = false) noexcept
        : Value_(value)
        , Derivative_(derivative)
    {
    }

    // Each returns the new value.
    int64_t Inc() noexcept
    {
        return Add(1);
    }
    int64_t Dec() noexcept
    {
        return Sub(1);
    }
    int64_t Add(int64_t n) noexcept
    {
        return Value_.fetch_add(n) + n;
    }
    int64_t Sub(int64_t n) noexcept
    {
        return Value_.fetch_sub(n) - n;
    }
    int64_t operator++() noexcept
    {
        return Inc();
    }
    int64_t operator--() noexcept
    {
        return Dec();
    }
    int64_t operator+=(int64_t n) noexcept
    {
        return Add(n);
    }
    int64_t operator-=(int64_t n) noexcept
    {
        return Sub(n);
    }

    int64_t Val() const noexcept
    {
        return Value_.load();
    }
    // A running total whose rate of change is shown, rather than a level.
    bool ForDerivative() const noexcept
    {
        return Derivative_;
    }

private:
    std::atomic<int64_t> Value_;
    bool Derivative_;
};

class TCounterForPtr : public TDeprecatedCounter
    , public TCountableBase
{
public:
    TCounterForPtr(bool derivative = false, EVisibility visibility = EVisibility::Public) noexcept;

    void Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const override;
    EVisibility Visibility() const override;
};

// A counter that its group drops once nothing else holds it.
class TExpiringCounter : public TCounterForPtr
{
public:
    using TCounterForPtr::TCounterForPtr;
};

// A histogram of values over fixed bucket bounds: bucket i counts the values up to
// Bounds[i] (and above the previous bound); the last bucket, past the bounds, counts the
// rest.
class THistogramCounter : public TCountableBase
{
public:
    struct TSnapshot
    {
        TVector<double> Bounds;
        TVector<uint64_t> Values;
    };

    // The bounds must be increasing.
    explicit THistogramCounter(TVector<double> bounds, bool derivative = true,
        EVisibility visibility = EVisibility::Public);

    void Collect(double value, uint64_t count = 1) noexcept;
    TSnapshot Snapshot() const;
    bool ForDerivative() const noexcept
    {
        return Derivative_;
    }

    void Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const override;

private:
    const TVector<double> Bounds_;
    const std::unique_ptr<std::atomic<uint64_t>[]> Values_;
    const bool Derivative_;
};

// A histogram that its group drops once nothing else holds it.
class TExpiringHistogramCounter : public THistogramCounter
{
public:
    using THistogramCounter::THistogramCounter;
};

class ICountableConsumer
{
public:
    virtual ~ICountableConsumer() = default;

    virtual void OnCounterVisit(const TString& labelName, const TString& labelValue, const TCounterForPtr& counter) = 0;
    virtual void OnHistogramVisit(const TString& /*labelName*/, const TString& /*labelValue*/,
        const THistogramCounter& /*histogram*/)
    {
    }
    virtual void OnGroupOpen(const TString& labelName, const TString& labelValue, const TDynamicCounters& group) = 0;
    virtual void OnGroupClose(const TString& labelName, const TString& labelValue, const TDynamicCounters& group) = 0;
    virtual TCountableBase::EVisibility ConsumerVisibility() const
    {
        return TCountableBase::EVisibility::Unspecified;
    }
};

class TDynamicCounters : public TCountableBase
{
public:
    using TCounterPtr = TIntrusivePtr<TCounterForPtr>;
    using THistogramPtr = TIntrusivePtr<THistogramCounter>;
    using TOnLookupPtr = void (*)(const char* operation, const TString& name, const TString& value);

    struct TChildId
    {
        TString Name;
        TString Value;

        friend bool operator<(const TChildId& a, const TChildId& b) noexcept
        {
            return a.Name < b.Name || (a.Name == b.Name && a.Value < b.Value);
        }
        friend bool operator==(const TChildId& a, const TChildId& b) noexcept
        {
            return a.Name == b.Name && a.Value == b.Value;
        }
    };

    using TCountersSnapshot = TVector<std::pair<TChildId, TIntrusivePtr<TCountableBase>>>;

    explicit TDynamicCounters(EVisibility visibility = EVisibility::Public);
    ~TDynamicCounters() override;

    // The counter filed under ("sensor", value).
    TCounterPtr GetCounter(const TString& value, bool derivative = false,
        EVisibility visibility = EVisibility::Public);
    // A later request for an existing counter returns it unchanged, whatever its flags.
    TCounterPtr GetNamedCounter(const TString& name, const TString& value, bool derivative = false,
        EVisibility visibility = EVisibility::Public);
    // Expiring counterparts: the child is erased by RemoveExpired once only the group
    // holds it, so the caller keeps the returned pointer as long as the value matters.
    // Asking for one under a key that holds a plain counter stops the process.
    TCounterPtr GetExpiringCounter(const TString& value, bool derivative = false,
        EVisibility visibility = EVisibility::Public);
    TCounterPtr GetExpiringNamedCounter(const TString& name, const TString& value, bool derivative = false,
        EVisibility visibility = EVisibility::Public);
    // The histogram filed under (name, value); the bounds of a later request for an
    // existing histogram are ignored.
    THistogramPtr GetExpiringNamedHistogram(const TString& name, const TString& value, TVector<double> bounds,
        bool derivative = true, EVisibility visibility = EVisibility::Public);

    // The group under the key, created (visibility 0, sharing the update counter and
    // hook) when absent.
    TIntrusivePtr<TDynamicCounters> GetSubgroup(const TString& name, const TString& value);
    // Never creates; empty when the key is absent or holds a counter.
    TIntrusivePtr<TDynamicCounters> FindSubgroup(const TString& name, const TString& value) const;

    // All children in key order, taken at one instant.
    TCountersSnapshot ReadSnapshot() const;
    // Walks the group and everything below it; no lock is held while the reader runs.
    void Accept(const TString& labelName, const TString& labelValue, ICountableConsumer& consumer) const override;
    // Erases the expiring children that nothing else holds.
    void RemoveExpired() const;
    // The expiring children the group holds.
    int64_t GetExpiringChildCount() const noexcept
    {
        return ExpiringChildCount_.load();
    }

    // Counted and called, under the exclusive lock, at each lookup that creates.
    void SetUpdateCounter(TCounterPtr counter) noexcept
    {
        UpdateCounter_ = std::move(counter);
    }
    void SetUpdateHook(TOnLookupPtr hook) noexcept
    {
        UpdateHook_ = hook;
    }

private:
    explicit TDynamicCounters(const TDynamicCounters* parent);

    // The child under the key, made by `create` (under the exclusive lock) when absent.
    template <class TCreate>
    TIntrusivePtr<TCountableBase> GetNamedCounterImpl(const TString& name, const TString& value, bool expiring,
        TCreate create);
    TWriteGuard LockForUpdate(const char* operation, const TString& name, const TString& value) const;

    mutable TRWMutex Lock_;
    TCounterPtr UpdateCounter_;
    TOnLookupPtr UpdateHook_ = nullptr;
    mutable std::map<TChildId, TIntrusivePtr<TCountableBase>> Children_;
    mutable std::atomic<int64_t> ExpiringChildCount_ = 0;
};
}

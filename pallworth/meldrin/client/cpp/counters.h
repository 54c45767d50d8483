#pragma once

// The client's traffic counters, in a tree of dynamic counters that the user may read or
// publish. TClientCounters lie in the client's group; TClientSessionCounters in a
// session's group (by default the subgroup session=default of the client's group, shared
// by all sessions of the client). Each counter is filed under ("sensor", its name);
// records over one group share their counters. Derivative counters are running totals,
// the others levels.

#include <library/cpp/monlib/dynamic_counters/counters.h>

#include <util/generic/ptr.h>
#include <util/generic/refcount.h>

namespace NMeldrin {
class TClientSessionCounters;

class TDynamicCountersWrapper : public TAtomicRefCount<TDynamicCountersWrapper>
{
public:
    explicit TDynamicCountersWrapper(TIntrusivePtr<NMonitoring::TDynamicCounters> counters);
    virtual ~TDynamicCountersWrapper();

    const TIntrusivePtr<NMonitoring::TDynamicCounters>& Unwrap() const noexcept
    {
        return Counters;
    }

protected:
    NMonitoring::TDeprecatedCounter& GetCounter(const TString& name, bool derivative);

private:
    TIntrusivePtr<NMonitoring::TDynamicCounters> Counters;
};

class TClientCounters : public TDynamicCountersWrapper
{
public:
    explicit TClientCounters(
        TIntrusivePtr<NMonitoring::TDynamicCounters> counters = MakeIntrusive<NMonitoring::TDynamicCounters>());

    // A new record over the subgroup session=default.
    TIntrusivePtr<TClientSessionCounters> GetDefaultSessionCounters();

    NMonitoring::TDeprecatedCounter& ActiveSessionsCount;
    NMonitoring::TDeprecatedCounter& ClientLogDroppedBytes;
};

class TClientSessionCounters : public TDynamicCountersWrapper
{
public:
    explicit TClientSessionCounters(TIntrusivePtr<NMonitoring::TDynamicCounters> counters);

    NMonitoring::TDeprecatedCounter& ReceivedMessages;
    NMonitoring::TDeprecatedCounter& ReceivedBytes;
    NMonitoring::TDeprecatedCounter& AcknowledgedMessages;
    NMonitoring::TDeprecatedCounter& AcknowledgedBytes;
    NMonitoring::TDeprecatedCounter& InflightMessages;
    NMonitoring::TDeprecatedCounter& InflightBytes;
    NMonitoring::TDeprecatedCounter& GrpcWriteBatchRequests;
    NMonitoring::TDeprecatedCounter& GrpcInflightMessages;
    NMonitoring::TDeprecatedCounter& GrpcInflightBytes;
    NMonitoring::TDeprecatedCounter& GrpcCalls;
    NMonitoring::TDeprecatedCounter& GrpcCallsInitialized;
    NMonitoring::TDeprecatedCounter& DroppedMessages;
    NMonitoring::TDeprecatedCounter& DroppedBytes;
    NMonitoring::TDeprecatedCounter& ErrorsCount;
};
}

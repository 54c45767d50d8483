/*
 * Finds or creates the client's counters in a tree of dynamic counters and binds them to reference
 * members while a record is constructed. The base class holds the group, so it has to be
 * initialized before the members that look themselves up through it. Two records over one group
 * therefore update the same counters, and destroying a record loses no totals while the group
 * lives.
 */
#include "counters.h"

namespace NMeldrin {
TDynamicCountersWrapper::TDynamicCountersWrapper(TIntrusivePtr<NMonitoring::TDynamicCounters> counters)
    : Counters(std::move(counters))
{
}

TDynamicCountersWrapper::~TDynamicCountersWrapper() = default;

NMonitoring::TDeprecatedCounter& TDynamicCountersWrapper::GetCounter(const TString& name, bool derivative)
{
    // The reference outlives the temporary pointer because the group keeps the counter.
    return *Counters->GetCounter(name, derivative, NMonitoring::TCountableBase::EVisibility::Public);
}

TClientCounters::TClientCounters(TIntrusivePtr<NMonitoring::TDynamicCounters> counters)
    : TDynamicCountersWrapper(std::move(counters))
    , ActiveSessionsCount(GetCounter("ActiveSessionsCount", false))
    , ClientLogDroppedBytes(GetCounter("ClientLogDroppedBytes", true))
{
}

TIntrusivePtr<TClientSessionCounters> TClientCounters::GetDefaultSessionCounters()
{
    return MakeIntrusive<TClientSessionCounters>(Unwrap()->GetSubgroup("session", "default"));
}

// True marks a running total, false a level that moves both ways; the table in client_test.cpp has
// to agree with a change here.
TClientSessionCounters::TClientSessionCounters(TIntrusivePtr<NMonitoring::TDynamicCounters> counters)
    : TDynamicCountersWrapper(std::move(counters))
    , ReceivedMessages(GetCounter("ReceivedMessages", true))
    , ReceivedBytes(GetCounter("ReceivedBytes", true))
    , AcknowledgedMessages(GetCounter("AcknowledgedMessages", true))
    , AcknowledgedBytes(GetCounter("AcknowledgedBytes", true))
    , InflightMessages(GetCounter("InflightMessages", false))
    , InflightBytes(GetCounter("InflightBytes", false))
    , GrpcWriteBatchRequests(GetCounter("GrpcWriteBatchRequests", true))
    , GrpcInflightMessages(GetCounter("GrpcInflightMessages", false))
    , GrpcInflightBytes(GetCounter("GrpcInflightBytes", false))
    , GrpcCalls(GetCounter("GrpcCalls", true))
    , GrpcCallsInitialized(GetCounter("GrpcCallsInitialized", true))
    , DroppedMessages(GetCounter("DroppedMessages", true))
    , DroppedBytes(GetCounter("DroppedBytes", true))
    , ErrorsCount(GetCounter("ErrorsCount", true))
{
}
}

#pragma once

// The sensor registry interface behind TProfiler and the sensor objects it hands out.
// No registry is linked into this program (GetGlobalRegistry() is null); a registry
// implementation may be supplied through TProfiler's constructor. Implementations must be
// thread-safe.

#include "sensor_options.h"
#include "tag.h"

#include <library/cpp/zr/memory/new.h>

#include <util/datetime/base.h>
#include <util/generic/string.h>

#include <cstdint>
#include <functional>

namespace NZR::NProfiling {

DECLARE_REFCOUNTED_STRUCT(ICounterImpl)
DECLARE_REFCOUNTED_STRUCT(ITimeCounterImpl)
DECLARE_REFCOUNTED_STRUCT(IGaugeImpl)
DECLARE_REFCOUNTED_STRUCT(ISensorProducer)
DECLARE_REFCOUNTED_STRUCT(IRegistryImpl)

struct ICounterImpl
    : public virtual TRefCounted
{
    virtual void Increment(int64_t delta) = 0;
};

DEFINE_REFCOUNTED_TYPE(ICounterImpl)

struct ITimeCounterImpl
    : public virtual TRefCounted
{
    virtual void Add(TDuration delta) = 0;
};

DEFINE_REFCOUNTED_TYPE(ITimeCounterImpl)

struct IGaugeImpl
    : public virtual TRefCounted
{
    virtual void Update(double value) = 0;
};

DEFINE_REFCOUNTED_TYPE(IGaugeImpl)

template <class T>
struct ISummaryImplBase
    : public virtual TRefCounted
{
    virtual void Record(T value) = 0;
};

using ISummaryImpl = ISummaryImplBase<double>;
using ISummaryImplPtr = TIntrusivePtr<ISummaryImpl>;
using ITimerImpl = ISummaryImplBase<TDuration>;
using ITimerImplPtr = TIntrusivePtr<ITimerImpl>;

struct IRegistryImpl
    : public virtual TRefCounted
{
    virtual ICounterImplPtr RegisterCounter(const TString& name, const TTagSet& tags, TSensorOptions options) = 0;
    virtual ITimeCounterImplPtr RegisterTimeCounter(const TString& name, const TTagSet& tags, TSensorOptions options) = 0;
    virtual IGaugeImplPtr RegisterGauge(const TString& name, const TTagSet& tags, TSensorOptions options) = 0;
    virtual ISummaryImplPtr RegisterSummary(const TString& name, const TTagSet& tags, TSensorOptions options) = 0;
    virtual ITimerImplPtr RegisterTimer(const TString& name, const TTagSet& tags, TSensorOptions options) = 0;

    // The gauge reads `reader` and keeps `owner` alive for as long as it exists.
    virtual void RegisterFuncGauge(
        const TString& name,
        const TTagSet& tags,
        TSensorOptions options,
        TIntrusivePtr<TRefCounted> owner,
        std::function<double()> reader) = 0;

    virtual void RegisterProducer(
        const TString& prefix,
        const TTagSet& tags,
        TSensorOptions options,
        ISensorProducerPtr producer) = 0;
};

DEFINE_REFCOUNTED_TYPE(IRegistryImpl)

// The process-wide registry: none in this program.
IRegistryImplPtr GetGlobalRegistry();

} // namespace NZR::NProfiling

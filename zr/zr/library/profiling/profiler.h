#pragma once

// TProfiler: names a family of sensors (namespace + prefix, tags, options) and hands out
// sensor handles registered in a sensor registry. Without a registry (the case in this
// program, see GetGlobalRegistry) every handle is empty and every update a no-op. A
// default-constructed profiler is disabled; With... on it returns a disabled profiler.
// A value type; thread safety of registration is the registry's.
//
//   TProfiler profiler("/action_queue", "zr");
//   auto counter = profiler.WithTag("queue", name).Counter("/enqueued");
//   counter.Increment();

#include "impl.h"
#include "producer.h"
#include "sensor.h"
#include "sensor_options.h"
#include "tag.h"

#include <util/generic/string.h>

#include <functional>

namespace NZR::NProfiling {

class TProfiler
{
public:
    TProfiler() = default;

    // Enabled; a null registry is replaced by GetGlobalRegistry().
    TProfiler(
        const TString& prefix,
        const TString& nameSpace = "zr",
        const TTagSet& tags = {},
        IRegistryImplPtr registry = nullptr,
        TSensorOptions options = {});

    bool IsEnabled() const noexcept
    {
        return Enabled_;
    }

    const TString& GetPrefix() const noexcept
    {
        return Prefix_;
    }

    const TString& GetNamespace() const noexcept
    {
        return Namespace_;
    }

    const TTagSet& GetTags() const noexcept
    {
        return Tags_;
    }

    const TSensorOptions& GetOptions() const noexcept
    {
        return Options_;
    }

    TProfiler WithTag(const TString& key, const TString& value, int parent = 0) const;
    TProfiler WithTags(const TTagSet& tags) const;
    TProfiler WithSparse() const;
    TProfiler WithHot(bool value = true) const;
    TProfiler WithDefaultDisabled() const;
    TProfiler WithProducerRemoveSupport() const;

    TCounter Counter(const TString& name) const;
    TTimeCounter TimeCounter(const TString& name) const;
    TGauge Gauge(const TString& name) const;
    TSummary Summary(const TString& name) const;
    TEventTimer Timer(const TString& name) const;

    void AddFuncGauge(const TString& name, TIntrusivePtr<TRefCounted> owner, std::function<double()> reader) const;
    void AddProducer(const TString& prefix, ISensorProducerPtr producer) const;

private:
    bool Enabled_ = false;
    TString Prefix_;
    TString Namespace_;
    TTagSet Tags_;
    TSensorOptions Options_;
    IRegistryImplPtr Impl_;

    TString GetFullName(const TString& name) const;
};

} // namespace NZR::NProfiling

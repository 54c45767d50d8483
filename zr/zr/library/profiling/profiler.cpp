/*
 * Builds sensor names and settings by value and passes them to a registry. Each With... call
 * changes a copy, so a profiler can be shared as a base for several variants. Registration uses
 * the tags and options held at that moment, and later variants do not affect sensors already
 * registered.
 */
#include "profiler.h"

namespace NZR::NProfiling {

TProfiler::TProfiler(
    const TString& prefix,
    const TString& nameSpace,
    const TTagSet& tags,
    IRegistryImplPtr registry,
    TSensorOptions options)
    : Enabled_(true)
    , Prefix_(prefix)
    , Namespace_(nameSpace)
    , Tags_(tags)
    , Options_(std::move(options))
    , Impl_(registry ? std::move(registry) : GetGlobalRegistry())
{ }

TProfiler TProfiler::WithTag(const TString& key, const TString& value, int parent) const
{
    if (!Enabled_) {
        return {};
    }
    auto copy = *this;
    // The parent is relative to the new tag's position: with one tag present, -1 selects index 0,
    // while 0 means no parent.
    copy.Tags_.AddTag(TTag(key, value), parent);
    return copy;
}

TProfiler TProfiler::WithTags(const TTagSet& tags) const
{
    if (!Enabled_) {
        return {};
    }
    auto copy = *this;
    copy.Tags_.Append(tags);
    return copy;
}

TProfiler TProfiler::WithSparse() const
{
    if (!Enabled_) {
        return {};
    }
    auto copy = *this;
    copy.Options_.Sparse = true;
    return copy;
}

TProfiler TProfiler::WithHot(bool value) const
{
    if (!Enabled_) {
        return {};
    }
    auto copy = *this;
    copy.Options_.Hot = value;
    return copy;
}

TProfiler TProfiler::WithDefaultDisabled() const
{
    if (!Enabled_) {
        return {};
    }
    auto copy = *this;
    copy.Options_.DisableDefault = true;
    return copy;
}

TProfiler TProfiler::WithProducerRemoveSupport() const
{
    if (!Enabled_) {
        return {};
    }
    auto copy = *this;
    copy.Options_.ProducerRemoveSupport = true;
    return copy;
}

TString TProfiler::GetFullName(const TString& name) const
{
    // Plain concatenation without separators: "zr", "/logging" and "/written" give
    // "zr/logging/written", so the prefix and name must bring their own slashes.
    return Namespace_ + Prefix_ + name;
}

TCounter TProfiler::Counter(const TString& name) const
{
    // The registry is tested rather than Enabled_. A default-constructed profiler has no registry,
    // so this covers the disabled case too, as in the methods below.
    if (!Impl_) {
        return {};
    }
    return TCounter(Impl_->RegisterCounter(GetFullName(name), Tags_, Options_));
}

TTimeCounter TProfiler::TimeCounter(const TString& name) const
{
    if (!Impl_) {
        return {};
    }
    return TTimeCounter(Impl_->RegisterTimeCounter(GetFullName(name), Tags_, Options_));
}

TGauge TProfiler::Gauge(const TString& name) const
{
    if (!Impl_) {
        return {};
    }
    return TGauge(Impl_->RegisterGauge(GetFullName(name), Tags_, Options_));
}

TSummary TProfiler::Summary(const TString& name) const
{
    if (!Impl_) {
        return {};
    }
    return TSummary(Impl_->RegisterSummary(GetFullName(name), Tags_, Options_));
}

TEventTimer TProfiler::Timer(const TString& name) const
{
    if (!Impl_) {
        return {};
    }
    return TEventTimer(Impl_->RegisterTimer(GetFullName(name), Tags_, Options_));
}

void TProfiler::AddFuncGauge(const TString& name, TIntrusivePtr<TRefCounted> owner, std::function<double()> reader) const
{
    if (!Impl_) {
        // The owner and reader are dropped on return, so without a registry the reader is never
        // called.
        return;
    }
    Impl_->RegisterFuncGauge(GetFullName(name), Tags_, Options_, std::move(owner), std::move(reader));
}

void TProfiler::AddProducer(const TString& prefix, ISensorProducerPtr producer) const
{
    if (!Impl_) {
        return;
    }
    // The producer's prefix is extended like a sensor name, with the namespace and the profiler's
    // own prefix in front.
    Impl_->RegisterProducer(GetFullName(prefix), Tags_, Options_, std::move(producer));
}

} // namespace NZR::NProfiling

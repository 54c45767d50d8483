/*
 * Each constructor takes over the implementation pointer it is given, and the matching update
 * method passes its argument on unchanged when that pointer is set.
 */
#include "sensor.h"

namespace NZR::NProfiling {

// Returns null on every call, so a caller must test the result before using it.
IRegistryImplPtr GetGlobalRegistry()
{
    return nullptr;
}

TCounter::TCounter(ICounterImplPtr impl) noexcept
    : Counter_(std::move(impl))
{ }

// Const because only the object pointed to changes, not the handle.
void TCounter::Increment(int64_t delta) const
{
    if (Counter_) {
        Counter_->Increment(delta);
    }
}

TTimeCounter::TTimeCounter(ITimeCounterImplPtr impl) noexcept
    : Counter_(std::move(impl))
{ }

void TTimeCounter::Add(TDuration delta) const
{
    if (Counter_) {
        Counter_->Add(delta);
    }
}

TGauge::TGauge(IGaugeImplPtr impl) noexcept
    : Gauge_(std::move(impl))
{ }

void TGauge::Update(double value) const
{
    if (Gauge_) {
        Gauge_->Update(value);
    }
}

TSummary::TSummary(ISummaryImplPtr impl) noexcept
    : Summary_(std::move(impl))
{ }

void TSummary::Record(double value) const
{
    if (Summary_) {
        Summary_->Record(value);
    }
}

TEventTimer::TEventTimer(ITimerImplPtr impl) noexcept
    : Timer_(std::move(impl))
{ }

void TEventTimer::Record(TDuration value) const
{
    if (Timer_) {
        Timer_->Record(value);
    }
}

} // namespace NZR::NProfiling

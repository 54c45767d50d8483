#pragma once

// Sensor handles: TCounter, TTimeCounter, TGauge, TSummary and TEventTimer forward their
// updates to the registry's sensor object; a default (empty) handle ignores them, at the
// cost of one null check. Handles are movable and may be used from any thread.

#include "impl.h"

namespace NZR::NProfiling {

class TCounter
{
public:
    TCounter() = default;
    explicit TCounter(ICounterImplPtr impl) noexcept;

    void Increment(int64_t delta = 1) const;

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Counter_);
    }

private:
    ICounterImplPtr Counter_;
};

class TTimeCounter
{
public:
    TTimeCounter() = default;
    explicit TTimeCounter(ITimeCounterImplPtr impl) noexcept;

    void Add(TDuration delta) const;

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Counter_);
    }

private:
    ITimeCounterImplPtr Counter_;
};

class TGauge
{
public:
    TGauge() = default;
    explicit TGauge(IGaugeImplPtr impl) noexcept;

    void Update(double value) const;

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Gauge_);
    }

private:
    IGaugeImplPtr Gauge_;
};

class TSummary
{
public:
    TSummary() = default;
    explicit TSummary(ISummaryImplPtr impl) noexcept;

    void Record(double value) const;

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Summary_);
    }

private:
    ISummaryImplPtr Summary_;
};

class TEventTimer
{
public:
    TEventTimer() = default;
    explicit TEventTimer(ITimerImplPtr impl) noexcept;

    void Record(TDuration value) const;

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Timer_);
    }

private:
    ITimerImplPtr Timer_;
};

} // namespace NZR::NProfiling

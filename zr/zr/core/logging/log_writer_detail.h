#pragma once

// TStreamLogWriterBase: the common part of writers that write bytes to an output stream.
// It owns the writer's formatter and name, applies a byte-rate limit to the whole writer
// and one to each category, reports the events those limits dropped once per interval,
// counts the bytes of the current output segment, and applies one exception policy: a
// standard exception from formatting or output goes to OnException, which by default
// prints "*** Unhandled exception in log writer: ..." on standard error and ends the
// process with status 100. A subclass says where the bytes go (GetOutputStream) and may
// replace OnException and Reload.
//
// Limits are tested before an event is written and charged after it, so an interval may
// exceed its limit by the last event admitted. An interval starts at construction, at
// SetRateLimit and at the first Write that finds a full second gone.
//
// One thread drives a writer (the log manager's logging thread); no locks.

#include "formatter.h"
#include "log_writer.h"

#include <zr/zr/library/profiling/profiler.h>

#include <util/datetime/base.h>

#include <exception>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

constexpr TDuration RateLimitUpdatePeriod = TDuration::Seconds(1);

class TRateLimitCounter
{
public:
    TRateLimitCounter(
        std::optional<int64_t> rateLimit,
        NProfiling::TCounter bytesCounter,
        NProfiling::TCounter skippedEventsCounter);

    // A new interval begins; the skipped count is kept.
    void SetRateLimit(std::optional<int64_t> rateLimit);
    // When a full period has gone since the interval began, begins a new one.
    bool IsIntervalPassed();
    // The limit is set and reached: counts one skipped event.
    bool IsLimitReached();
    void UpdateCounter(int64_t bytes);
    int64_t GetAndResetLastSkippedEventsCount();

private:
    std::optional<int64_t> RateLimit_;
    NProfiling::TCounter BytesCounter_;
    NProfiling::TCounter SkippedEventsCounter_;
    int64_t BytesWritten_ = 0;
    int64_t SkippedEvents_ = 0;
    TInstant LastUpdate_;
};

////////////////////////////////////////////////////////////////////////////////

class TStreamLogWriterBase
    : public virtual ILogWriter
{
public:
    TStreamLogWriterBase(std::unique_ptr<ILogFormatter> formatter, TString name);
    ~TStreamLogWriterBase() override;

    void Write(const TLogEvent& event) override;
    void Flush() override;
    void Reload() override;
    void SetRateLimit(std::optional<int64_t> limit) override;
    void SetCategoryRateLimits(const THashMap<TString, int64_t>& categoryRateLimits) override;

protected:
    const std::unique_ptr<ILogFormatter> Formatter_;
    const TString Name_;

    // Where to write now; null: Write and Flush do nothing.
    virtual IOutputStream* GetOutputStream() const noexcept = 0;
    virtual void OnException(const std::exception& ex);

    void ResetCurrentSegment(int64_t size);

private:
    const NProfiling::TProfiler Profiler_;
    TRateLimitCounter RateLimit_;
    THashMap<TString, TRateLimitCounter> CategoryToRateLimit_;
    int64_t CurrentSegmentSize_ = 0;
    NProfiling::TGauge CurrentSegmentSizeGauge_;

    TRateLimitCounter* GetCategoryRateLimitCounter(TStringBuf category);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

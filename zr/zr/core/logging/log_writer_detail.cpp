/*
 * Implements the rate limiting and the failure policy shared by stream writers. Write starts new
 * intervals where they are due and reports what the last ones dropped, then tests the writer's
 * limit and the category's, and only then formats the event and charges its bytes to both.
 * Category counters are made on first use and live in a map until the category limits are
 * replaced. Standard exceptions from formatting, output or flushing end up in OnException.
 */
#include "log_writer_detail.h"
#include "private.h"

#include <library/cpp/zr/misc/raw_formatter.h>

#include <unistd.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

TRateLimitCounter::TRateLimitCounter(
    std::optional<int64_t> rateLimit,
    NProfiling::TCounter bytesCounter,
    NProfiling::TCounter skippedEventsCounter)
    : RateLimit_(rateLimit)
    , BytesCounter_(std::move(bytesCounter))
    , SkippedEventsCounter_(std::move(skippedEventsCounter))
    , LastUpdate_(TInstant::Now())
{ }

void TRateLimitCounter::SetRateLimit(std::optional<int64_t> rateLimit)
{
    RateLimit_ = rateLimit;
    LastUpdate_ = TInstant::Now();
    BytesWritten_ = 0;
}

bool TRateLimitCounter::IsIntervalPassed()
{
    auto now = TInstant::Now();
    if (now - LastUpdate_ >= RateLimitUpdatePeriod) {
        LastUpdate_ = now;
        BytesWritten_ = 0;
        return true;
    }
    return false;
}

bool TRateLimitCounter::IsLimitReached()
{
    // With a limit of 100 and events of 60 bytes, the first two pass (0 and 60 are below 100) and
    // bring the total to 120, so the third is skipped. A limit of 0 skips every event.
    if (!RateLimit_ || BytesWritten_ < *RateLimit_) {
        return false;
    }
    ++SkippedEvents_;
    SkippedEventsCounter_.Increment();
    return true;
}

void TRateLimitCounter::UpdateCounter(int64_t bytes)
{
    BytesWritten_ += bytes;
    BytesCounter_.Increment(bytes);
}

int64_t TRateLimitCounter::GetAndResetLastSkippedEventsCount()
{
    auto count = SkippedEvents_;
    SkippedEvents_ = 0;
    return count;
}

////////////////////////////////////////////////////////////////////////////////

TStreamLogWriterBase::TStreamLogWriterBase(std::unique_ptr<ILogFormatter> formatter, TString name)
    : Formatter_(std::move(formatter))
    , Name_(std::move(name))
    , Profiler_(NProfiling::TProfiler("/logging").WithSparse().WithTag("writer", Name_))
    , RateLimit_(
          std::nullopt,
          NProfiling::TCounter(),
          Profiler_.Counter("/events_skipped_by_global_limit"))
    , CurrentSegmentSizeGauge_(Profiler_.Gauge("/current_segment_size"))
{ }

TStreamLogWriterBase::~TStreamLogWriterBase() = default;

void TStreamLogWriterBase::Write(const TLogEvent& event)
{
    auto* stream = GetOutputStream();
    // Without a stream the event is dropped before any accounting, so it does not count as
    // skipped.
    if (!stream) {
        return;
    }

    TStringBuf category = event.Category ? TStringBuf(event.Category->Name) : TStringBuf();
    try {
        auto* categoryRateLimit = GetCategoryRateLimitCounter(category);

        // Intervals are renewed before the limits are tested, or a writer at its limit would stay
        // blocked. The report of dropped events thus waits for the first Write after the interval
        // has passed, and its bytes are not charged to the limits.
        if (RateLimit_.IsIntervalPassed()) {
            if (auto skipped = RateLimit_.GetAndResetLastSkippedEventsCount(); skipped > 0) {
                Formatter_->WriteLogSkippedEvent(stream, skipped, Name_);
            }
        }
        if (categoryRateLimit->IsIntervalPassed()) {
            if (auto skipped = categoryRateLimit->GetAndResetLastSkippedEventsCount(); skipped > 0) {
                Formatter_->WriteLogSkippedEvent(stream, skipped, category);
            }
        }

        // The order matters for the counts: once the writer's limit is reached, the category's is
        // not tested, so a dropped event is counted as skipped once, on the writer.
        if (RateLimit_.IsLimitReached() || categoryRateLimit->IsLimitReached()) {
            return;
        }

        auto bytes = Formatter_->WriteFormatted(stream, event);
        CurrentSegmentSize_ += bytes;
        CurrentSegmentSizeGauge_.Update(static_cast<double>(CurrentSegmentSize_));

        RateLimit_.UpdateCounter(bytes);
        categoryRateLimit->UpdateCounter(bytes);
    } catch (const std::exception& ex) {
        OnException(ex);
    }
}

void TStreamLogWriterBase::Flush()
{
    auto* stream = GetOutputStream();
    if (!stream) {
        return;
    }
    try {
        stream->Flush();
    } catch (const std::exception& ex) {
        OnException(ex);
    }
}

void TStreamLogWriterBase::Reload()
{ }

void TStreamLogWriterBase::SetRateLimit(std::optional<int64_t> limit)
{
    RateLimit_.SetRateLimit(limit);
}

void TStreamLogWriterBase::SetCategoryRateLimits(const THashMap<TString, int64_t>& categoryRateLimits)
{
    // A category missing from the new map loses its limit as well: its next event creates a
    // counter without one.
    CategoryToRateLimit_.clear();
    for (const auto& [category, limit] : categoryRateLimits) {
        GetCategoryRateLimitCounter(category)->SetRateLimit(limit);
    }
}

// A nonzero size lets a subclass continue a segment that already holds bytes.
void TStreamLogWriterBase::ResetCurrentSegment(int64_t size)
{
    CurrentSegmentSize_ = size;
    CurrentSegmentSizeGauge_.Update(static_cast<double>(CurrentSegmentSize_));
}

TRateLimitCounter* TStreamLogWriterBase::GetCategoryRateLimitCounter(TStringBuf category)
{
    // The returned pointer refers into the map, so it must not be kept across
    // SetCategoryRateLimits, which clears it.
    auto it = CategoryToRateLimit_.find(category);
    if (it == CategoryToRateLimit_.end()) {
        auto categoryProfiler = Profiler_.WithTag("category", TString(category));
        it = CategoryToRateLimit_.emplace(
                                     TString(category),
                                     TRateLimitCounter(
                                         std::nullopt,
                                         categoryProfiler.Counter("/bytes_written"),
                                         categoryProfiler.Counter("/events_skipped_by_category_limit")))
                 .first;
    }
    return &it->second;
}

void TStreamLogWriterBase::OnException(const std::exception& ex)
{
    // Standard error is the last resort: no allocation, one raw write, then out.
    TRawFormatter<1024> formatter;
    formatter.AppendString("\n*** Unhandled exception in log writer: ");
    formatter.AppendString(ex.what());
    formatter.AppendString("\n*** Aborting ***\n");
    // Written directly because _exit flushes no stdio buffers; it also runs no exit handlers or
    // static destructors.
    WriteToStderrRaw(formatter.GetBuffer());
    ::_exit(100);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

/*
 * Turns the manager's state into metrics and runs its slow housekeeping. CollectSensors reads
 * atomics and the ref-counted tracker, while the disk space and anchor work uses Writers_, Config_
 * and the anchor baselines, which are touched without a lock and so must stay on the logging
 * thread. Periodic steps arrive through OnPeriodicStep, and other threads get work there by
 * posting it with RunOnLoggingThread. Anchor rates are differences between two captures, so each
 * capture moves the baseline for the next.
 */
#include "log_manager_impl.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////
// Sensors.

void TLogManager::TImpl::CollectSensors(NProfiling::ISensorWriter* writer)
{
    // Loaded before the enqueued count so that the unsigned backlog cannot wrap: with the loads
    // swapped, reading 10 enqueued and then 12 written, after more events passed through, would
    // give a huge number instead of a small one.
    auto written = WrittenEvents_.load();
    auto enqueued = EnqueuedEvents_.load();
    auto suppressed = SuppressedEvents_.load();
    auto dropped = DroppedEvents_.load();
    auto messageBuffersSize = TRefCountedTracker::Get()->GetBytesAlive(GetRefCountedTypeKey<TMessageBufferTag>());

    writer->AddCounter("/enqueued_events", static_cast<int64_t>(enqueued));
    // The backlog covers configuration events and suppressed requests too, since both counts
    // include them; dropped events enter neither.
    writer->AddGauge("/backlog_events", static_cast<double>(enqueued - written));
    writer->AddCounter("/dropped_events", static_cast<int64_t>(dropped));
    writer->AddCounter("/suppressed_events", static_cast<int64_t>(suppressed));
    writer->AddGauge("/message_buffers_size", static_cast<double>(messageBuffersSize));
}

////////////////////////////////////////////////////////////////////////////////
// Periodic steps (logging thread).

void TLogManager::TImpl::OnPeriodicStep(ELogManagerPeriodicStep step)
{
    // A test that installed hooks runs the steps itself.
    if (!TestingHooks_) {
        DoRunPeriodicStep(step);
    }
}

void TLogManager::TImpl::DoRunPeriodicStep(ELogManagerPeriodicStep step)
{
    switch (step) {
        case ELogManagerPeriodicStep::AnchorProfiling:
            OnAnchorProfiling();
            break;
        case ELogManagerPeriodicStep::DiskProfiling:
            OnDiskProfiling();
            break;
        case ELogManagerPeriodicStep::CheckSpace:
            CheckSpace();
            break;
    }
}

// Starts the thread first, as an action posted before the first event would otherwise have nothing
// to run it. Do not block on the future from the logging thread: the action waits in that thread's
// own queue.
TFuture<void> TLogManager::TImpl::RunOnLoggingThread(TCallback<void()> action)
{
    EnsureStarted();
    auto promise = NewPromise<void>();
    EventQueue_->Invoke(Bind([action = std::move(action), promise]() mutable {
        action();
        promise.Set();
    }));
    return promise.ToFuture();
}

////////////////////////////////////////////////////////////////////////////////
// Disk space (logging thread).

void TLogManager::TImpl::CheckSpace()
{
    for (const auto& [name, writer] : Writers_) {
        if (auto fileWriter = AsFileLogWriter(writer)) {
            fileWriter->CheckSpace(Config_->MinDiskSpace);
        }
    }
}

void TLogManager::TImpl::OnDiskProfiling()
{
    try {
        // The maximum stands for "no file writer seen"; in that case the gauges below keep their
        // last values. With volumes at 50 and 20 units available, 20 is reported.
        auto minAvailableSpace = std::numeric_limits<int64_t>::max();
        auto minFreeSpace = std::numeric_limits<int64_t>::max();
        for (const auto& [name, writer] : Writers_) {
            if (auto fileWriter = AsFileLogWriter(writer)) {
                auto directory = NFS::GetDirectoryName(fileWriter->GetFileName());
                auto statistics = GetDiskSpaceStatistics(directory);
                minAvailableSpace = std::min(minAvailableSpace, statistics.AvailableSpace);
                minFreeSpace = std::min(minFreeSpace, statistics.FreeSpace);
            }
        }
        if (minAvailableSpace != std::numeric_limits<int64_t>::max()) {
            MinLogStorageAvailableSpaceGauge_.Update(static_cast<double>(minAvailableSpace));
        }
        if (minFreeSpace != std::numeric_limits<int64_t>::max()) {
            MinLogStorageFreeSpaceGauge_.Update(static_cast<double>(minFreeSpace));
        }
    } catch (const std::exception& ex) {
        // One failing directory ends the pass before either gauge is updated, so a partial minimum
        // is never published.
        ZR_LOG_WARNING(GetSystemLogger(), TError(ex), "Failed to get log storage disk statistics");
    }
}

////////////////////////////////////////////////////////////////////////////////
// Anchor profiling (logging thread).

std::vector<TLogManager::TImpl::TLoggingAnchorStat> TLogManager::TImpl::CaptureAnchorStats()
{
    auto now = TestingHooks_ && TestingHooks_->Now ? TestingHooks_->Now() : TInstant::Now();
    auto interval = (now - LastAnchorStatsCapture_).MicroSeconds() * 1e-6;
    LastAnchorStatsCapture_ = now;

    auto rate = [&](TLoggingAnchor::TCounter& counter) {
        auto current = counter.Current.load(std::memory_order_relaxed);
        // For example, 300 new messages over 5 seconds give 60 per second.
        auto result = static_cast<double>(current - counter.Previous) / interval;
        counter.Previous = current;
        return result;
    };

    std::vector<TLoggingAnchorStat> result;
    for (auto* anchor = AnchorListHead_.load(); anchor; anchor = anchor->NextAnchor) {
        auto messageRate = rate(anchor->MessageCounter);
        auto byteRate = rate(anchor->ByteCounter);
        result.push_back(TLoggingAnchorStat{anchor, messageRate, byteRate});
    }
    return result;
}

void TLogManager::TImpl::OnAnchorProfiling()
{
    // The producer follows the configuration at the next step, not at once. No capture runs while
    // profiling is off, so the first rates after it is enabled again average over the whole gap.
    if (Config_->EnableAnchorProfiling && !AnchorStatsProducer_) {
        AnchorStatsProducer_ = New<NProfiling::TBufferedProducer>();
        Profiler_
            .WithSparse()
            .WithDefaultDisabled()
            .WithProducerRemoveSupport()
            .AddProducer("/anchors", AnchorStatsProducer_);
    } else if (!Config_->EnableAnchorProfiling && AnchorStatsProducer_) {
        AnchorStatsProducer_.Reset();
    }

    if (!AnchorStatsProducer_) {
        return;
    }

    NProfiling::TSensorBuffer buffer;
    for (const auto& stat : CaptureAnchorStats()) {
        // Only the message rate decides: a rare anchor with large messages is left out, though its
        // baseline has already advanced.
        if (stat.MessageRate < Config_->MinLoggedMessageRateToProfile) {
            continue;
        }
        // Scoped to one iteration, so the tag does not carry over to the next anchor.
        NProfiling::TWithTagGuard tagGuard(&buffer, "message", stat.Anchor->AnchorMessage);
        buffer.AddGauge("/logged_messages/rate", stat.MessageRate);
        buffer.AddGauge("/logged_bytes/rate", stat.ByteRate);
    }
    AnchorStatsProducer_->Update(std::move(buffer));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

#pragma once

// The log manager's implementation object, shared by the units that hold its parts:
// log_manager_queue.cpp (intake, the per-thread queues and the dequeue on the logging
// thread), log_manager_writers.cpp (writing, flushing and reloading the writer set, and
// the poll of the file watches), log_manager_config.cpp (categories, anchors and applying
// a configuration), log_manager_profiling.cpp (sensors, periodic steps, disk space and
// anchor statistics) and log_manager.cpp (construction, shutdown and the TLogManager
// facade). Private to this directory.

#include "log_manager.h"
#include "file_log_writer.h"
#include "formatter.h"
#include "log_writer.h"
#include "notification_watch.h"
#include "private.h"
#include "stream_log_writer.h"

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/concurrency/invoker_queue.h>
#include <zr/zr/core/concurrency/periodic_executor.h>
#include <zr/zr/core/concurrency/scheduler_thread.h>
#include <zr/zr/core/concurrency/single_queue_scheduler_thread.h>
#include <zr/zr/core/concurrency/thread_affinity.h>
#include <zr/zr/core/concurrency/thread_pool.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kpath_client.h>
#include <zr/zr/core/ktree/kson_serializable.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/collection_helpers.h>
#include <zr/zr/core/misc/expiring_set.h>
#include <zr/zr/core/misc/fs.h>
#include <zr/zr/core/misc/mpsc_stack.h>
#include <zr/zr/core/misc/proc.h>
#include <library/cpp/zr/misc/raw_formatter.h>
#include <library/cpp/zr/memory/ref_counted_tracker.h>
#include <zr/zr/core/misc/shutdown.h>
#include <zr/zr/core/misc/spsc_queue.h>
#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/memory/ref_tracked.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <util/generic/hash.h>
#include <util/system/guard.h>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <limits>
#include <variant>

namespace NZR::NLogging {

using namespace NConcurrency;

////////////////////////////////////////////////////////////////////////////////

constexpr TDuration DequeuePeriod = LogManagerDequeuePeriod;

// A reconfiguration, ordered among the log events by its instant.
struct TConfigEvent
{
    TCpuInstant Instant = 0;
    TLogManagerConfigPtr Config;
    bool FromEnv = false;
    TPromise<void> Promise;
};

using TLoggerQueueItem = std::variant<TLogEvent, TConfigEvent>;

inline TCpuInstant GetEventInstant(const TLoggerQueueItem& item)
{
    return std::visit([](const auto& event) { return event.Instant; }, item);
}

using TThreadLocalQueue = TSpscQueue<TLoggerQueueItem>;

inline uint64_t HashCombine(uint64_t accumulator, uint64_t value)
{
    constexpr uint64_t Multiplier = 0xc6a4a7935bd1e995ULL;
    value *= Multiplier;
    value ^= value >> 47;
    value *= Multiplier;
    return (accumulator ^ value) * Multiplier;
}

struct TLogWriterCacheKey
{
    TStringBuf Category;
    ELogLevel Level;
    ELogFamily Family;

    bool operator==(const TLogWriterCacheKey& other) const = default;
};

struct TLogWriterCacheKeyHash
{
    size_t operator()(const TLogWriterCacheKey& key) const
    {
        uint64_t hash = 0;
        hash = HashCombine(hash, THash<TStringBuf>()(key.Category));
        hash = HashCombine(hash, static_cast<uint64_t>(static_cast<int64_t>(key.Level)));
        hash = HashCombine(hash, static_cast<uint64_t>(static_cast<int64_t>(key.Family)));
        return hash;
    }
};

struct TWrittenEventsKeyHash
{
    size_t operator()(const std::pair<TStringBuf, ELogLevel>& key) const
    {
        return HashCombine(THash<TStringBuf>()(key.first), static_cast<uint64_t>(key.second));
    }
};

// The writer as a file writer; null for writers of other kinds.
inline IFileLogWriterPtr AsFileLogWriter(const ILogWriterPtr& writer)
{
    return IFileLogWriterPtr(dynamic_cast<IFileLogWriter*>(writer.Get()));
}

////////////////////////////////////////////////////////////////////////////////

class TLogManager::TImpl
    : public NProfiling::ISensorProducer
    , public ILogWriterHost
{
public:
    TImpl();

    ////////////////////////////////////////////////////////////////////////////
    // Facade accessors.

    bool GetAbortOnAlert() const
    {
        return AbortOnAlert_.load();
    }

    bool IsConfiguredFromEnv() const
    {
        return ConfiguredFromEnv_.load();
    }

    int GetVersion() const
    {
        return Version_.load();
    }

    TLoggingAnchor* GetAnchorListHead() const
    {
        return AnchorListHead_.load();
    }

    ////////////////////////////////////////////////////////////////////////////
    // Intake.

    void Enqueue(TLogEvent&& event);

    TFuture<void> Configure(TLogManagerConfigPtr config, bool fromEnv);

    void SuppressRequest(TGuid requestId);

    void Reopen();

    ////////////////////////////////////////////////////////////////////////////
    // Categories and anchors.

    const TLoggingCategory* GetCategory(TStringBuf categoryName);

    void UpdateCategory(TLoggingCategory* category);

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText);

    void UpdateAnchor(TLoggingAnchor* anchor);

    ////////////////////////////////////////////////////////////////////////////
    // Shutdown.

    void Shutdown();

    // The part of shutdown that a failed check, the crash handler and the shutdown
    // watchdog run on their way to the end of the process, possibly in a signal handler
    // that interrupted any code: it allocates nothing, takes no lock and waits on no
    // thread. It closes intake and gives the logging thread, whose dequeue ticks flush
    // once shutdown is requested, up to the grace timeout to flush what was queued,
    // polling with a sleep; on the logging thread, or with none to wait for, it returns
    // at once.
    void ShutdownBeforeTheEnd() noexcept;

    ////////////////////////////////////////////////////////////////////////////
    // Sensors.

    void CollectSensors(NProfiling::ISensorWriter* writer) override;

    ////////////////////////////////////////////////////////////////////////////
    // Writer host.

    IInvokerPtr GetCompressionInvoker() override;

    NFS::TDiskSpaceStatistics GetDiskSpaceStatistics(const TString& directory) override;

    ////////////////////////////////////////////////////////////////////////////
    // Test support.

    TFuture<void> SetTestingHooks(std::optional<TLogManagerTestingHooks> hooks);

    TFuture<void> RunPeriodicStep(ELogManagerPeriodicStep step);

    ////////////////////////////////////////////////////////////////////////////
    // Queue retirement, at the exit of a thread that logged.

    void UnregisterLocalQueue(TThreadLocalQueue* queue);

private:
    class TThread
        : public TSchedulerThread
    {
    public:
        explicit TThread(TImpl* owner)
            : TSchedulerThread(owner->EventCount_, "Logging", "Logging", /*shutdownPriority*/ 0)
            , Owner_(owner)
        { }

    private:
        TImpl* const Owner_;

        TCallback<void()> BeginExecute() override
        {
            return Owner_->BeginExecute();
        }

        void EndExecute() override
        {
            Owner_->EndExecute();
        }
    };

    struct TLoggingAnchorStat
    {
        TLoggingAnchor* Anchor;
        double MessageRate;
        double ByteRate;
    };

    // One per-thread queue in the merge of a dequeue tick.
    struct THeapItem
    {
        TThreadLocalQueue* Queue;

        TLoggerQueueItem* Front() const
        {
            return Queue->Front();
        }

        void Pop()
        {
            Queue->Pop();
        }

        TCpuInstant GetInstant() const
        {
            auto* front = Front();
            return front ? GetEventInstant(*front) : std::numeric_limits<TCpuInstant>::max();
        }

        bool operator<(const THeapItem& other) const
        {
            return GetInstant() < other.GetInstant();
        }
    };

    const TIntrusivePtr<NThreading::TEventCount> EventCount_;
    const TMpscInvokerQueuePtr EventQueue_;
    const TIntrusivePtr<TThread> LoggingThread_;
    const TIntrusivePtr<TRefCounted> ShutdownCookie_;

    TThreadAffinitySlot LoggingThreadAffinity_;
    TEnqueuedAction CurrentAction_;

    // Guards the categories, the anchors' registration and refresh, the writer
    // factories, and Config_ whenever it is replaced or read off the logging thread.
    NThreading::TForkAwareSpinLock SpinLock_;
    std::atomic<int> Version_ = 0;
    std::atomic<bool> AbortOnAlert_ = false;
    TLogManagerConfigPtr Config_;
    // "shutdown_grace_timeout" of Config_, for the waits that may take no lock.
    std::atomic<TDuration> ShutdownGraceTimeout_ = TDuration::Zero();
    std::atomic<bool> ConfiguredFromEnv_ = false;

    THashMap<TString, std::unique_ptr<TLoggingCategory>> Categories_;
    THashMap<TString, ILogWriterFactoryPtr> WriterFactories_;
    const TLoggingCategory* SystemCategory_ = nullptr;

    std::atomic<uint64_t> HighBacklogWatermark_ = std::numeric_limits<uint64_t>::max();
    std::atomic<uint64_t> LowBacklogWatermark_ = std::numeric_limits<uint64_t>::max();
    std::atomic<bool> Suspended_ = false;
    std::atomic<bool> Started_ = false;
    std::atomic<bool> ScheduledOutOfBand_ = false;

    // Logging thread only.
    THashSet<TThreadLocalQueue*> LocalQueues_;
    TMpscStack<TThreadLocalQueue*> RegisteredLocalQueues_;
    TMpscStack<TThreadLocalQueue*> UnregisteredLocalQueues_;
    TMpscStack<TLoggerQueueItem> GlobalQueue_;
    TMpscStack<TGuid> SuppressedRequestIdQueue_;
    std::deque<TLoggerQueueItem> TimeOrderedBuffer_;
    TExpiringSet<TGuid> SuppressedRequestIdSet_;
    THashMap<std::pair<TStringBuf, ELogLevel>, NProfiling::TCounter, TWrittenEventsKeyHash> WrittenEventsCounters_;

    NProfiling::TProfiler Profiler_;
    NProfiling::TGauge MinLogStorageAvailableSpaceGauge_;
    NProfiling::TGauge MinLogStorageFreeSpaceGauge_;
    NProfiling::TBufferedProducerPtr AnchorStatsProducer_;
    TInstant LastAnchorStatsCapture_;

    // The counter that producers of every thread bump has cache lines of its own (the
    // object is only 16-byte aligned, hence padding rather than alignment).
    [[maybe_unused]] char EnqueuedEventsPadding_[64];
    std::atomic<uint64_t> EnqueuedEvents_ = 0;
    [[maybe_unused]] char WrittenEventsPadding_[64];
    std::atomic<uint64_t> WrittenEvents_ = 0;
    std::atomic<uint64_t> FlushedEvents_ = 0;
    // Notified after each flush once shutdown is requested; Synchronize sleeps on it.
    NThreading::TEventCountBase FlushedEventsChanged_;
    std::atomic<uint64_t> SuppressedEvents_ = 0;
    std::atomic<uint64_t> DroppedEvents_ = 0;

    // Logging thread only (and the constructing thread before it starts).
    THashMap<TString, ILogWriterPtr> Writers_;
    THashMap<TLogWriterCacheKey, std::vector<ILogWriterPtr>, TLogWriterCacheKeyHash> CachedWriters_;
    std::vector<ILogWriterPtr> SystemWriters_;

    std::atomic<bool> ReopenRequested_ = false;
    std::atomic<bool> ShutdownRequested_ = false;
    // Set by the one Fatal event whose text is written; later ones wait for the end.
    std::atomic<bool> FatalRequested_ = false;
    std::atomic<bool> RequestSuppressionEnabled_ = false;

    const TPeriodicExecutorPtr DiskProfilingExecutor_;
    const TPeriodicExecutorPtr AnchorProfilingExecutor_;
    const TPeriodicExecutorPtr DequeueExecutor_;
    const TPeriodicExecutorPtr FlushExecutor_;
    const TPeriodicExecutorPtr WatchExecutor_;
    const TPeriodicExecutorPtr CheckSpaceExecutor_;

    const TThreadPoolPtr CompressionThreadPool_;

    // The file watches (logging thread only). Never filled here: no handle is created and
    // CreateNotificationWatch gives no watch. Declared handle, watches, index, so that
    // the index goes first and the handle last.
    std::unique_ptr<TNotificationHandle> NotificationHandle_;
    // One entry, possibly empty, per file writer of the configuration in force.
    std::vector<std::unique_ptr<TNotificationWatch>> NotificationWatches_;
    // The watches that hold a descriptor, by it.
    THashMap<int, TNotificationWatch*> NotificationWatchesIndex_;

    std::atomic<TLoggingAnchor*> AnchorListHead_ = nullptr;

    // Logging thread only.
    std::optional<TLogManagerTestingHooks> TestingHooks_;

    ////////////////////////////////////////////////////////////////////////////

    TCallback<void()> BeginExecute();

    void EndExecute();

    void EnsureStarted();

    void PushEvent(TLoggerQueueItem&& item);

    TThreadLocalQueue* CreateLocalQueue();

    void Synchronize(TInstant deadline);

    [[noreturn]] void HandleFatalEvent(TLogEvent&& event);

    ////////////////////////////////////////////////////////////////////////////
    // Dequeue and dispatch (logging thread).

    void OnDequeue();

    static void SiftDown(std::vector<THeapItem>& heap, size_t index);

    static void MakeHeap(std::vector<THeapItem>& heap);

    static void AdjustHeapFront(std::vector<THeapItem>& heap);

    int ProcessTimeOrderedBuffer();

    ////////////////////////////////////////////////////////////////////////////
    // Writing (logging thread).

    void WriteEvent(const TLogEvent& event);

    const std::vector<ILogWriterPtr>& GetWriters(const TLogEvent& event);

    const NProfiling::TCounter& GetWrittenEventsCounter(const TLogEvent& event);

    ////////////////////////////////////////////////////////////////////////////
    // Configuration.

    void RegisterWriterFactory(const TString& typeName, ILogWriterFactoryPtr factory);

    void UpdateConfig(TConfigEvent& event);

    std::unique_ptr<ILogFormatter> CreateFormatter(const TLogWriterConfigPtr& writerConfig);

    void DoUpdateConfig(const TLogManagerConfigPtr& config, bool fromEnv);

    void UpdateNotificationWatches(const TLogManagerConfigPtr& config);

    void DoUpdateCategory(TLoggingCategory* category);

    void DoRegisterAnchor(TLoggingAnchor* anchor);

    ////////////////////////////////////////////////////////////////////////////
    // Flush and reload (logging thread).

    void FlushWriters();

    void ReloadWriters();

    ////////////////////////////////////////////////////////////////////////////
    // File watches (logging thread).

    void WatchWriters();

    std::unique_ptr<TNotificationWatch> CreateNotificationWatch(
        const TLogManagerConfigPtr& config,
        const IFileLogWriterPtr& writer);

    ////////////////////////////////////////////////////////////////////////////
    // Periodic steps (logging thread).

    void OnPeriodicStep(ELogManagerPeriodicStep step);

    void DoRunPeriodicStep(ELogManagerPeriodicStep step);

    TFuture<void> RunOnLoggingThread(TCallback<void()> action);

    ////////////////////////////////////////////////////////////////////////////
    // Disk space (logging thread).

    void CheckSpace();

    void OnDiskProfiling();

    ////////////////////////////////////////////////////////////////////////////
    // Anchor profiling (logging thread).

    std::vector<TLoggingAnchorStat> CaptureAnchorStats();

    void OnAnchorProfiling();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

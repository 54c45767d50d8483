#include "log_manager.h"
#include "file_log_writer.h"
#include "formatter.h"
#include "log_writer.h"
#include "private.h"
#include "stream_log_writer.h"

#include <zr/zr/core/actions/callback.h>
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
#include <util/system/yield.h>

#include <deque>
#include <exception>
#include <limits>
#include <variant>

namespace NZR::NLogging {

using namespace NConcurrency;

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr TDuration DequeuePeriod = LogManagerDequeuePeriod;
constexpr TDuration AnchorProfilingPeriod = TDuration::Seconds(15);
constexpr TDuration DiskProfilingPeriod = TDuration::Minutes(5);
// How often a waiting Shutdown asks the logging thread for a dequeue of its own.
constexpr TDuration ShutdownDequeuePeriod = TDuration::MilliSeconds(5);

// A reconfiguration, ordered among the log events by its instant.
struct TConfigEvent
{
    TCpuInstant Instant = 0;
    TLogManagerConfigPtr Config;
    bool FromEnv = false;
    TPromise<void> Promise;
};

using TLoggerQueueItem = std::variant<TLogEvent, TConfigEvent>;

TCpuInstant GetEventInstant(const TLoggerQueueItem& item)
{
    return std::visit([](const auto& event) { return event.Instant; }, item);
}

using TThreadLocalQueue = TSpscQueue<TLoggerQueueItem>;

// The queue of the calling thread; RetiredQueueMarker once the thread has handed its
// queue back (at its exit), after which its items go to the global stack.
thread_local TThreadLocalQueue* PerThreadQueue;
TThreadLocalQueue* const RetiredQueueMarker = reinterpret_cast<TThreadLocalQueue*>(~uintptr_t(0));

uint64_t HashCombine(uint64_t accumulator, uint64_t value)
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

IFileLogWriterPtr AsFileLogWriter(const ILogWriterPtr& writer)
{
    return IFileLogWriterPtr(dynamic_cast<IFileLogWriter*>(writer.Get()));
}

bool IsAsciiSpace(char ch) noexcept
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

////////////////////////////////////////////////////////////////////////////////

// The file-change notification channel and its watches. Files are not watched in this
// program: no handle is ever made and every watch holds no descriptor, so the watch
// machinery stands ready but never fires.
class TNotificationHandle
{
public:
    // The descriptor of a watch with a pending change, or <= 0 when none is pending.
    int Poll()
    {
        return 0;
    }
};

class TNotificationWatch
{
public:
    TNotificationWatch(TString path, TCallback<void()> callback)
        : Path_(std::move(path))
        , Callback_(std::move(callback))
    {
        CreateWatch();
    }

    ~TNotificationWatch()
    {
        DropWatch();
    }

    int GetWD() const
    {
        return WD_;
    }

    bool IsValid() const
    {
        return WD_ >= 0;
    }

    void Run()
    {
        Callback_();
        DropWatch();
        CreateWatch();
    }

private:
    int WD_ = -1;
    const TString Path_;
    const TCallback<void()> Callback_;

    void CreateWatch()
    {
        ZR_VERIFY(WD_ <= 0);
        WD_ = -1;
    }

    void DropWatch()
    {
        WD_ = -1;
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

class TLogManager::TImpl
    : public NProfiling::ISensorProducer
    , public ILogWriterHost
{
public:
    TImpl()
        : EventCount_(New<NThreading::TEventCount>())
        , EventQueue_(New<TMpscInvokerQueue>(EventCount_, GetThreadTags("Profiling")))
        , LoggingThread_(New<TThread>(this))
        , ShutdownCookie_(RegisterShutdownCallback(
              "LogManager",
              Bind([weakThis = MakeWeak(this)] {
                  if (auto strongThis = weakThis.Lock()) {
                      strongThis->Shutdown();
                  }
              }),
              /*priority*/ 200))
        , Profiler_("/logging", "zr")
        , MinLogStorageAvailableSpaceGauge_(Profiler_.Gauge("/min_log_storage_available_space"))
        , MinLogStorageFreeSpaceGauge_(Profiler_.Gauge("/min_log_storage_free_space"))
        , DiskProfilingExecutor_(New<TPeriodicExecutor>(
              EventQueue_,
              Bind(&TImpl::OnDiskProfiling, MakeWeak(this)),
              DiskProfilingPeriod))
        , AnchorProfilingExecutor_(New<TPeriodicExecutor>(
              EventQueue_,
              Bind(&TImpl::OnAnchorProfiling, MakeWeak(this)),
              AnchorProfilingPeriod))
        , DequeueExecutor_(New<TPeriodicExecutor>(
              EventQueue_,
              Bind(&TImpl::OnDequeue, MakeStrong(this)),
              DequeuePeriod))
        , FlushExecutor_(New<TPeriodicExecutor>(
              EventQueue_,
              Bind(&TImpl::FlushWriters, MakeStrong(this)),
              std::nullopt))
        , WatchExecutor_(New<TPeriodicExecutor>(
              EventQueue_,
              Bind(&TImpl::WatchWriters, MakeStrong(this)),
              std::nullopt))
        , CheckSpaceExecutor_(New<TPeriodicExecutor>(
              EventQueue_,
              Bind(&TImpl::CheckSpace, MakeStrong(this)),
              std::nullopt))
        , CompressionThreadPool_(New<TThreadPool>(1, "LogCompress", /*startThreads*/ false))
    {
        SystemWriters_.push_back(CreateStderrLogWriter(
            std::make_unique<TPlainTextLogFormatter>(),
            TString(StderrSystemWriterName)));

        RegisterWriterFactory(TString(TFileLogWriterConfig::Type), GetFileLogWriterFactory());
        RegisterWriterFactory(TString(TStderrLogWriterConfig::Type), GetStderrLogWriterFactory());

        try {
            if (auto config = TLogManagerConfig::TryCreateFromEnv()) {
                DoUpdateConfig(config, /*fromEnv*/ true);
            }
        } catch (const std::exception& ex) {
            auto text = Format("Error configuring logging from environment variables\n%v\n", ex.what());
            WriteToStderrRaw(text);
        }

        if (!IsConfiguredFromEnv()) {
            DoUpdateConfig(TLogManagerConfig::CreateDefault(), /*fromEnv*/ false);
        }

        SystemCategory_ = GetCategory(SystemLoggingCategoryName);
    }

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

    void Enqueue(TLogEvent&& event)
    {
        if (event.Level == ELogLevel::Fatal) {
            HandleFatalEvent(std::move(event));
        }

        if (ShutdownRequested_.load()) {
            ++DroppedEvents_;
            return;
        }

        if (LoggingThread_->IsStopping()) {
            ++DroppedEvents_;
            return;
        }

        EnsureStarted();

        // Written first: every item counted as written was counted as enqueued before.
        auto written = WrittenEvents_.load();
        auto enqueued = EnqueuedEvents_.load();
        auto backlog = enqueued - written;

        auto low = LowBacklogWatermark_.load(std::memory_order_relaxed);
        auto high = HighBacklogWatermark_.load(std::memory_order_relaxed);

        if (Suspended_.load(std::memory_order_relaxed)) {
            if (backlog < low) {
                Suspended_.store(false, std::memory_order_relaxed);
                ZR_LOG_INFO(GetSystemLogger(), "Backlog size has dropped below low watermark, logging resumed (LowBacklogWatermark: %v)",
                    low);
            }
        } else {
            if (backlog >= low && !ScheduledOutOfBand_.exchange(true)) {
                DequeueExecutor_->ScheduleOutOfBand();
            }
            if (backlog >= high) {
                Suspended_.store(true, std::memory_order_relaxed);
                ZR_LOG_WARNING(GetSystemLogger(), "Backlog size has exceeded high watermark, logging suspended (HighBacklogWatermark: %v)",
                    high);
            }
        }

        if (Suspended_.load() && event.Category != SystemCategory_ && !event.Essential) {
            ++DroppedEvents_;
            return;
        }

        PushEvent(TLoggerQueueItem(std::move(event)));
    }

    TFuture<void> Configure(TLogManagerConfigPtr config, bool fromEnv)
    {
        TConfigEvent event{
            .Instant = GetCpuInstant(),
            .Config = std::move(config),
            .FromEnv = fromEnv,
            .Promise = NewPromise<void>(),
        };
        auto future = event.Promise.ToFuture();
        if (ShutdownRequested_.load() || LoggingThread_->IsStopping()) {
            // Dropped like every event after shutdown: the future is abandoned.
            return future;
        }
        EnsureStarted();
        PushEvent(TLoggerQueueItem(std::move(event)));
        return future;
    }

    void SuppressRequest(TGuid requestId)
    {
        SuppressedRequestIdQueue_.Enqueue(requestId);
    }

    ////////////////////////////////////////////////////////////////////////////
    // Categories and anchors.

    const TLoggingCategory* GetCategory(TStringBuf categoryName)
    {
        if (categoryName.empty()) {
            return nullptr;
        }
        auto guard = Guard(SpinLock_);
        if (auto it = Categories_.find(categoryName); it != Categories_.end()) {
            return it->second.get();
        }
        auto category = std::make_unique<TLoggingCategory>();
        category->Name = TString(categoryName);
        category->ManagerVersion = &Version_;
        DoUpdateCategory(category.get());
        auto* result = category.get();
        Categories_.emplace(TString(categoryName), std::move(category));
        return result;
    }

    void UpdateCategory(TLoggingCategory* category)
    {
        auto guard = Guard(SpinLock_);
        DoUpdateCategory(category);
    }

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText)
    {
        if (anchor->Registered.exchange(true)) {
            return;
        }
        auto guard = Guard(SpinLock_);
        anchor->SourceLocation = sourceLocation;
        anchor->AnchorMessage = BuildAnchorMessage(sourceLocation, anchorText);
        DoRegisterAnchor(anchor);
    }

    void UpdateAnchor(TLoggingAnchor* anchor)
    {
        auto guard = Guard(SpinLock_);
        bool enabled = true;
        for (const auto& prefix : Config_->SuppressedMessages) {
            if (TStringBuf(anchor->AnchorMessage).StartsWith(prefix)) {
                enabled = false;
                break;
            }
        }
        anchor->Enabled.store(enabled, std::memory_order_relaxed);
        anchor->CurrentVersion.store(GetVersion(), std::memory_order_relaxed);
    }

    ////////////////////////////////////////////////////////////////////////////
    // Shutdown.

    void Shutdown()
    {
        ShutdownRequested_.store(true);

        if (LoggingThread_->GetThreadId() == GetCurrentThreadId()) {
            // The thread that would empty the queues is this one.
            FlushWriters();
        } else {
            TDuration graceTimeout;
            {
                auto guard = Guard(SpinLock_);
                graceTimeout = Config_->ShutdownGraceTimeout;
            }
            // Items queued before any event started the thread (a Fatal event first of
            // all) are written too.
            if (FlushedEvents_.load() < EnqueuedEvents_.load()) {
                EnsureStarted();
            }
            Synchronize(TInstant::Now() + graceTimeout);
        }

        EventQueue_->Shutdown();
        LoggingThread_->Stop();
    }

    ////////////////////////////////////////////////////////////////////////////
    // Sensors.

    void CollectSensors(NProfiling::ISensorWriter* writer) override
    {
        auto written = WrittenEvents_.load();
        auto enqueued = EnqueuedEvents_.load();
        auto suppressed = SuppressedEvents_.load();
        auto dropped = DroppedEvents_.load();
        auto messageBuffersSize = TRefCountedTracker::Get()->GetBytesAlive(GetRefCountedTypeKey<TMessageBufferTag>());

        writer->AddCounter("/enqueued_events", static_cast<int64_t>(enqueued));
        writer->AddGauge("/backlog_events", static_cast<double>(enqueued - written));
        writer->AddCounter("/dropped_events", static_cast<int64_t>(dropped));
        writer->AddCounter("/suppressed_events", static_cast<int64_t>(suppressed));
        writer->AddGauge("/message_buffers_size", static_cast<double>(messageBuffersSize));
    }

    ////////////////////////////////////////////////////////////////////////////
    // Writer host.

    IInvokerPtr GetCompressionInvoker() override
    {
        return CompressionThreadPool_->GetInvoker();
    }

    ////////////////////////////////////////////////////////////////////////////
    // Queue retirement, at the exit of a thread that logged.

    void UnregisterLocalQueue(TThreadLocalQueue* queue)
    {
        UnregisteredLocalQueues_.Enqueue(queue);
    }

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

    const NProfiling::TProfiler Profiler_;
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

    std::unique_ptr<TNotificationHandle> NotificationHandle_;
    std::vector<std::unique_ptr<TNotificationWatch>> NotificationWatches_;
    THashMap<int, TNotificationWatch*> NotificationWatchesIndex_;

    std::atomic<TLoggingAnchor*> AnchorListHead_ = nullptr;

    ////////////////////////////////////////////////////////////////////////////

    TCallback<void()> BeginExecute()
    {
        LoggingThreadAffinity_.Check();
        return EventQueue_->BeginExecute(&CurrentAction_);
    }

    void EndExecute()
    {
        LoggingThreadAffinity_.Check();
        EventQueue_->EndExecute(&CurrentAction_);
    }

    void EnsureStarted()
    {
        if (Started_.load(std::memory_order_relaxed)) {
            return;
        }
        if (Started_.exchange(true)) {
            return;
        }
        if (LoggingThread_->IsStopping()) {
            return;
        }

        LoggingThread_->Start();
        EventQueue_->SetThreadId(LoggingThread_->GetThreadId());

        DiskProfilingExecutor_->Start();
        AnchorProfilingExecutor_->Start();
        DequeueExecutor_->Start();
        FlushExecutor_->Start();
        WatchExecutor_->Start();
        CheckSpaceExecutor_->Start();

        CompressionThreadPool_->EnsureStarted();
    }

    void PushEvent(TLoggerQueueItem&& item)
    {
        auto* queue = PerThreadQueue;
        if (queue == RetiredQueueMarker) {
            ++EnqueuedEvents_;
            GlobalQueue_.Enqueue(std::move(item));
            return;
        }
        if (!queue) {
            queue = CreateLocalQueue();
        }
        ++EnqueuedEvents_;
        queue->Push(std::move(item));
    }

    TThreadLocalQueue* CreateLocalQueue();

    void Synchronize(TInstant deadline)
    {
        auto target = EnqueuedEvents_.load();
        TInstant lastDequeueRequest;
        while (FlushedEvents_.load() < target) {
            auto now = TInstant::Now();
            if (now >= deadline) {
                return;
            }
            // The dequeue executor's timers may be gone (the delayed executor stops at
            // process shutdown too): ask the logging thread directly.
            if (now - lastDequeueRequest >= ShutdownDequeuePeriod) {
                EventQueue_->Invoke(Bind(&TImpl::OnShutdownDequeue, MakeStrong(this)));
                lastDequeueRequest = now;
            }
            SchedYield();
        }
    }

    void OnShutdownDequeue()
    {
        OnDequeue();
        if (FlushedEvents_.load() < WrittenEvents_.load()) {
            FlushWriters();
        }
    }

    [[noreturn]] void HandleFatalEvent(TLogEvent&& event)
    {
        if (FatalRequested_.exchange(true)) {
            // Another Fatal event is ending the process.
            Sleep(TDuration::Max());
        }
        bool alreadyShutDown = ShutdownRequested_.exchange(true);

        TRawFormatter<1024> formatter;
        formatter.AppendString("\n*** Fatal error ***\n");
        formatter.AppendString(event.Message.ToStringBuf());
        formatter.AppendString("\n*** Aborting ***\n");
        WriteToStderrRaw(formatter.GetBuffer());

        // After a regular shutdown nothing would write or flush the event.
        if (!alreadyShutDown) {
            PushEvent(TLoggerQueueItem(std::move(event)));
            Shutdown();
        }

        std::terminate();
    }

    ////////////////////////////////////////////////////////////////////////////
    // Dequeue and dispatch (logging thread).

    void OnDequeue()
    {
        LoggingThreadAffinity_.Check();

        ScheduledOutOfBand_.store(false);

        auto now = GetCpuInstant();

        RegisteredLocalQueues_.DequeueAll(/*reverse*/ true, [&](TThreadLocalQueue* queue) {
            ZR_VERIFY(LocalQueues_.insert(queue).second);
        });

        std::vector<THeapItem> heap;
        for (auto* queue : LocalQueues_) {
            if (queue->Front()) {
                heap.push_back(THeapItem{queue});
            }
        }

        if (!heap.empty()) {
            MakeHeap(heap);
            for (;;) {
                auto* front = heap.front().Front();
                if (!front || GetEventInstant(*front) >= now) {
                    break;
                }
                TimeOrderedBuffer_.push_back(std::move(*front));
                heap.front().Pop();
                AdjustHeapFront(heap);
            }
        }

        UnregisteredLocalQueues_.DequeueAll(/*reverse*/ true, [&](TThreadLocalQueue* queue) {
            if (queue->IsEmpty()) {
                ZR_VERIFY(LocalQueues_.erase(queue) > 0);
                delete queue;
            } else {
                UnregisteredLocalQueues_.Enqueue(queue);
            }
        });

        std::vector<TLoggerQueueItem> laterItems;
        while (GlobalQueue_.DequeueAll(/*reverse*/ true, [&](TLoggerQueueItem& item) {
            if (GetEventInstant(item) < now) {
                TimeOrderedBuffer_.push_back(std::move(item));
            } else {
                laterItems.push_back(std::move(item));
            }
        })) { }
        for (auto& item : laterItems) {
            GlobalQueue_.Enqueue(std::move(item));
        }

        auto count = ProcessTimeOrderedBuffer();
        if (count == 0) {
            return;
        }

        WrittenEvents_ += static_cast<uint64_t>(count);

        if (!Config_->FlushPeriod || ShutdownRequested_.load()) {
            FlushWriters();
        }
    }

    static void SiftDown(std::vector<THeapItem>& heap, size_t index)
    {
        auto size = heap.size();
        for (;;) {
            auto left = 2 * index + 1;
            if (left >= size) {
                return;
            }
            auto right = left + 1;
            auto child = right >= size || heap[left] < heap[right] ? left : right;
            if (heap[index] < heap[child]) {
                return;
            }
            std::swap(heap[index], heap[child]);
            index = child;
        }
    }

    static void MakeHeap(std::vector<THeapItem>& heap)
    {
        if (heap.size() < 2) {
            return;
        }
        for (auto index = heap.size() / 2; index-- > 0;) {
            SiftDown(heap, index);
        }
    }

    static void AdjustHeapFront(std::vector<THeapItem>& heap)
    {
        if (heap.size() > 1) {
            SiftDown(heap, 0);
        }
    }

    int ProcessTimeOrderedBuffer()
    {
        SuppressedRequestIdSet_.Update(SuppressedRequestIdQueue_.DequeueAll());

        auto enabled = RequestSuppressionEnabled_.load(std::memory_order_relaxed);
        auto deadline = GetCpuInstant() - DurationToCpuDuration(Config_->RequestSuppressionTimeout);

        int count = 0;
        uint64_t suppressed = 0;
        while (!TimeOrderedBuffer_.empty()) {
            auto& item = TimeOrderedBuffer_.front();
            if (enabled && GetEventInstant(item) > deadline) {
                break;
            }

            ++count;

            if (auto* configEvent = std::get_if<TConfigEvent>(&item)) {
                UpdateConfig(*configEvent);
            } else {
                auto& event = std::get<TLogEvent>(item);
                if (enabled && !event.RequestId.IsEmpty() && SuppressedRequestIdSet_.Contains(event.RequestId)) {
                    ++suppressed;
                } else {
                    WriteEvent(event);
                }
            }

            TimeOrderedBuffer_.pop_front();
        }

        SuppressedEvents_ += suppressed;
        return count;
    }

    ////////////////////////////////////////////////////////////////////////////
    // Writing (logging thread).

    void WriteEvent(const TLogEvent& event)
    {
        if (ReopenRequested_.load()) {
            ReopenRequested_.store(false);
            ReloadWriters();
        }

        GetWrittenEventsCounter(event).Increment();

        for (const auto& writer : GetWriters(event)) {
            writer->Write(event);
        }
    }

    const std::vector<ILogWriterPtr>& GetWriters(const TLogEvent& event)
    {
        LoggingThreadAffinity_.Check();

        if (event.Category == SystemCategory_) {
            return SystemWriters_;
        }

        TLogWriterCacheKey key{event.Category->Name, event.Level, event.Family};
        if (auto it = CachedWriters_.find(key); it != CachedWriters_.end()) {
            return it->second;
        }

        THashSet<TString> writerNames;
        for (const auto& rule : Config_->Rules) {
            if (rule->IsApplicable(event.Category->Name, event.Level, event.Family)) {
                writerNames.insert(rule->Writers.begin(), rule->Writers.end());
            }
        }

        std::vector<ILogWriterPtr> writers;
        for (const auto& name : writerNames) {
            auto it = Writers_.find(name);
            ZR_VERIFY(it != Writers_.end());
            writers.push_back(it->second);
        }

        return CachedWriters_.emplace(key, std::move(writers)).first->second;
    }

    const NProfiling::TCounter& GetWrittenEventsCounter(const TLogEvent& event)
    {
        std::pair<TStringBuf, ELogLevel> key(event.Category->Name, event.Level);
        if (auto it = WrittenEventsCounters_.find(key); it != WrittenEventsCounters_.end()) {
            return it->second;
        }
        auto counter = Profiler_
                           .WithSparse()
                           .WithTag("category", event.Category->Name)
                           .WithTag("level", FormatEnum(event.Level))
                           .Counter("/written_events");
        return WrittenEventsCounters_.emplace(key, std::move(counter)).first->second;
    }

    ////////////////////////////////////////////////////////////////////////////
    // Configuration.

    void RegisterWriterFactory(const TString& typeName, ILogWriterFactoryPtr factory)
    {
        auto guard = Guard(SpinLock_);
        ZR_VERIFY(WriterFactories_.emplace(typeName, std::move(factory)).second);
    }

    void UpdateConfig(TConfigEvent& event)
    {
        LoggingThreadAffinity_.Check();

        if (ShutdownRequested_.load() || LoggingThread_->IsStopping()) {
            return;
        }

        AbortOnAlert_.store(event.Config->AbortOnAlert);

        EnsureStarted();

        FlushWriters();

        try {
            DoUpdateConfig(event.Config, event.FromEnv);
            event.Promise.Set();
        } catch (const std::exception& ex) {
            event.Promise.Set(TError(ex));
        }
    }

    std::unique_ptr<ILogFormatter> CreateFormatter(const TLogWriterConfigPtr& writerConfig)
    {
        switch (writerConfig->Format) {
            case ELogFormat::PlainText:
                return std::make_unique<TPlainTextLogFormatter>(
                    writerConfig->AreSystemMessagesEnabled(),
                    writerConfig->EnableSourceLocation);
            case ELogFormat::Json:
            case ELogFormat::Kson:
                return std::make_unique<TStructuredLogFormatter>(
                    writerConfig->Format,
                    writerConfig->CommonFields,
                    writerConfig->AreSystemMessagesEnabled(),
                    writerConfig->JsonFormat);
            default:
                ZR_ABORT();
        }
    }

    void DoUpdateConfig(const TLogManagerConfigPtr& config, bool fromEnv)
    {
        // An equal configuration changes nothing.
        if (Config_) {
            auto* factory = NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
            if (NKTree::AreNodesEqual(NKTree::ConvertToNode(Config_, factory), NKTree::ConvertToNode(config, factory))) {
                return;
            }
        }

        // Nothing of the manager changes until every writer exists: a configuration that
        // fails on the way leaves the previous one in force, writers included.
        THashMap<TString, ILogWriterFactoryPtr> typeToFactory;
        {
            auto guard = Guard(SpinLock_);
            for (const auto& [name, node] : config->Writers) {
                auto writerConfig = NKTree::ConvertTo<TLogWriterConfigPtr>(node);
                auto it = typeToFactory.find(writerConfig->Type);
                if (it == typeToFactory.end()) {
                    auto factoryIt = WriterFactories_.find(writerConfig->Type);
                    if (factoryIt == WriterFactories_.end()) {
                        THROW_ERROR_EXCEPTION("Unknown log writer type %Qv", writerConfig->Type);
                    }
                    it = typeToFactory.emplace(writerConfig->Type, factoryIt->second).first;
                }
                it->second->ValidateConfig(node);
            }
        }

        THashMap<TString, ILogWriterPtr> writers;
        std::vector<std::unique_ptr<TNotificationWatch>> watches;
        THashMap<int, TNotificationWatch*> watchesIndex;
        for (const auto& [name, node] : config->Writers) {
            auto writerConfig = NKTree::ConvertTo<TLogWriterConfigPtr>(node);
            auto formatter = CreateFormatter(writerConfig);
            const auto& factory = typeToFactory.at(writerConfig->Type);
            auto writer = factory->CreateWriter(std::move(formatter), name, node, this);
            writer->SetRateLimit(writerConfig->RateLimit);
            writer->SetCategoryRateLimits(config->CategoryRateLimits);
            if (auto fileWriter = AsFileLogWriter(writer)) {
                auto watch = CreateNotificationWatch(config, fileWriter);
                if (watch && watch->IsValid()) {
                    ZR_VERIFY(watchesIndex.emplace(watch->GetWD(), watch.get()).second);
                }
                watches.push_back(std::move(watch));
            }
            ZR_VERIFY(writers.emplace(name, std::move(writer)).second);
        }

        NotificationWatchesIndex_.clear();
        NotificationWatches_.clear();
        CachedWriters_.clear();
        Writers_.swap(writers);
        NotificationWatches_ = std::move(watches);
        NotificationWatchesIndex_ = std::move(watchesIndex);
        // The previous writers go here, before the settings change.
        writers.clear();

        {
            auto guard = Guard(SpinLock_);
            Config_ = config;
        }
        ConfiguredFromEnv_.store(fromEnv);
        HighBacklogWatermark_.store(static_cast<uint64_t>(config->HighBacklogWatermark));
        LowBacklogWatermark_.store(static_cast<uint64_t>(config->LowBacklogWatermark));
        RequestSuppressionEnabled_.store(config->RequestSuppressionTimeout != TDuration::Zero());
        CompressionThreadPool_->Configure(config->CompressionThreadCount);

        if (config->RequestSuppressionTimeout != TDuration::Zero()) {
            // Within range: the configuration bounds the timeout accordingly.
            SuppressedRequestIdSet_.Reconfigure((config->RequestSuppressionTimeout + DequeuePeriod) * 2);
        } else {
            SuppressedRequestIdSet_.Clear();
            SuppressedRequestIdQueue_.DequeueAll();
        }

        FlushExecutor_->SetPeriod(config->FlushPeriod);
        WatchExecutor_->SetPeriod(config->WatchPeriod);
        CheckSpaceExecutor_->SetPeriod(config->CheckSpacePeriod);

        ++Version_;
    }

    void DoUpdateCategory(TLoggingCategory* category)
    {
        auto level = ELogLevel::Maximum;
        for (const auto& rule : Config_->Rules) {
            if (rule->IsApplicable(category->Name, ELogFamily::PlainText) && rule->MinLevel < level) {
                level = rule->MinLevel;
            }
        }
        category->MinPlainTextLevel.store(level, std::memory_order_relaxed);
        category->CurrentVersion.store(GetVersion(), std::memory_order_relaxed);
    }

    void DoRegisterAnchor(TLoggingAnchor* anchor)
    {
        anchor->NextAnchor = AnchorListHead_.load();
        AnchorListHead_.store(anchor);
    }

    ////////////////////////////////////////////////////////////////////////////
    // Flush, reload and watches (logging thread).

    void FlushWriters()
    {
        for (const auto& [name, writer] : Writers_) {
            writer->Flush();
        }
        FlushedEvents_.store(WrittenEvents_.load());
    }

    void ReloadWriters()
    {
        ++Version_;
        for (const auto& [name, writer] : Writers_) {
            writer->Reload();
        }
    }

    void WatchWriters()
    {
        LoggingThreadAffinity_.Check();

        if (!NotificationHandle_) {
            return;
        }

        int previous = -1;
        for (;;) {
            int current = NotificationHandle_->Poll();
            if (current <= 0) {
                return;
            }
            if (current == previous) {
                continue;
            }
            auto it = NotificationWatchesIndex_.find(current);
            if (it == NotificationWatchesIndex_.end()) {
                continue;
            }
            auto* watch = it->second;
            watch->Run();
            if (watch->GetWD() != current) {
                NotificationWatchesIndex_.erase(it);
                if (watch->GetWD() >= 0) {
                    ZR_VERIFY(NotificationWatchesIndex_.emplace(watch->GetWD(), watch).second);
                }
            }
            previous = current;
        }
    }

    std::unique_ptr<TNotificationWatch> CreateNotificationWatch(
        const TLogManagerConfigPtr& /*config*/,
        const IFileLogWriterPtr& /*writer*/)
    {
        return nullptr;
    }

    ////////////////////////////////////////////////////////////////////////////
    // Disk space (logging thread).

    void CheckSpace()
    {
        for (const auto& [name, writer] : Writers_) {
            if (auto fileWriter = AsFileLogWriter(writer)) {
                fileWriter->CheckSpace(Config_->MinDiskSpace);
            }
        }
    }

    void OnDiskProfiling()
    {
        try {
            auto minAvailableSpace = std::numeric_limits<int64_t>::max();
            auto minFreeSpace = std::numeric_limits<int64_t>::max();
            for (const auto& [name, writer] : Writers_) {
                if (auto fileWriter = AsFileLogWriter(writer)) {
                    auto directory = NFS::GetDirectoryName(fileWriter->GetFileName());
                    auto statistics = NFS::GetDiskSpaceStatistics(directory);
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
            ZR_LOG_WARNING(GetSystemLogger(), TError(ex), "Failed to get log storage disk statistics");
        }
    }

    ////////////////////////////////////////////////////////////////////////////
    // Anchor profiling (logging thread).

    std::vector<TLoggingAnchorStat> CaptureAnchorStats()
    {
        auto now = TInstant::Now();
        auto interval = (now - LastAnchorStatsCapture_).MicroSeconds() * 1e-6;
        LastAnchorStatsCapture_ = now;

        auto rate = [&](TLoggingAnchor::TCounter& counter) {
            auto current = counter.Current.load(std::memory_order_relaxed);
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

    void OnAnchorProfiling()
    {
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
            if (stat.MessageRate < Config_->MinLoggedMessageRateToProfile) {
                continue;
            }
            NProfiling::TWithTagGuard tagGuard(&buffer, "message", stat.Anchor->AnchorMessage);
            buffer.AddGauge("/logged_messages/rate", stat.MessageRate);
            buffer.AddGauge("/logged_bytes/rate", stat.ByteRate);
        }
        AnchorStatsProducer_->Update(std::move(buffer));
    }
};

////////////////////////////////////////////////////////////////////////////////

// Hands the queue of an ending thread back to the logging thread, which drains and
// frees it; the thread's later items (from other thread-exit code) go to the global stack.
struct TLocalQueueReclaimer
{
    ~TLocalQueueReclaimer()
    {
        if (PerThreadQueue && PerThreadQueue != RetiredQueueMarker) {
            TLogManager::Get()->Impl_->UnregisterLocalQueue(PerThreadQueue);
            PerThreadQueue = RetiredQueueMarker;
        }
    }
};

namespace {

thread_local TLocalQueueReclaimer LocalQueueReclaimer;

} // namespace

TThreadLocalQueue* TLogManager::TImpl::CreateLocalQueue()
{
    auto queue = std::make_unique<TThreadLocalQueue>();
    // The reclaimer is made now, so that it is destroyed at the thread's exit.
    [[maybe_unused]] volatile auto* reclaimer = &LocalQueueReclaimer;
    PerThreadQueue = queue.get();
    RegisteredLocalQueues_.Enqueue(PerThreadQueue);
    return queue.release();
}

////////////////////////////////////////////////////////////////////////////////

TLogManager::TLogManager()
    : Impl_(New<TImpl>())
{
    NProfiling::TProfiler("", "zr").AddProducer("/logging", Impl_);
    NZR::NDetail::SetLogManagerShutdownHook([] {
        TLogManager::Get()->Shutdown();
    });
}

TLogManager::~TLogManager() = default;

TLogManager* TLogManager::Get()
{
    // Constructed in place on first use and never destroyed.
    alignas(TLogManager) static char storage[sizeof(TLogManager)];
    static TLogManager* const instance = new (storage) TLogManager();
    return instance;
}

ILogManager* GetDefaultLogManager()
{
    return TLogManager::Get();
}

void TLogManager::RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    Impl_->RegisterStaticAnchor(anchor, sourceLocation, anchorText);
}

void TLogManager::UpdateAnchor(TLoggingAnchor* anchor)
{
    Impl_->UpdateAnchor(anchor);
}

void TLogManager::Enqueue(TLogEvent&& event)
{
    Impl_->Enqueue(std::move(event));
}

const TLoggingCategory* TLogManager::GetCategory(TStringBuf categoryName)
{
    return Impl_->GetCategory(categoryName);
}

void TLogManager::UpdateCategory(TLoggingCategory* category)
{
    Impl_->UpdateCategory(category);
}

bool TLogManager::GetAbortOnAlert() const
{
    return Impl_->GetAbortOnAlert();
}

void TLogManager::Shutdown()
{
    Impl_->Shutdown();
}

TFuture<void> TLogManager::Configure(TLogManagerConfigPtr config, bool fromEnv)
{
    return Impl_->Configure(std::move(config), fromEnv);
}

void TLogManager::SuppressRequest(TGuid requestId)
{
    Impl_->SuppressRequest(requestId);
}

int TLogManager::GetVersion() const
{
    return Impl_->GetVersion();
}

bool TLogManager::IsConfiguredFromEnv() const
{
    return Impl_->IsConfiguredFromEnv();
}

TLoggingAnchor* TLogManager::GetAnchorListHead() const
{
    return Impl_->GetAnchorListHead();
}

void TLogManager::CollectSensors(NProfiling::ISensorWriter* writer) const
{
    Impl_->CollectSensors(writer);
}

////////////////////////////////////////////////////////////////////////////////

TString BuildAnchorMessage(::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    if (anchorText.empty()) {
        return Format("%v:%v", sourceLocation.File, sourceLocation.Line);
    }
    auto text = anchorText.substr(0, anchorText.find('('));
    while (!text.empty() && IsAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return TString(text);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

#include "log_manager_impl.h"

#include <time.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

// How often a waiting Shutdown asks the logging thread for a dequeue of its own.
constexpr TDuration ShutdownDequeuePeriod = TDuration::MilliSeconds(5);

// How often the wait before the end, which posts nothing, looks at the flushed count.
constexpr long ShutdownPollPeriodNanoseconds = 1'000'000;

// The queue of the calling thread; RetiredQueueMarker once the thread has handed its
// queue back (at its exit), after which its items go to the global stack.
thread_local TThreadLocalQueue* PerThreadQueue;
TThreadLocalQueue* const RetiredQueueMarker = reinterpret_cast<TThreadLocalQueue*>(~uintptr_t(0));

} // namespace

////////////////////////////////////////////////////////////////////////////////
// Intake.

void TLogManager::TImpl::Enqueue(TLogEvent&& event)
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

TFuture<void> TLogManager::TImpl::Configure(TLogManagerConfigPtr config, bool fromEnv)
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

void TLogManager::TImpl::SuppressRequest(TGuid requestId)
{
    SuppressedRequestIdQueue_.Enqueue(requestId);
}

void TLogManager::TImpl::Reopen()
{
    ReopenRequested_.store(true);
}

////////////////////////////////////////////////////////////////////////////////
// Queue retirement, at the exit of a thread that logged.

void TLogManager::TImpl::UnregisterLocalQueue(TThreadLocalQueue* queue)
{
    UnregisteredLocalQueues_.Enqueue(queue);
}

////////////////////////////////////////////////////////////////////////////////

TCallback<void()> TLogManager::TImpl::BeginExecute()
{
    LoggingThreadAffinity_.Check();
    return EventQueue_->BeginExecute(&CurrentAction_);
}

void TLogManager::TImpl::EndExecute()
{
    LoggingThreadAffinity_.Check();
    EventQueue_->EndExecute(&CurrentAction_);
}

void TLogManager::TImpl::EnsureStarted()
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

void TLogManager::TImpl::PushEvent(TLoggerQueueItem&& item)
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

void TLogManager::TImpl::Synchronize(TInstant deadline)
{
    auto target = EnqueuedEvents_.load();
    // Until the logging thread starts, what is queued can only be a Fatal event (its
    // path queues without starting the thread): nothing will write it, and the wait runs
    // to its deadline, asleep.
    if (!Started_.load()) {
        auto now = TInstant::Now();
        if (FlushedEvents_.load() < target && now < deadline) {
            Sleep(deadline - now);
        }
        return;
    }
    auto flushed = [&] {
        return FlushedEvents_.load() >= target;
    };
    while (!flushed()) {
        auto now = TInstant::Now();
        // A stopping thread, or one that a fork left in the parent, writes nothing more.
        if (now >= deadline || LoggingThread_->IsStopping()) {
            return;
        }
        // The dequeue executor's timers may be gone (the delayed executor stops at
        // process shutdown too): ask the logging thread directly, and again each period
        // while the flush has not come (a pass leaves the events younger than its start).
        EventQueue_->Invoke(Bind(&TImpl::OnDequeue, MakeStrong(this)));
        FlushedEventsChanged_.Await(flushed, std::min(deadline, now + ShutdownDequeuePeriod));
    }
}

void TLogManager::TImpl::ShutdownBeforeTheEnd() noexcept
{
    ShutdownRequested_.store(true);
    // Not started: nothing writes what is queued. On the logging thread: it is the one
    // that would flush, and what failed is its own work, a writer's state included.
    if (!Started_.load() || LoggingThread_->IsStopping() || LoggingThread_->GetThreadId() == GetCurrentThreadId()) {
        return;
    }
    auto target = EnqueuedEvents_.load();
    auto graceMicroseconds = ShutdownGraceTimeout_.load().MicroSeconds();
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (FlushedEvents_.load() < target) {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        auto elapsedMicroseconds = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1'000'000 +
            (now.tv_nsec - start.tv_nsec) / 1'000;
        if (elapsedMicroseconds >= static_cast<int64_t>(graceMicroseconds) || LoggingThread_->IsStopping()) {
            return;
        }
        timespec pause{.tv_sec = 0, .tv_nsec = ShutdownPollPeriodNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void TLogManager::TImpl::HandleFatalEvent(TLogEvent&& event)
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

    // The runtime's default handler would add a line of its own, about an exception
    // there is none of, after the fatal text; a handler the program set still runs.
    if (std::get_terminate() == &__gnu_cxx::__verbose_terminate_handler) {
        std::set_terminate(&std::abort);
    }
    std::terminate();
}

////////////////////////////////////////////////////////////////////////////////
// Dequeue and dispatch (logging thread).

void TLogManager::TImpl::OnDequeue()
{
    LoggingThreadAffinity_.Check();

    ScheduledOutOfBand_.store(false);

    auto now = GetCpuInstant();

    RegisteredLocalQueues_.DequeueAll(/*reverse*/ true, [&](TThreadLocalQueue* queue) {
        ZR_VERIFY(LocalQueues_.insert(queue).second);
    });

    // Where this pass's events begin in the buffer.
    auto passBegin = TimeOrderedBuffer_.size();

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

    // Events of threads that had already handed their queues back (logged at thread
    // exit) take their place in time among this pass's events: after the events logged
    // before them and before those logged later, a configuration change among them.
    auto localEnd = TimeOrderedBuffer_.size();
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
    if (localEnd < TimeOrderedBuffer_.size()) {
        auto byInstant = [](const TLoggerQueueItem& lhs, const TLoggerQueueItem& rhs) {
            return GetEventInstant(lhs) < GetEventInstant(rhs);
        };
        auto begin = TimeOrderedBuffer_.begin();
        std::stable_sort(begin + localEnd, TimeOrderedBuffer_.end(), byInstant);
        std::inplace_merge(begin + passBegin, begin + localEnd, TimeOrderedBuffer_.end(), byInstant);
    }

    auto count = ProcessTimeOrderedBuffer();
    if (count == 0) {
        // Once shutdown is requested a tick flushes what earlier ones wrote: a wait that
        // cannot post a dequeue of its own counts on the ticks.
        if (ShutdownRequested_.load() && FlushedEvents_.load() < WrittenEvents_.load()) {
            FlushWriters();
        }
        return;
    }

    WrittenEvents_ += static_cast<uint64_t>(count);

    if (!Config_->FlushPeriod || ShutdownRequested_.load()) {
        FlushWriters();
    }
}

void TLogManager::TImpl::SiftDown(std::vector<THeapItem>& heap, size_t index)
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

void TLogManager::TImpl::MakeHeap(std::vector<THeapItem>& heap)
{
    if (heap.size() < 2) {
        return;
    }
    for (auto index = heap.size() / 2; index-- > 0;) {
        SiftDown(heap, index);
    }
}

void TLogManager::TImpl::AdjustHeapFront(std::vector<THeapItem>& heap)
{
    if (heap.size() > 1) {
        SiftDown(heap, 0);
    }
}

int TLogManager::TImpl::ProcessTimeOrderedBuffer()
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

} // namespace NZR::NLogging

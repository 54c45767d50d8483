/*
 * Runs callbacks at or near a deadline, with one poller thread doing the waiting. Submitters queue
 * an entry and wake the poller, which moves it into a set ordered by deadline, sleeps in epoll
 * until a wake-up or its timer, and hands due callbacks to the entry's invoker or to a default
 * action queue. Cancellations travel through a second queue. The scheduled set belongs to the
 * poller thread and needs no lock. Whoever takes an entry's callback first runs or drops it, so it
 * cannot run twice. When the poller stops, callbacks still waiting are run with true as their
 * argument.
 */
#include "delayed_executor.h"
#include "private.h"

#include "action_queue.h"
#include "notification_handle.h"
#include "thread.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/relaxed_mpsc_queue.h>

#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/memory/leaky_singleton.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Repeats the call while it fails with EINTR; other failures go back to the caller with errno as
// the call left it.
template <class TFunction, class... TArgs>
auto HandleEintr(TFunction function, TArgs... args)
{
    while (true) {
        auto result = function(args...);
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Due entries within this much of a pass's instant run in that pass.
constexpr TDuration CoalescingInterval = TDuration::MicroSeconds(100);
// Entries this much past their deadline are counted and logged as stale.
constexpr TDuration LateWarningThreshold = TDuration::Seconds(1);

} // namespace

namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

bool TDelayedExecutorEntryComparer::operator()(
    const TDelayedExecutorEntryPtr& lhs,
    const TDelayedExecutorEntryPtr& rhs) const
{
    if (lhs->Deadline != rhs->Deadline) {
        return lhs->Deadline < rhs->Deadline;
    }
    // Breaks ties by address so that entries with equal deadlines are distinct keys. Otherwise the
    // set would reject the second one and the check after the insert in ProcessQueues would fail.
    return lhs.Get() < rhs.Get();
}

TDelayedExecutorEntry::TDelayedExecutorEntry(
    TCallback<void(bool)> callback,
    TInstant deadline,
    IInvokerPtr invoker)
    : Callback(std::move(callback))
    , Deadline(deadline)
    , Invoker(std::move(invoker))
{ }

////////////////////////////////////////////////////////////////////////////////

class TDelayedExecutorImpl
{
public:
    static TDelayedExecutorImpl* Get()
    {
        return LeakySingleton<TDelayedExecutorImpl>();
    }

    TDelayedExecutorImpl()
        : PollerThread_(New<TPollerThread>())
    { }

    TDelayedExecutorEntryPtr Submit(TCallback<void(bool)> callback, TDuration delay, IInvokerPtr invoker)
    {
        ZR_VERIFY(callback);
        return Submit(std::move(callback), delay.ToDeadLine(), std::move(invoker));
    }

    TDelayedExecutorEntryPtr Submit(TCallback<void(bool)> callback, TInstant deadline, IInvokerPtr invoker)
    {
        ZR_VERIFY(callback);
        auto entry = New<TDelayedExecutorEntry>(std::move(callback), deadline, std::move(invoker));
        PollerThread_->EnqueueSubmission(entry);
        // Raised before the start so that a poller started right now passes at once.
        PollerThread_->ScheduleImmediateWakeup();
        bool started = PollerThread_->Start();
        // A poller that began stopping after the enqueue above still drains the entry;
        // one that was stopping before may have drained already, so abort it here
        // (TakeCallback settles which of the two runs it).
#if !defined(K_SANITIZER_THREAD)
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
        if (!started || PollerThread_->IsStopping()) {
            if (auto taken = TakeCallback(entry)) {
                // Runs on the submitter's own thread, before the entry is returned, and bypasses
                // the invoker.
                taken.Run(true);
            }
        }
        return entry;
    }

    void Cancel(TDelayedExecutorEntryPtr entry)
    {
        if (entry) {
            // Only queued, with no wake-up: a pass applies cancellations before it runs due
            // entries, so a request that arrives before that step is in time.
            PollerThread_->EnqueueCancelation(std::move(entry));
        }
    }

    // The atomic exchange picks a single winner between the poller and a submitter that sees it
    // stopping; later calls get an empty callback. The winner moves the callback out, so nobody
    // else may touch the entry's Callback field.
    static TCallback<void(bool)> TakeCallback(const TDelayedExecutorEntryPtr& entry)
    {
        if (entry->CallbackTaken.exchange(true)) {
            return {};
        }
        return std::move(entry->Callback);
    }

private:
    // The enqueue methods and ScheduleImmediateWakeup may be called from other threads.
    // ScheduledEntries_ and an entry's Canceled and Iterator are used by the poller thread alone,
    // so they are not locked.
    class TPollerThread
        : public TThread
    {
    public:
        TPollerThread()
            : TThread("DelayedPoller", /*shutdownPriority*/ 200)
            , PollFD_(epoll_create1(EPOLL_CLOEXEC))
            , TimerFD_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
        {
            ZR_VERIFY(PollFD_ >= 0);
            ZR_VERIFY(TimerFD_ >= 0);

            auto profiler = NProfiling::TProfiler("/concurrency");
            ScheduledCallbacksGauge_ = profiler.Gauge("/delayed_executor/scheduled_callbacks");
            SubmittedCallbacksCounter_ = profiler.Counter("/delayed_executor/submitted_callbacks");
            CanceledCallbacksCounter_ = profiler.Counter("/delayed_executor/canceled_callbacks");
            StaleCallbacksCounter_ = profiler.Counter("/delayed_executor/stale_callbacks");

            for (int fd : {WakeupHandle_.GetFD(), TimerFD_}) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = fd;
                int result = HandleEintr(epoll_ctl, PollFD_, EPOLL_CTL_ADD, fd, &event);
                ZR_VERIFY(result >= 0);
            }
        }

        ~TPollerThread()
        {
            ZR_VERIFY(close(TimerFD_) == 0);
            ZR_VERIFY(close(PollFD_) == 0);
        }

        void EnqueueSubmission(TDelayedExecutorEntryPtr entry)
        {
            SubmissionQueue_->Enqueue(std::move(entry));
        }

        void EnqueueCancelation(TDelayedExecutorEntryPtr entry)
        {
            CancelationQueue_->Enqueue(std::move(entry));
        }

        void ScheduleImmediateWakeup()
        {
            // The plain load spares submitters a contended write while a wake-up is already
            // pending; the exchange then lets just one of several racing threads raise the handle.
            if (WakeupHandleRaised_.load(std::memory_order_relaxed)) {
                return;
            }
            if (WakeupHandleRaised_.exchange(true)) {
                return;
            }
            WakeupHandle_.Raise();
        }

    private:
        TDelayedExecutorEntrySet ScheduledEntries_;
        // On the heap: the queues are cache-line aligned, beyond what New supports.
        const std::unique_ptr<TRelaxedMpscQueue<TDelayedExecutorEntryPtr>> SubmissionQueue_ =
            std::make_unique<TRelaxedMpscQueue<TDelayedExecutorEntryPtr>>();
        const std::unique_ptr<TRelaxedMpscQueue<TDelayedExecutorEntryPtr>> CancelationQueue_ =
            std::make_unique<TRelaxedMpscQueue<TDelayedExecutorEntryPtr>>();
        // An epoll set watching the wake-up handle and one re-armable one-shot timer.
        const int PollFD_;
        const int TimerFD_;
        TNotificationHandle WakeupHandle_{/*blocking*/ false};
        std::atomic<bool> WakeupHandleRaised_ = false;
        TIntrusivePtr<TActionQueue> DelayedQueue_;
        IInvokerPtr DelayedInvoker_;

        NProfiling::TGauge ScheduledCallbacksGauge_;
        NProfiling::TCounter SubmittedCallbacksCounter_;
        NProfiling::TCounter CanceledCallbacksCounter_;
        NProfiling::TCounter StaleCallbacksCounter_;

        void StartPrologue() override
        {
            DelayedQueue_ = New<TActionQueue>("DelayedExecutor");
            DelayedInvoker_ = DelayedQueue_->GetInvoker();
        }

        void StopPrologue() override
        {
            // The poller may be asleep in epoll_wait without a timeout, so it has to be woken to
            // notice the stop.
            ScheduleImmediateWakeup();
        }

        void ThreadMain() override
        {
            while (!IsStopping()) {
                RunPoll();
                PollerThreadStep();
            }

            for (const auto& entry : ScheduledEntries_) {
                // Dropped first because clear() invalidates it, while a cookie may keep the entry
                // itself alive.
                entry->Iterator.reset();
                RunCallback(entry, true);
            }
            ScheduledEntries_.clear();

            TDelayedExecutorEntryPtr entry;
            while (SubmissionQueue_->TryDequeue(&entry)) {
                RunCallback(entry, true);
            }
            // Pending cancellations come too late to matter, since the callbacks have already been
            // dispatched as aborted; draining just releases the entries.
            while (CancelationQueue_->TryDequeue(&entry)) {
            }
            entry.Reset();

            // Comes after the loops above, since they may still post aborted callbacks to this
            // queue.
            DelayedQueue_->Shutdown(/*graceful*/ true);
        }

        void RunPoll()
        {
            epoll_event events[2];
            // No timeout: an idle poller sleeps until the wake-up handle or the timer becomes
            // readable. Both are watched level-triggered, so each must be consumed below or the
            // next wait would return at once.
            int count = HandleEintr(epoll_wait, PollFD_, events, 2, -1);
            for (int index = 0; index < count; ++index) {
                int fd = events[index].data.fd;
                if (fd == TimerFD_) {
                    // Consume the expiration so the timer stops reporting readiness.
                    uint64_t expirations;
                    [[maybe_unused]] auto bytesRead = HandleEintr(read, TimerFD_, &expirations, sizeof(expirations));
                } else if (fd == WakeupHandle_.GetFD()) {
                    WakeupHandle_.Clear();
                } else {
                    ZR_ABORT();
                }
            }
            // Lowered after Clear and before the queues are read. Were it lowered before Clear, a
            // raise landing in between could be erased while the flag stayed true, and later
            // wake-ups would be skipped. A submitter that still finds it true has already queued
            // its entry, and the coming pass picks that up.
            WakeupHandleRaised_.store(false);
        }

        void PollerThreadStep()
        {
            ProcessQueues();

            if (ScheduledEntries_.empty()) {
                return;
            }

            auto deadline = (*ScheduledEntries_.begin())->Deadline;
            auto delay = deadline - GetInstant();
            ScheduleDelayedWakeup(std::max(CoalescingInterval, delay));
        }

        void ScheduleDelayedWakeup(TDuration delay)
        {
            // Whole milliseconds, as the timer's resolution; a zero value would disarm
            // the timer, so under a millisecond it fires at once.
            auto milliseconds = delay.MilliSeconds();
            itimerspec spec{};
            if (milliseconds == 0) {
                spec.it_value.tv_nsec = 1;
            } else {
                // Rounding down makes the timer fire early rather than late: 1500.7 ms gives 1 s
                // and 500'000'000 ns, and the next pass arms it again if the entry is not due yet.
                spec.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
                spec.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1'000'000;
            }
            int result = HandleEintr(timerfd_settime, TimerFD_, 0, &spec, static_cast<itimerspec*>(nullptr));
            ZR_VERIFY(result >= 0);
        }

        void ProcessQueues()
        {
            // One instant serves the whole pass, so the loop over due entries does not chase those
            // that become due while it runs.
            auto now = TInstant::Now();

            {
                int submittedCallbacks = 0;
                TDelayedExecutorEntryPtr entry;
                while (SubmissionQueue_->TryDequeue(&entry)) {
                    // A submission and its cancellation may both arrive after this queue was
                    // drained but before the cancellation queue was. The entry is then marked
                    // canceled first and turns up here on a later pass.
                    if (entry->Canceled) {
                        continue;
                    }
                    if (entry->Deadline + LateWarningThreshold < now) {
                        StaleCallbacksCounter_.Increment(1);
                        ZR_LOG_DEBUG(ConcurrencyLogger, "Found a late delayed submitted callback (Deadline: %v, Now: %v)",
                            entry->Deadline,
                            now);
                    }
                    auto [it, inserted] = ScheduledEntries_.insert(entry);
                    ZR_VERIFY(inserted);
                    entry->Iterator = it;
                    ++submittedCallbacks;
                }
                SubmittedCallbacksCounter_.Increment(submittedCallbacks);
            }

            {
                int canceledCallbacks = 0;
                TDelayedExecutorEntryPtr entry;
                while (CancelationQueue_->TryDequeue(&entry)) {
                    // Copies of a cookie can cancel the same entry more than once; count it once.
                    if (entry->Canceled) {
                        continue;
                    }
                    entry->Canceled = true;
                    // Taking the callback and dropping it keeps anyone from running it later, even
                    // if a cookie keeps the entry alive. If it was already taken, this gets an
                    // empty one.
                    TakeCallback(entry);
                    // Unset if the entry has already run or has not been scheduled yet.
                    if (entry->Iterator) {
                        ScheduledEntries_.erase(*entry->Iterator);
                        entry->Iterator.reset();
                    }
                    ++canceledCallbacks;
                }
                CanceledCallbacksCounter_.Increment(canceledCallbacks);
            }

            ScheduledCallbacksGauge_.Update(ScheduledEntries_.size());

            while (!ScheduledEntries_.empty()) {
                auto it = ScheduledEntries_.begin();
                const auto& entry = *it;
                // The set is sorted, so the first entry that is not due ends the pass: one due 80
                // microseconds from now still runs, one due in 150 waits.
                if (entry->Deadline > now + CoalescingInterval) {
                    break;
                }
                if (entry->Deadline + LateWarningThreshold < now) {
                    StaleCallbacksCounter_.Increment(1);
                    ZR_LOG_DEBUG(ConcurrencyLogger, "Found a late delayed scheduled callback (Deadline: %v, Now: %v)",
                        entry->Deadline,
                        now);
                }
                RunCallback(entry, false);
                // The reference points into the set's own node, so the entry must not be used
                // after the erase.
                entry->Iterator.reset();
                ScheduledEntries_.erase(it);
            }
        }

        void RunCallback(const TDelayedExecutorEntryPtr& entry, bool aborted)
        {
            auto callback = TakeCallback(entry);
            if (!callback) {
                return;
            }
            const auto& invoker = entry->Invoker ? entry->Invoker : DelayedInvoker_;
            // The wrapper carries no context of the poller thread; the callback brings
            // whatever it captured itself.
            invoker->Invoke(Bind</*Propagate*/ false>([callback = std::move(callback), aborted] {
                callback.Run(aborted);
            }));
        }
    };

    const TIntrusivePtr<TPollerThread> PollerThread_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NDetail

TDelayedExecutorCookie TDelayedExecutor::Submit(
    TCallback<void(bool)> callback,
    TDuration delay,
    IInvokerPtr invoker)
{
    return NDetail::TDelayedExecutorImpl::Get()->Submit(std::move(callback), delay, std::move(invoker));
}

TDelayedExecutorCookie TDelayedExecutor::Submit(
    TCallback<void(bool)> callback,
    TInstant deadline,
    IInvokerPtr invoker)
{
    return NDetail::TDelayedExecutorImpl::Get()->Submit(std::move(callback), deadline, std::move(invoker));
}

void TDelayedExecutor::CancelAndClear(TDelayedExecutorCookie& cookie)
{
    // This only queues the cancellation: a callback already handed to its invoker, or taken before
    // the poller sees the request, still runs.
    NDetail::TDelayedExecutorImpl::Get()->Cancel(std::move(cookie));
    // Leaves the cookie null, and Cancel skips null, so calling this again cancels nothing.
    cookie.Reset();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

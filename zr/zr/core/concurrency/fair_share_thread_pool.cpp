// GCC 12 misreads the counter of a class with a virtual base reached through two paths
// (the pool object) as an out-of-bounds access.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "fair_share_thread_pool.h"
#include "private.h"

#include "invoker_queue.h"
#include "scheduler_thread.h"
#include "single_queue_scheduler_thread.h"
#include "thread_pool_detail.h"

#include <zr/zr/core/actions/event_count.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/ring_queue.h>

#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/memory/weak_ptr.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/hash.h>
#include <util/system/guard.h>

#include <array>
#include <atomic>
#include <vector>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Actions that ran or waited longer than this are logged.
constexpr TDuration LogDurationThreshold = TDuration::Seconds(1);

// TBucket refers to both types before they are defined, which is why its destructor and Invoke are
// defined after TFairShareQueue.
class TFairShareQueue;
class THeapItem;

////////////////////////////////////////////////////////////////////////////////

// One named invoker of the pool. All fields but Name and Parent are guarded by the
// queue's HeapLock_.
class TBucket
    : public IInvoker
{
public:
    TBucket(TString name, TWeakPtr<TFairShareQueue> parent)
        : Name(std::move(name))
        , Parent(std::move(parent))
        , RefCounter_(static_cast<const TRefCounted*>(this))
    { }

    ~TBucket();

    void Invoke(TCallback<void()> callback) override;

    TThreadId GetThreadId() const override
    {
        return InvalidThreadId;
    }

    bool CheckAffinity(const IInvokerPtr& invoker) const override
    {
        // Affinity is plain identity: another bucket of the same pool does not match.
        return invoker.Get() == static_cast<const IInvoker*>(this);
    }

    // Runs on a worker as the bound body of a queued action. The guard makes this bucket the
    // current invoker for the length of the callback.
    void RunCallback(const TCallback<void()>& callback)
    {
        TCurrentInvokerGuard currentInvokerGuard(TIntrusivePtr<IInvoker>(this));
        callback();
    }

    // Moves every queued action out (the caller destroys them outside the lock).
    void Drain(std::vector<TEnqueuedAction>* dropped)
    {
        while (!Queue.empty()) {
            dropped->push_back(std::move(Queue.front()));
            Queue.pop();
        }
    }

    const TString Name;
    const TWeakPtr<TFairShareQueue> Parent;

    // Whenever HeapLock_ is free, a bucket is in the heap exactly when this queue is not empty;
    // Invoke, GetStarvingBucket and TFairShareQueue::Drain each restore that before unlocking.
    TRingQueue<TEnqueuedAction> Queue;
    // Points into the storage of Heap_, or is null while the bucket is not in the heap.
    THeapItem* HeapIterator = nullptr;
    TCpuDuration WaitTime = 0;
    // CPU time charged to the bucket, in clock ticks; the heap is ordered by it, smallest first.
    TCpuDuration ExcessTime = 0;
    // How many workers are running an action of this bucket. While it is above zero, the bucket
    // keeps its ExcessTime when it re-enters the heap.
    int CurrentExecutions = 0;

private:
    friend const TRefCounter* GetRefCounter(const TBucket* bucket);

    // The counter sits in a virtual base; reaching it through the object would read the
    // vtable pointer, which a dying bucket rewrites while another thread may be testing
    // its weak pointer in the name map. The address is taken once, here.
    const TRefCounter* const RefCounter_;
};

// Found by the pointers' unqualified calls in place of the generic template.
const TRefCounter* GetRefCounter(const TBucket* bucket)
{
    return bucket->RefCounter_;
}

using TBucketPtr = TIntrusivePtr<TBucket>;

////////////////////////////////////////////////////////////////////////////////

// An element of the queue's heap; keeps its bucket's back pointer up to date on every move.
class THeapItem
{
public:
    explicit THeapItem(TBucketPtr bucket)
        : Bucket(std::move(bucket))
    {
        AdjustBackReference();
    }

    // Growth of the heap vector also comes through here, so back pointers survive a reallocation.
    THeapItem(THeapItem&& other) noexcept
        : Bucket(std::move(other.Bucket))
    {
        other.Bucket.Reset();
        AdjustBackReference();
    }

    // The target should be a hole left by an earlier move, as in the sift methods: a bucket
    // overwritten here would keep its old HeapIterator.
    THeapItem& operator=(THeapItem&& other) noexcept
    {
        Bucket = std::move(other.Bucket);
        other.Bucket.Reset();
        AdjustBackReference();
        return *this;
    }

    ~THeapItem()
    {
        // A moved-from item has no bucket and must leave the back pointer alone, since the item
        // that took the bucket has already set it.
        if (Bucket) {
            Bucket->HeapIterator = nullptr;
        }
    }

    bool operator<(const THeapItem& other) const
    {
        return Bucket->ExcessTime < other.Bucket->ExcessTime;
    }

    TBucketPtr Bucket;

private:
    void AdjustBackReference()
    {
        if (Bucket) {
            Bucket->HeapIterator = this;
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

class TFairShareQueue
    : public TRefCounted
{
public:
    TFairShareQueue(
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        const NProfiling::TTagSet& tags)
        : CallbackEventCount_(std::move(callbackEventCount))
    {
        auto profiler = NProfiling::TProfiler("/fair_share_queue").WithHot().WithTags(tags);
        BucketCounter_ = profiler.Gauge("/buckets");
        SizeCounter_ = profiler.Summary("/size");
        WaitTimeCounter_ = profiler.Timer("/time/wait");
        ExecTimeCounter_ = profiler.Timer("/time/exec");
        TotalTimeCounter_ = profiler.Timer("/time/total");
    }

    ~TFairShareQueue()
    {
        // Queued actions hold strong references to the bucket that holds them. Draining breaks
        // this cycle; releasing the heap items alone would leave such buckets alive.
        Shutdown();
    }

    IInvokerPtr GetInvoker(const TString& name)
    {
        TBucketPtr bucket;
        {
            auto guard = Guard(MapLock_);
            auto [it, inserted] = NameToBucket_.emplace(name, TWeakPtr<TBucket>());
            // The map holds weak pointers, so a name may outlive its bucket. An expired entry gets
            // a fresh bucket in place, and the old one's RemoveBucket then leaves the entry alone.
            bucket = it->second.Lock();
            if (!bucket) {
                bucket = New<TBucket>(name, MakeWeak(this));
                it->second = bucket;
            }
            BucketCounter_.Update(NameToBucket_.size());
        }
        return bucket;
    }

    void Invoke(TCallback<void()> callback, TBucket* bucket)
    {
        {
            auto guard = Guard(HeapLock_);
            QueueSize_.fetch_add(1, std::memory_order_relaxed);

            if (!bucket->HeapIterator) {
                // The assignment works both ways: with the front at 500, an idle bucket at 20 and
                // one at 900 both enter at 500. A bucket with running actions keeps its balance,
                // so it cannot shed its charge by submitting more work. With an empty heap there
                // is no minimum to copy and the old value stays.
                if (bucket->CurrentExecutions == 0 && !Heap_.empty()) {
                    // Idle time earns no credit: enter level with the current minimum.
                    bucket->ExcessTime = Heap_.front().Bucket->ExcessTime;
                }
                Heap_.emplace_back(TBucketPtr(bucket));
                // An item rises past equal keys, so a bucket that entered level with the minimum
                // climbs to the root.
                SiftUp(Heap_.size() - 1);
                ZR_VERIFY(bucket->HeapIterator);
            }

            ZR_ASSERT(callback);

            TEnqueuedAction action;
            action.Finished = false;
            action.EnqueuedAt = GetCpuInstant();
            // The bound strong pointer keeps the bucket alive while the action waits and runs,
            // even if the caller has dropped its invoker.
            action.Callback = Bind(&TBucket::RunCallback, TBucketPtr(bucket), std::move(callback));
            bucket->Queue.push(std::move(action));
        }
        // Notified after the push, so that a woken worker can find the action, and after
        // unlocking, so that it does not spin on HeapLock_.
        CallbackEventCount_->NotifyOne();
    }

    void RemoveBucket(TBucket* bucket)
    {
        auto guard = Guard(MapLock_);
        auto it = NameToBucket_.find(bucket->Name);
        // Called from the bucket's destructor, when its own weak pointer has expired. A live entry
        // means GetInvoker has already reused the name, and erasing it would lose the new bucket.
        if (it != NameToBucket_.end() && it->second.IsExpired()) {
            NameToBucket_.erase(it);
        }
        BucketCounter_.Update(NameToBucket_.size());
    }

    void Configure(int threadCount)
    {
        // Bounds the scan in AccountCurrentlyExecutingBuckets. An action still running at an index
        // past a lowered count is charged in EndExecute instead.
        ThreadCount_.store(threadCount);
    }

    // Takes the next action for the worker at this index, or returns an empty callback when
    // nothing is queued. The previous action must have been closed by EndExecute, which the
    // asserts check.
    TCallback<void()> BeginExecute(TEnqueuedAction* action, int index)
    {
        auto& threadState = ThreadStates_[index];
        ZR_ASSERT(!threadState.Bucket);
        ZR_ASSERT(action && action->Finished);

        auto now = GetCpuInstant();
        std::vector<TBucketPtr> listedBuckets;
        {
            auto guard = Guard(HeapLock_);
            auto bucket = GetStarvingBucket(action, now, &listedBuckets);
            if (!bucket) {
                guard.Release();
                return {};
            }

            ++bucket->CurrentExecutions;
            // This reference keeps the bucket alive until EndExecute can charge it, even after the
            // callback and its own reference are gone.
            threadState.Bucket = bucket;
            threadState.AccountedAt = now;
            action->StartedAt = now;
            bucket->WaitTime = action->StartedAt - action->EnqueuedAt;
        }
        // listedBuckets may hold the last reference to a bucket: dropped here, unlocked.
        listedBuckets.clear();

        ZR_ASSERT(action && !action->Finished);
        WaitTimeCounter_.Record(CpuDurationToDuration(action->StartedAt - action->EnqueuedAt));
        return std::move(action->Callback);
    }

    void EndExecute(TEnqueuedAction* action, int index)
    {
        auto& threadState = ThreadStates_[index];
        // An empty slot means that BeginExecute found no work, so there is nothing to close.
        if (!threadState.Bucket) {
            return;
        }

        ZR_ASSERT(action);
        if (action->Finished) {
            return;
        }

        auto now = GetCpuInstant();
        action->FinishedAt = now;

        // The action is counted until it ends, not until it is dequeued. fetch_sub returns the old
        // value, hence the extra - 1: a counter at 3 records 2.
        auto queueSize = QueueSize_.fetch_sub(1, std::memory_order_relaxed) - 1;
        SizeCounter_.Record(queueSize);

        auto waitTime = CpuDurationToDuration(action->StartedAt - action->EnqueuedAt);
        auto execTime = CpuDurationToDuration(action->FinishedAt - action->StartedAt);
        auto totalTime = CpuDurationToDuration(action->FinishedAt - action->EnqueuedAt);
        ExecTimeCounter_.Record(execTime);
        TotalTimeCounter_.Record(totalTime);

        if (execTime > LogDurationThreshold) {
            ZR_LOG_DEBUG(ConcurrencyLogger, "Callback execution took too long (Wait: %v, Execution: %v, Total: %v)",
                waitTime,
                execTime,
                totalTime);
        }
        if (waitTime > LogDurationThreshold) {
            ZR_LOG_DEBUG(ConcurrencyLogger, "Callback wait took too long (Wait: %v, Execution: %v, Total: %v)",
                waitTime,
                execTime,
                totalTime);
        }

        action->Finished = true;

        TBucketPtr bucket;
        {
            auto guard = Guard(HeapLock_);
            // The slot is emptied under the lock because other workers scan the slots in
            // AccountCurrentlyExecutingBuckets.
            bucket = std::move(threadState.Bucket);
            threadState.Bucket.Reset();
            // Charges just the part not accounted yet. For an action started at 100, a scan by
            // another worker at 160 charges 60 and the end at 190 charges 30, 90 in total.
            UpdateExcessTime(bucket.Get(), now - threadState.AccountedAt);
            ZR_VERIFY(bucket->CurrentExecutions-- > 0);
        }
        // The bucket may die here, outside HeapLock_.
    }

    void Shutdown()
    {
        Drain();
    }

    // Drops every queued action and takes the drained buckets out of the heap, so that
    // workers asking for work afterwards find a consistent (empty) heap.
    void Drain()
    {
        std::vector<TEnqueuedAction> dropped;
        std::vector<TBucketPtr> buckets;
        {
            auto guard = Guard(HeapLock_);
            // Visiting the heap is enough to find the queued actions, since a bucket with a
            // non-empty queue is in it. Actions already running are not touched.
            for (auto& item : Heap_) {
                item.Bucket->Drain(&dropped);
                // Cleared by hand: once the bucket is moved out of the item, the item's destructor
                // no longer does it.
                item.Bucket->HeapIterator = nullptr;
                buckets.push_back(std::move(item.Bucket));
                item.Bucket.Reset();
            }
            Heap_.clear();
        }
        // Dropped callbacks (and possibly the buckets) are destroyed without the lock, so
        // their destructors may invoke into this queue again.
        dropped.clear();
        buckets.clear();
    }

private:
    // One slot per worker index, with Bucket set while an action runs. Bucket is written by its
    // own worker under HeapLock_, which is why that worker may test it without the lock; others
    // read it and advance AccountedAt under the lock.
    struct TThreadState
    {
        TCpuInstant AccountedAt = 0;
        TBucketPtr Bucket;
    };

    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;

    // Guards Heap_, the buckets' scheduling fields and ThreadStates_. Where both locks are needed,
    // this one is taken before MapLock_.
    NThreading::TSpinLock HeapLock_;
    std::vector<THeapItem> Heap_;

    std::atomic<int> ThreadCount_ = 0;
    std::array<TThreadState, TThreadPoolBase::MaxThreadCount> ThreadStates_;

    NThreading::TSpinLock MapLock_;
    THashMap<TString, TWeakPtr<TBucket>> NameToBucket_;

    std::atomic<int> QueueSize_ = 0;

    NProfiling::TGauge BucketCounter_;
    NProfiling::TSummary SizeCounter_;
    NProfiling::TEventTimer WaitTimeCounter_;
    NProfiling::TEventTimer ExecTimeCounter_;
    NProfiling::TEventTimer TotalTimeCounter_;

    // Under HeapLock_. Buckets read for the trace listing go to *listedBuckets, to be
    // released by the caller after the locks.
    TBucket* GetStarvingBucket(TEnqueuedAction* action, TCpuInstant now, std::vector<TBucketPtr>* listedBuckets)
    {
        // Must come before the front is read, so that running actions count against their buckets.
        // With A and B both at 0 and A running for 50 ticks, A moves to 50 and B is chosen.
        AccountCurrentlyExecutingBuckets(now);

        // The listing walks every name under both locks, so it is built only when trace logging is
        // on.
        if (ConcurrencyLogger.IsLevelEnabled(NLogging::ELogLevel::Trace)) {
            TStringBuilder listing;
            {
                auto guard = Guard(MapLock_);
                bool first = true;
                for (const auto& [name, weakBucket] : NameToBucket_) {
                    listing.AppendString(first ? TStringBuf() : TStringBuf(", "));
                    first = false;
                    if (auto bucket = weakBucket.Lock()) {
                        listing.AppendFormat("(%v %v)",
                            name,
                            CpuDurationToDuration(bucket->ExcessTime).MilliSeconds());
                        // Dropping a last reference here would run the bucket's destructor, whose
                        // RemoveBucket takes MapLock_ again and would spin forever.
                        listedBuckets->push_back(std::move(bucket));
                    } else {
                        // The bucket is gone, but its destructor has not erased the name yet.
                        listing.AppendFormat("(%v *)", name);
                    }
                }
            }
            ZR_LOG_TRACE(ConcurrencyLogger, "Buckets: [[%v]]", listing.Flush());
        }

        if (Heap_.empty()) {
            return nullptr;
        }

        auto* bucket = Heap_.front().Bucket.Get();
        ZR_VERIFY(!bucket->Queue.empty());

        *action = std::move(bucket->Queue.front());
        bucket->Queue.pop();

        if (bucket->Queue.empty()) {
            // The heap's reference goes; the action's callback still holds the bucket.
            ExtractHeap();
            // Destroying the item also clears the bucket's HeapIterator, so the next Invoke puts
            // the bucket back into the heap.
            Heap_.pop_back();
        }

        return bucket;
    }

    void AccountCurrentlyExecutingBuckets(TCpuInstant now)
    {
        int threadCount = ThreadCount_.load();
        for (int index = 0; index < threadCount; ++index) {
            auto& threadState = ThreadStates_[index];
            if (!threadState.Bucket) {
                continue;
            }
            auto delta = now - threadState.AccountedAt;
            // Moving the mark forward keeps the same span from being charged twice. Workers are
            // charged separately, so two of them running one bucket for 10 ticks add 20.
            threadState.AccountedAt = now;
            UpdateExcessTime(threadState.Bucket.Get(), delta);
        }
    }

    void UpdateExcessTime(TBucket* bucket, TCpuDuration delta)
    {
        bucket->ExcessTime += delta;
        // A bucket whose last queued action is running is out of the heap: its total changes and
        // there is nothing to reorder. Otherwise the larger key may have to sink.
        if (auto* item = bucket->HeapIterator) {
            // The back pointer gives the position by subtraction, which works because item moves
            // keep it pointing into Heap_.
            size_t indexInHeap = item - Heap_.data();
            ZR_VERIFY(indexInHeap < Heap_.size());
            SiftDown(indexInHeap, Heap_.size());
        }
    }

    // Heap rules: an item rises above parents with an equal key and sinks below children
    // with an equal key (the right one on a tie).
    void SiftUp(size_t index)
    {
        if (index == 0) {
            return;
        }
        // The item is lifted out and parents move down into the hole, one move per level instead
        // of a swap; back pointers follow with each move.
        THeapItem item = std::move(Heap_[index]);
        while (index > 0) {
            size_t parent = (index - 1) / 2;
            if (Heap_[parent] < item) {
                break;
            }
            Heap_[index] = std::move(Heap_[parent]);
            index = parent;
        }
        Heap_[index] = std::move(item);
    }

    void SiftDown(size_t index, size_t end)
    {
        THeapItem item = std::move(Heap_[index]);
        while (true) {
            // With keys 7, 3, 3 and index 0, the tie selects the right child: 3 moves to the root
            // and 7 lands in slot 2. Slots from end onward are left alone, which ExtractHeap
            // relies on.
            size_t child = 2 * index + 1;
            if (child >= end) {
                break;
            }
            if (child + 1 < end && !(Heap_[child] < Heap_[child + 1])) {
                ++child;
            }
            if (item < Heap_[child]) {
                break;
            }
            Heap_[index] = std::move(Heap_[child]);
            index = child;
        }
        Heap_[index] = std::move(item);
    }

    void ExtractHeap()
    {
        // Moves the root to the last slot, for the caller to pop, and restores order in front of
        // it. Keys 3, 5, 9 become 9, 5, 3 and, after sifting the first two, 5, 9, 3.
        ZR_ASSERT(!Heap_.empty());
        size_t last = Heap_.size() - 1;
        if (last > 0) {
            THeapItem front = std::move(Heap_[0]);
            Heap_[0] = std::move(Heap_[last]);
            Heap_[last] = std::move(front);
            SiftDown(0, last);
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

TBucket::~TBucket()
{
    // The lock fails once the queue itself is going away; its name map goes with it, so no entry
    // needs erasing.
    if (auto parent = Parent.Lock()) {
        parent->RemoveBucket(this);
    }
}

void TBucket::Invoke(TCallback<void()> callback)
{
    // Without a live queue the callback is destroyed without being run, and the caller is not
    // told.
    if (auto parent = Parent.Lock()) {
        parent->Invoke(std::move(callback), this);
    }
}

////////////////////////////////////////////////////////////////////////////////

class TFairShareThread
    : public TSchedulerThread
{
public:
    TFairShareThread(
        TIntrusivePtr<TFairShareQueue> queue,
        TIntrusivePtr<NThreading::TEventCount> callbackEventCount,
        const TString& threadGroupName,
        const TString& threadName,
        int index)
        : TSchedulerThread(std::move(callbackEventCount), threadGroupName, threadName, /*shutdownPriority*/ 0)
        , Queue_(std::move(queue))
        , Index_(index)
    { }

protected:
    TCallback<void()> BeginExecute() override
    {
        return Queue_->BeginExecute(&CurrentAction_, Index_);
    }

    void EndExecute() override
    {
        Queue_->EndExecute(&CurrentAction_, Index_);
    }

private:
    const TIntrusivePtr<TFairShareQueue> Queue_;
    // Selects this worker's slot in ThreadStates_, so two live threads must not share an index.
    const int Index_;
    // Carries the timestamps from BeginExecute to EndExecute; the callback itself is moved out
    // when the action begins.
    TEnqueuedAction CurrentAction_;
};

////////////////////////////////////////////////////////////////////////////////

class TFairShareThreadPool
    : public IFairShareThreadPool
    , public TThreadPoolBase
{
public:
    TFairShareThreadPool(int threadCount, const TString& threadNamePrefix)
        : TThreadPoolBase(threadNamePrefix)
        , CallbackEventCount_(New<NThreading::TEventCount>())
        , Queue_(New<TFairShareQueue>(CallbackEventCount_, GetThreadTags(threadNamePrefix)))
    {
        // Done in the body, after the event count and the queue exist, because SpawnThread hands
        // both to new threads.
        Configure(threadCount);
        EnsureStarted();
    }

    ~TFairShareThreadPool()
    {
        // Called while this class's DoShutdown override is still in effect; from the base
        // destructor the call would no longer reach it, and the queue would not be drained there.
        Shutdown();
    }

    IInvokerPtr GetInvoker(const TString& name) override
    {
        EnsureStarted();
        return Queue_->GetInvoker(name);
    }

    void Configure(int threadCount) override
    {
        TThreadPoolBase::Configure(threadCount);
    }

    void Shutdown() override
    {
        TThreadPoolBase::Shutdown();
    }

protected:
    void DoShutdown() override
    {
        // Waiting actions are dropped before the base class shuts down, so workers still asking
        // for work find the heap empty.
        Queue_->Shutdown();
        TThreadPoolBase::DoShutdown();
    }

    TCallback<void()> MakeFinalizerCallback() override
    {
        auto stopThreads = TThreadPoolBase::MakeFinalizerCallback();
        // Captures the queue rather than the pool, so the finalizer does not depend on the pool
        // object's members.
        return [queue = Queue_, stopThreads = std::move(stopThreads)] {
            stopThreads();
            // Whatever was invoked while the workers were stopping is dropped now.
            queue->Drain();
        };
    }

    void DoConfigure(int threadCount) override
    {
        Queue_->Configure(threadCount);
        TThreadPoolBase::DoConfigure(threadCount);
    }

    TSchedulerThreadBasePtr SpawnThread(int index) override
    {
        // The thread shares the event count that TFairShareQueue::Invoke notifies; a separate one
        // would leave it asleep when work arrives.
        return New<TFairShareThread>(Queue_, CallbackEventCount_, ThreadNamePrefix_, MakeThreadName(index), index);
    }

private:
    // Must stay declared before Queue_: members are initialized in declaration order, and the
    // queue's constructor receives this pointer.
    const TIntrusivePtr<NThreading::TEventCount> CallbackEventCount_;
    const TIntrusivePtr<TFairShareQueue> Queue_;
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

IFairShareThreadPoolPtr CreateFairShareThreadPool(int threadCount, const TString& threadNamePrefix)
{
    return New<TFairShareThreadPool>(threadCount, threadNamePrefix);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

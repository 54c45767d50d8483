/*
 * Runs queued jobs on a fixed set of worker threads and lends those workers out as threads of a
 * factory. Start builds a TImpl holding the queue, locks and workers of one run; Stop destroys it.
 * Add pushes a job pointer under QueueLock and signals JobPushed; a worker pops it, signals
 * JobPopped for adders waiting for room, and processes it with the lock released. Shutdown raises
 * Stopping_, lets the workers empty the queue and waits for LiveThreads_ to reach 0. Fork handlers
 * mark each registered TImpl in the child, where the next Add replaces it.
 */
#include "pool.h"

#include <util/generic/fastqueue.h>
#include <util/generic/intrlist.h>
#include <util/generic/singleton.h>
#include <util/generic/vector.h>
#include <util/stream/output.h>
#include <util/stream/std.h>
#include <util/string/cast.h>
#include <util/system/condvar.h>
#include <util/system/event.h>
#include <util/system/guard.h>
#include <util/system/kassert.h>
#include <util/system/mutex.h>
#include <util/system/spinlock.h>
#include <util/system/thread.h>

#include <atomic>
#include <pthread.h>

// --- IThreadPool ----------------------------------------------------------------------

IThreadPool::TTsr::~TTsr()
{
    // Destructors are noexcept by default, so an exception leaving this one would end the process
    // through std::terminate.
    try {
        Pool_->DestroyThreadSpecificResource(Data_);
    } catch (...) {
    }
}

IThreadPool::~IThreadPool() = default;

void* IThreadPool::CreateThreadSpecificResource()
{
    return nullptr;
}

void IThreadPool::DestroyThreadSpecificResource(void* resource)
{
    // The default pair of hooks carries no data, so a pool whose CreateThreadSpecificResource
    // returns something has to override this one too.
    K_ASSERT(resource == nullptr);
    (void)resource;
}

void IThreadPool::SafeAdd(IObjectInQueue* obj)
{
    K_ENSURE_EX(Add(obj), TThreadPoolException() << "can not add object to queue");
}

namespace {
// A thread of a pool: its body runs as one job of the pool.
class TPoolThread : public IThreadFactory::IThread
{
    // The job that stands in the pool's queue. The queue holds a bare pointer and no reference, so
    // the owner must keep its own reference until Process has taken one.
    class TThreadImpl : public IObjectInQueue
        , public TAtomicRefCount<TThreadImpl>
    {
    public:
        explicit TThreadImpl(IThreadFactory::IThreadAble* func)
            : Func_(func)
            , Start_(TSystemEvent::ManualReset)
            , Complete_(TSystemEvent::ManualReset)
        {
        }

        void WaitForStart() noexcept
        {
            Start_.Wait();
        }

        void WaitForComplete() noexcept
        {
            Complete_.Wait();
        }

    private:
        void Process(void*) override
        {
            // Taken before Start_ is signalled: from then on the owner may drop its reference, and
            // this one keeps the events alive until Complete_.Signal() has returned.
            TIntrusivePtr<TThreadImpl> self(this);
            Start_.Signal();
            // The exception ends here and Join() returns as after a normal run. It never reaches
            // the worker, so the pool's CatchExceptions setting plays no part.
            try {
                Func_->Execute();
            } catch (...) {
            }
            Complete_.Signal();
        }

        IThreadFactory::IThreadAble* Func_;
        TSystemEvent Start_;
        TSystemEvent Complete_;
    };

public:
    explicit TPoolThread(IThreadPool* parent) noexcept
        : Parent_(parent)
    {
    }

    // Blocks until a worker has begun the body, because the queue's bare pointer would otherwise
    // be left dangling. It does not wait for the body to finish, so the IThreadAble has to outlive
    // its run by other means. After Join() or a refused start Impl_ is empty and nothing is waited
    // for.
    ~TPoolThread() override
    {
        if (Impl_) {
            Impl_->WaitForStart();
        }
    }

private:
    void DoRun(IThreadFactory::IThreadAble* func) override
    {
        // This reference is held across SafeAdd. A pool with 0 threads runs Process inside that
        // call, where self would otherwise be the only reference and would delete the job on
        // return. Impl_ is set only once the job has been accepted.
        TIntrusivePtr<TThreadImpl> impl(new TThreadImpl(func));
        Parent_->SafeAdd(impl.Get());
        Impl_.Swap(impl);
    }

    void DoJoin() override
    {
        if (Impl_) {
            Impl_->WaitForComplete();
            Impl_.Reset();
        }
    }

    IThreadPool* Parent_;
    TIntrusivePtr<TThreadImpl> Impl_;
};
}

IThreadFactory::IThread* IThreadPool::DoCreate()
{
    return new TPoolThread(this);
}

TThreadPoolBase::TThreadPoolBase(const TThreadPoolParams& params)
    : TThreadFactoryHolder(params.ThreadFactory)
    , Params(params)
{
}

// --- TThreadPool::TImpl ---------------------------------------------------------------

namespace {
// Names the workers of one TImpl. The index follows the order in which workers arrive here, not
// the order of their creation, and starts at 0 again with each Start: prefix "w" with 3 workers
// gives w0, w1 and w2 every time.
class TThreadNamer
{
public:
    explicit TThreadNamer(const TThreadPoolParams& params)
        : ThreadName_(params.ThreadName)
        , NumberThreads_(params.NumberThreads)
    {
    }

    explicit operator bool() const noexcept
    {
        return !ThreadName_.empty();
    }

    void SetCurrentThreadName()
    {
        if (NumberThreads_) {
            const TString name = ThreadName_ + ToString(NextIndex_.fetch_add(1));
            TThread::SetCurrentThreadName(name.c_str());
        } else {
            TThread::SetCurrentThreadName(ThreadName_.c_str());
        }
    }

private:
    TString ThreadName_;
    bool NumberThreads_;
    std::atomic<size_t> NextIndex_{0};
};

struct TRestarterTag
{
};
}

// One run of the pool, from Start to Stop, and at the same time the body that its workers execute.
// It therefore has to outlive them, which the destructor ensures by waiting for LiveThreads_ to
// reach 0, except in a forked child.
class TThreadPool::TImpl : public IThreadFactory::IThreadAble
    , public TIntrusiveListItem<TImpl, TRestarterTag>
{
public:
    // Keeps the running implementations; in a forked child it marks each of them, so that
    // the pool restarts on its next Add. Its lock has no owner, so the child may release
    // the lock that the parent's prepare handler took.
    class TAtforkQueueRestarter
    {
    public:
        static TAtforkQueueRestarter& Get()
        {
            return *SingletonWithPriority<TAtforkQueueRestarter, 256>();
        }

        TAtforkQueueRestarter()
        {
            // pthread_atfork has no counterpart that removes handlers, so they stay for the life
            // of the process. Instance_ makes them do nothing before it is set and after the
            // registry is destroyed.
            K_VERIFY(pthread_atfork(ProcessPrepare, ProcessParent, ProcessChild) == 0, " pthread_atfork failed");
            Instance_.store(this);
        }

        ~TAtforkQueueRestarter()
        {
            Instance_.store(nullptr);
        }

        void RegisterObject(TImpl* obj) noexcept
        {
            TGuard<TAdaptiveLock> guard(Lock_);
            RegisteredObjects_.PushBack(obj);
        }

        void UnregisterObject(TImpl* obj) noexcept
        {
            TGuard<TAdaptiveLock> guard(Lock_);
            obj->TIntrusiveListItem<TImpl, TRestarterTag>::Unlink();
        }

    private:
        // Another thread registering or unregistering at the moment of the fork must not
        // leave the list locked (or half-linked) in the child.
        static void ProcessPrepare() noexcept
        {
            if (TAtforkQueueRestarter* self = Instance_.load()) {
                self->Lock_.Acquire();
            }
        }

        static void ProcessParent() noexcept
        {
            if (TAtforkQueueRestarter* self = Instance_.load()) {
                self->Lock_.Release();
            }
        }

        static void ProcessChild() noexcept
        {
            // The lock has been held since ProcessPrepare, so the list is whole. Only flags are
            // set here; the new threads are left to the next Add, outside the fork handler.
            if (TAtforkQueueRestarter* self = Instance_.load()) {
                for (TImpl& obj : self->RegisteredObjects_) {
                    obj.AtforkAction();
                }
                self->Lock_.Release();
            }
        }

        static inline std::atomic<TAtforkQueueRestarter*> Instance_{nullptr};

        TIntrusiveList<TImpl, TRestarterTag> RegisteredObjects_;
        TAdaptiveLock Lock_;
    };

    TImpl(TThreadPool* parent, size_t threadCount, size_t queueSizeLimit, const TThreadPoolParams& params)
        : Owner_(parent)
        , BlockOnFull_(params.BlockOnFull)
        , CatchExceptions_(params.CatchExceptions)
        , Namer_(params)
        , Sync_(new TSync())
        , Synchronous_(threadCount == 0)
    {
        // Done before the first worker starts, so that a job that forks finds its own pool marked
        // in the child.
        TAtforkQueueRestarter::Get().RegisterObject(this);

        // Cleared before the first worker starts: one that saw the initial true and an empty queue
        // would leave at once.
        Stopping_ = false;
        MaxQueueSize_ = queueSizeLimit;
        ThreadCountExpected_ = threadCount;

        try {
            for (size_t i = 0; i < threadCount; ++i) {
                Tharr_.push_back(Owner_->Pool()->Run(this));
                ++LiveThreads_;
            }
        } catch (...) {
            // No destructor runs for an object whose constructor throws, so its work is done here.
            // If 3 workers were asked for and the third failed, LiveThreads_ is 2 and Stop waits
            // for those two.
            Stop();
            TAtforkQueueRestarter::Get().UnregisterObject(this);
            throw;
        }
    }

    ~TImpl() override
    {
        if (Forked_) {
            AbandonAfterFork();
        } else {
            Stop();
            K_ASSERT(Tharr_.empty());
        }
        // Needed in a forked child as well; unlike the locks in Sync_, the registry's lock was
        // released there by ProcessChild.
        TAtforkQueueRestarter::Get().UnregisterObject(this);
    }

    bool Add(IObjectInQueue* obj)
    {
        // An early answer without the lock. It is repeated under QueueLock because Stop may begin
        // while the adder waits for the lock or for room.
        if (Stopping_) {
            return false;
        }

        if (Synchronous_) {
            // The job runs outside CatchExceptions_, so its exception reaches the caller of Add. A
            // resource is created and destroyed around each job, as there is no worker to keep
            // one.
            TTsr tsr(Owner_);
            obj->Process(tsr);
            return true;
        }

        {
            TGuard<TMutex> guard(Sync_->QueueLock);
            // A limit of 0 means no limit. With a limit of 2, two queued jobs make the queue full,
            // while a job already popped by a worker no longer counts. The test is repeated after
            // each wake-up, since another adder may have taken the room.
            while (MaxQueueSize_ > 0 && Queue_.Size() >= MaxQueueSize_ && !Stopping_) {
                if (!BlockOnFull_) {
                    return false;
                }
                Sync_->JobPopped.Wait(Sync_->QueueLock);
            }
            if (Stopping_) {
                return false;
            }
            Queue_.Push(obj);
        }

        Sync_->JobPushed.Signal();
        return true;
    }

    size_t Size() const noexcept
    {
        if (Forked_) {
            // The parent's jobs are never run here, and its workers may hold the lock.
            return 0;
        }
        TGuard<TMutex> guard(Sync_->QueueLock);
        return Queue_.Size();
    }

    size_t GetThreadCountExpected() const noexcept
    {
        return ThreadCountExpected_;
    }

    size_t GetMaxQueueSize() const noexcept
    {
        return MaxQueueSize_;
    }

    bool NeedRestart() const noexcept
    {
        return Forked_;
    }

private:
    // The locks and condition variables, apart so that a forked child can abandon them:
    // they may be held or waited on by parent threads that do not exist in the child.
    struct TSync
    {
        // QueueLock guards Queue_ and goes with JobPushed and JobPopped; StopLock guards the
        // countdown of LiveThreads_ and goes with ThreadExited. Where both are held, StopLock is
        // taken first.
        TMutex QueueLock;
        TMutex StopLock;
        TCondVar JobPushed;
        TCondVar JobPopped;
        TCondVar ThreadExited;
    };

    void AtforkAction() noexcept
    {
        Forked_ = true;
    }

    void Stop() noexcept
    {
        // Set before QueueLock is taken: an adder that tested the flag earlier is already waiting
        // on JobPopped and gets the broadcast, and a later one sees the flag.
        Stopping_ = true;

        {
            TGuard<TMutex> guard(Sync_->QueueLock);
            Sync_->JobPopped.BroadCast();
        }

        WaitForComplete();

        Tharr_.clear();
        ThreadCountExpected_ = 0;
        MaxQueueSize_ = 0;
    }

    // Wakes idle workers in a chain: one signal releases one worker, its exit signals
    // ThreadExited, and the loop signals the next. Signalling under QueueLock means that no worker
    // can be between its test of Stopping_ and its wait. StopLock is held from the test of
    // LiveThreads_ to the wait, so no exit goes unnoticed.
    void WaitForComplete() noexcept
    {
        TGuard<TMutex> guard(Sync_->StopLock);
        while (LiveThreads_) {
            {
                TGuard<TMutex> queueGuard(Sync_->QueueLock);
                Sync_->JobPushed.Signal();
            }
            Sync_->ThreadExited.Wait(Sync_->StopLock);
        }
    }

    // In a forked child: the parent's workers do not exist here, and its locks and
    // condition variables may be held or have waiters that never come back. Destroying
    // them would hang or fail, so they and the thread objects are left alone (a small,
    // one-time leak in the child).
    void AbandonAfterFork() noexcept
    {
        Stopping_ = true;
        Sync_.Release();
        for (THolder<IThreadFactory::IThread>& thread : Tharr_) {
            thread.Release();
        }
        Tharr_.clear();
        ThreadCountExpected_ = 0;
        MaxQueueSize_ = 0;
    }

    void DoExecute() override
    {
        try {
            RunWorker();
        } catch (...) {
            // A worker that ended without counting itself out would hang Stop forever.
            K_FAIL(" [mtp queue] uncaught exception in a worker: %s", CurrentExceptionMessage().c_str());
        }
        if (Forked_) {
            // A job forked and this is the child's only thread: leave the pool alone.
            return;
        }
        FinishOneThread();
    }

    void RunWorker()
    {
        THolder<TTsr> tsr(new TTsr(Owner_));

        if (Namer_) {
            Namer_.SetCurrentThreadName();
        }

        while (true) {
            IObjectInQueue* job = nullptr;
            {
                TGuard<TMutex> guard(Sync_->QueueLock);
                while (Queue_.Empty() && !Stopping_) {
                    Sync_->JobPushed.Wait(Sync_->QueueLock);
                }
                // Stopping alone does not end a worker; jobs accepted before the stop are still
                // popped and run.
                if (Stopping_ && Queue_.Empty()) {
                    // The resource goes before the worker counts itself out, so Stop cannot finish
                    // ahead of it. DestroyThreadSpecificResource runs with QueueLock held here.
                    tsr.Destroy();
                    break;
                }
                job = Queue_.Pop();
            }

            // One popped job makes room for one adder, so a single wake-up is enough.
            Sync_->JobPopped.Signal();

            if (CatchExceptions_) {
                try {
                    job->Process(*tsr);
                } catch (...) {
                    // Writing the message may throw as well; that exception is dropped so that the
                    // worker goes on.
                    try {
                        StdDbgStream() << "[mtp queue] " << CurrentExceptionMessage() << Endl;
                    } catch (...) {
                    }
                }
            } else {
                job->Process(*tsr);
            }

            if (Forked_) {
                return;
            }
        }
    }

    void FinishOneThread() noexcept
    {
        TGuard<TMutex> guard(Sync_->StopLock);
        --LiveThreads_;
        Sync_->ThreadExited.Signal();
    }

    TThreadPool* Owner_;
    const bool BlockOnFull_;
    const bool CatchExceptions_;
    TThreadNamer Namer_;
    THolder<TSync> Sync_;
    TFastQueue<IObjectInQueue*> Queue_;
    TVector<THolder<IThreadFactory::IThread>> Tharr_;
    // Atomic because Add reads it before taking QueueLock.
    std::atomic<bool> Stopping_{true};
    size_t MaxQueueSize_ = 0;
    size_t ThreadCountExpected_ = 0;
    size_t LiveThreads_ = 0;
    const bool Synchronous_;
    std::atomic<bool> Forked_{false};
};

// --- TThreadPool ----------------------------------------------------------------------

TThreadPool::TThreadPool(const TThreadPoolParams& params)
    : TThreadPoolBase(params)
{
}

TThreadPool::~TThreadPool()
{
    Stop();
}

void TThreadPool::Start(size_t threadCount, size_t queueSizeLimit)
{
    // The new workers start before the old ones are stopped.
    Impl_.Reset(new TImpl(this, threadCount, queueSizeLimit, Params));
}

void TThreadPool::Stop() noexcept
{
    // Leaves Impl_ empty, so a later Add throws and Size gives 0 until the next Start.
    Impl_.Destroy();
}

bool TThreadPool::Add(IObjectInQueue* obj)
{
    K_ENSURE_EX(Impl_.Get(), TThreadPoolException() << "mtp queue not started");

    // True in a forked child on its first Add. Both settings are passed by value, so they are read
    // before Start replaces the old TImpl, whose destructor then abandons the parent's locks and
    // threads.
    if (Impl_->NeedRestart()) {
        Start(Impl_->GetThreadCountExpected(), Impl_->GetMaxQueueSize());
    }

    return Impl_->Add(obj);
}

size_t TThreadPool::Size() const noexcept
{
    return Impl_ ? Impl_->Size() : 0;
}

size_t TThreadPool::GetThreadCountExpected() const noexcept
{
    return Impl_ ? Impl_->GetThreadCountExpected() : 0;
}

size_t TThreadPool::GetMaxQueueSize() const noexcept
{
    return Impl_ ? Impl_->GetMaxQueueSize() : 0;
}

#pragma once

// TThreadPool: a fixed number of worker threads taking jobs from one first-in-first-out
// queue, with an optional limit on the queue length.
//
//   TThreadPool pool(TThreadPoolParams("worker").SetThreadNamePrefix("worker"));
//   pool.Start(4, 100);          // 4 workers named worker0..worker3, at most 100 queued jobs
//   if (!pool.Add(&job)) { ... } // full (or stopping): the job stays with its creator
//   pool.Stop();                 // runs every queued job, then ends the workers
//
// The pool never copies or deletes a job; a job may delete itself in Process(). A pool
// started with 0 threads runs each job at once in the adding thread. A pool used in a
// child process after fork() restarts itself with its former settings on the next Add;
// jobs queued in the parent are not run in the child.
//
// Add, SafeAdd and Size may be called from any thread, jobs included; Start, Stop and the
// destructor must not overlap each other.

#include <util/generic/kexception.h>
#include <util/generic/ptr.h>
#include <util/generic/string.h>
#include <util/thread/factory.h>

#include <cstddef>

class IObjectInQueue
{
public:
    virtual ~IObjectInQueue() = default;

    // threadResource: the running worker's resource (IThreadPool::CreateThreadSpecificResource).
    virtual void Process(void* threadResource) = 0;
};

struct TThreadPoolParams
{
    // Exceptions of jobs are caught and written to the debug stream, and the worker goes
    // on. When false, an exception that escapes a job ends the process with a fatal
    // failure report (nothing above a worker could receive it).
    bool CatchExceptions = true;
    // Adding to a full queue waits for room instead of failing.
    bool BlockOnFull = false;
    IThreadFactory* ThreadFactory = SystemThreadFactory();
    // When not empty, each worker names itself with it...
    TString ThreadName;
    // ...followed by its index (0, 1, ...).
    bool NumberThreads = false;

    TThreadPoolParams() = default;

    TThreadPoolParams(const char* name)
    {
        SetThreadName(name);
    }

    TThreadPoolParams& SetThreadName(const TString& name)
    {
        ThreadName = name;
        NumberThreads = false;
        return *this;
    }

    TThreadPoolParams& SetThreadNamePrefix(const TString& prefix)
    {
        ThreadName = prefix;
        NumberThreads = true;
        return *this;
    }

    TThreadPoolParams& SetCatching(bool catching) noexcept
    {
        CatchExceptions = catching;
        return *this;
    }

    TThreadPoolParams& SetBlocking(bool blocking) noexcept
    {
        BlockOnFull = blocking;
        return *this;
    }

    TThreadPoolParams& SetFactory(IThreadFactory* factory) noexcept
    {
        ThreadFactory = factory;
        return *this;
    }
};

class TThreadPoolException : public kexception
{
};

class IThreadPool : public IThreadFactory
{
public:
    // Holds one worker's resource for its lifetime.
    class TTsr
    {
    public:
        explicit TTsr(IThreadPool* pool)
            : Pool_(pool)
            , Data_(Pool_->CreateThreadSpecificResource())
        {
        }

        TTsr(const TTsr&) = delete;
        TTsr& operator=(const TTsr&) = delete;

        // Exceptions of DestroyThreadSpecificResource are swallowed.
        ~TTsr();

        operator void*() const noexcept
        {
            return Data_;
        }

    private:
        IThreadPool* Pool_;
        void* Data_;
    };

    ~IThreadPool() override;

    // Queues a job; false when it was not accepted (queue full, pool stopping).
    virtual bool Add(IObjectInQueue* obj) = 0;
    virtual void Start(size_t threadCount, size_t queueSizeLimit = 0) = 0;
    // Runs every queued job, then ends the workers.
    virtual void Stop() noexcept = 0;
    // Queued jobs that no worker has taken yet.
    virtual size_t Size() const noexcept = 0;

    // Called by each worker when it starts and ends; the defaults hold no resource.
    virtual void* CreateThreadSpecificResource();
    virtual void DestroyThreadSpecificResource(void* resource);

    // Add that throws TThreadPoolException "can not add object to queue" on refusal.
    void SafeAdd(IObjectInQueue* obj);

private:
    // A thread that runs its body as a job of this pool.
    IThread* DoCreate() override;
};

class TThreadFactoryHolder
{
public:
    explicit TThreadFactoryHolder(IThreadFactory* pool) noexcept
        : Pool_(pool)
    {
    }

    IThreadFactory* Pool() const noexcept
    {
        return Pool_;
    }

private:
    IThreadFactory* Pool_;
};

class TThreadPoolBase : public IThreadPool
    , public TThreadFactoryHolder
{
public:
    explicit TThreadPoolBase(const TThreadPoolParams& params);

protected:
    TThreadPoolParams Params;
};

class TThreadPool : public TThreadPoolBase
{
public:
    explicit TThreadPool(const TThreadPoolParams& params = {});
    ~TThreadPool() override;

    // Throws TThreadPoolException "mtp queue not started" when the pool is not started.
    bool Add(IObjectInQueue* obj) override;
    // Starts new workers and then stops (drains) the previous ones, if any. When a worker
    // can not be created, the ones started are stopped, the failure propagates and the
    // previous state stays.
    void Start(size_t threadCount, size_t queueSizeLimit = 0) override;
    void Stop() noexcept override;
    size_t Size() const noexcept override;

    // The settings of the running start; 0 when not started.
    size_t GetThreadCountExpected() const noexcept;
    size_t GetMaxQueueSize() const noexcept;

    class TImpl;

private:
    THolder<TImpl> Impl_;
};

#pragma once

// IThreadFactory: creates threads that run an IThreadAble body. SystemThreadFactory()
// gives plain system threads; a thread pool is a factory too (its threads are pool jobs).
//
//   THolder<IThreadFactory::IThread> t = SystemThreadFactory()->Run(&body);
//   t->Join();
//
// A factory may be used from any thread; a thread object belongs to its creator.

#include <util/generic/ptr.h>

class IThreadFactory
{
public:
    class IThreadAble
    {
    public:
        virtual ~IThreadAble() = default;

        void Execute()
        {
            DoExecute();
        }

    private:
        virtual void DoExecute() = 0;
    };

    class IThread
    {
        friend class IThreadFactory;

    public:
        IThread() noexcept = default;
        virtual ~IThread() = default;

        IThread(const IThread&) = delete;
        IThread& operator=(const IThread&) = delete;

        // Waits until the body has finished.
        void Join()
        {
            DoJoin();
        }

    private:
        void Run(IThreadAble* func)
        {
            DoRun(func);
        }

        virtual void DoRun(IThreadAble* func) = 0;
        virtual void DoJoin() = 0;
    };

    IThreadFactory() noexcept = default;
    virtual ~IThreadFactory() = default;

    // Creates a thread and starts it on `func`. When starting fails, the thread object is
    // deleted and the failure propagates.
    THolder<IThread> Run(IThreadAble* func);

private:
    virtual IThread* DoCreate() = 0;
};

// The process-wide factory of system threads (a singleton). Its threads are detached
// when their object is destroyed without Join(). A body that lets an exception escape
// ends the process with a fatal failure report.
IThreadFactory* SystemThreadFactory();

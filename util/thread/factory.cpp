/*
 * Starts a system thread for a body and hands back the object that controls it. Run puts the
 * object made by DoCreate into a holder, then DoRun creates the TThread and starts it with the
 * body's address as its argument, so the body must live until it has finished. Thr_ records
 * whether the thread still has to be dealt with: the destructor detaches only when it is set.
 */
#include "factory.h"

#include <util/generic/kexception.h>
#include <util/generic/singleton.h>
#include <util/system/kassert.h>
#include <util/system/thread.h>

namespace {
class TSystemThreadFactory : public IThreadFactory
{
public:
    class TPoolThread : public IThread
    {
    public:
        ~TPoolThread() override
        {
            if (Thr_) {
                try {
                    Thr_->Detach();
                } catch (...) {
                    // The thread is out of reach either way.
                }
            }
        }

    private:
        static void* ThreadProc(void* func)
        {
            try {
                static_cast<IThreadAble*>(func)->Execute();
            } catch (...) {
                // Nothing above a thread's body can take an exception.
                K_FAIL(" uncaught exception in a thread body: %s", CurrentExceptionMessage().c_str());
            }
            return nullptr;
        }

        void DoRun(IThreadAble* func) override
        {
            Thr_.Reset(new TThread(ThreadProc, func));
            Thr_->Start();
        }

        void DoJoin() override
        {
            // Joining empties Thr_, so a second Join() returns at once and the destructor has
            // nothing to detach.
            if (!Thr_) {
                return;
            }
            Thr_->Join();
            Thr_.Destroy();
        }

        THolder<TThread> Thr_;
    };

private:
    IThread* DoCreate() override
    {
        return new TPoolThread();
    }
};
}

THolder<IThreadFactory::IThread> IThreadFactory::Run(IThreadAble* func)
{
    THolder<IThread> ret(DoCreate());
    ret->Run(func);
    return ret;
}

IThreadFactory* SystemThreadFactory()
{
    return Singleton<TSystemThreadFactory>();
}

#pragma once

// TThread: the framework's base for a named operating-system thread with a controlled
// life. Start creates it on first call and registers a shutdown callback ("Thread(<name>)")
// that stops it; Stop joins the thread, or detaches it when the caller is the thread itself
// or the thread running process shutdown. Each step goes to the shutdown log. Derived
// classes supply ThreadMain and may hook start and stop (a hook may fork). Start and Stop
// are thread-safe. In the child of a fork a thread started, or being started, before it
// does not exist: it counts as stopped there, and Stop returns at once.

#include "public.h"

#include <zr/zr/core/actions/event_count.h>
#include <zr/zr/core/actions/invoker.h>

#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <util/generic/string.h>
#include <util/system/guard.h>
#include <util/system/thread.h>

#include <atomic>
#include <cstdio>
#include <limits>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TThread
    : public TRefCounted
{
public:
    explicit TThread(TString threadName, int shutdownPriority = 0);
    ~TThread();

    // True when the thread runs (or is being started) and is not stopping.
    bool Start();
    void Stop();

    TThreadId GetThreadId() const;
    TString GetThreadName() const;
    // True once stopping, and in the child of a fork for a thread started before it.
    bool IsStopping() const;
    bool IsStarted() const;

protected:
    const TString ThreadName_;
    const int ShutdownPriority_;
    const uint64_t UniqueThreadId_;

    // False when the caller is this thread or this thread runs process shutdown.
    bool CanWaitForThreadShutdown() const;

    virtual void StartPrologue();
    virtual void StartEpilogue();
    virtual void StopPrologue();
    virtual void StopEpilogue();

    virtual void ThreadMain() = 0;

private:
    // Fork-aware, so that a child never inherits it held by a thread that does not exist
    // there; therefore held only to read and change the state below, never across a hook
    // or a wait (a fork waits for it, and a hook may fork or wait for a thread that does).
    NThreading::TForkAwareSpinLock Lock_;
    std::atomic<bool> Started_ = false;
    std::atomic<bool> Stopping_ = false;
    // While a start runs, hooks and handshake included: the fork generation (see
    // thread.cpp) of the process it runs in; other starters and stoppers of that process
    // wait for its end. In a child whose parent was starting, it names the parent's.
    static constexpr uint64_t NoStartRuns = std::numeric_limits<uint64_t>::max();
    std::atomic<uint64_t> StartingForkGeneration_ = NoStartRuns;
    // The fork generation of the process that started the thread.
    std::atomic<uint64_t> StartForkGeneration_ = 0;
    TIntrusivePtr<TRefCounted> ShutdownCookie_;
    NThreading::TEvent StartedEvent_;
    NThreading::TEvent StoppedEvent_;
    std::atomic<TThreadId> ThreadId_ = InvalidThreadId;
    ::TThread UnderlyingThread_;

    bool StartSlow();
    // After StartPrologue: false when the start is given up (see thread.cpp).
    bool ResumeStartAfterPrologue();
    // Ends the mark of a running start; false when the thread stayed in a fork's parent.
    bool FinishStart() noexcept;
    bool IsStartRunning() const;
    void WaitUntilNoStartRuns() const;
    // Lock_, taken once no start of this process runs.
    TGuard<NThreading::TForkAwareSpinLock> GuardWhenNoStartRuns();
    // True in the child of a fork made after the thread was started, or while it was
    // being started by another thread.
    bool IsLeftBehindByFork() const;
    void LogLeftBehind(FILE* logFile, TThreadId requesterId) const;
    void ThreadMainTrampoline();
    static void* StaticThreadMainTrampoline(void* opaque);
};

using TThreadPtr = TIntrusivePtr<TThread>;

// The unique id of the framework thread running the caller; 0 on other threads.
uint64_t GetCurrentUniqueThreadId();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

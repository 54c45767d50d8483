#include "thread.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/proc.h>
#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/memory/weak_ptr.h>
#include <library/cpp/zr/misc/finally.h>
#include <library/cpp/zr/string/format.h>
#include <library/cpp/zr/threading/at_fork.h>
#include <library/cpp/zr/threading/spin_wait.h>

#include <util/generic/kexception.h>
#include <util/system/guard.h>

#include <exception>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

std::atomic<uint64_t> UniqueThreadIdGenerator = 0;
thread_local uint64_t CurrentUniqueThreadId = 0;

// Advanced in the child of every fork. Only the forking thread goes on in a child: a
// thread started under an earlier generation is not there to notify, join or wait for.
std::atomic<uint64_t> ForkGeneration = 0;

[[maybe_unused]] const bool ForkGenerationInitializer = [] {
    NThreading::RegisterAtForkHandlers(
        /*prepare*/ nullptr,
        /*parent*/ nullptr,
        /*child*/ [] { ForkGeneration.fetch_add(1); });
    return true;
}();

// Where a start's waiters are reported to the spin-lock hooks.
const ::TSourceLocation StartWaitLocation(__FILE__, __LINE__);

// Leaves a trace when a framework thread ends without returning from its body.
class TExitInterceptor
{
public:
    ~TExitInterceptor()
    {
        if (Armed_ && std::uncaught_exceptions() == 0) {
            if (auto* logFile = GetShutdownLogFile()) {
                fprintf(logFile, "Thread exit interceptor triggered (ThreadId: %lu)\n",
                    static_cast<unsigned long>(GetCurrentThreadId()));
            }
            Shutdown(TShutdownOptions{
                .GraceTimeout = TDuration::Seconds(60),
                .AbortOnHang = true,
            });
        }
    }

    void Arm()
    {
        Armed_ = true;
    }

    void Disarm()
    {
        Armed_ = false;
    }

private:
    bool Armed_ = false;
};

thread_local TExitInterceptor Interceptor;

unsigned long AsLong(uint64_t value)
{
    return static_cast<unsigned long>(value);
}

} // namespace

uint64_t GetCurrentUniqueThreadId()
{
    return CurrentUniqueThreadId;
}

////////////////////////////////////////////////////////////////////////////////

TThread::TThread(TString threadName, int shutdownPriority)
    : ThreadName_(std::move(threadName))
    , ShutdownPriority_(shutdownPriority)
    , UniqueThreadId_(++UniqueThreadIdGenerator)
    , UnderlyingThread_(&StaticThreadMainTrampoline, this)
{ }

TThread::~TThread()
{
    Stop();
}

bool TThread::Start()
{
    if (Started_.load(std::memory_order_relaxed)) [[likely]] {
        return !IsStopping();
    }
    return StartSlow();
}

bool TThread::StartSlow()
{
    {
        auto guard = GuardWhenNoStartRuns();
        if (IsLeftBehindByFork()) {
            return false;
        }
        if (Started_.load()) {
            return !Stopping_.load();
        }
        if (Stopping_.load()) {
            return false;
        }
        StartingForkGeneration_.store(ForkGeneration.load());
    }

    // The hooks and the handshake run without Lock_: a fork waits for that lock, and a
    // hook may fork, or wait for a thread that does. The mark set above keeps the other
    // starters and stoppers of this process waiting until FinishStart, which also runs
    // when a hook throws (a later Start then tries again).
    auto finishStart = Finally([this] { FinishStart(); });

    ShutdownCookie_ = RegisterShutdownCallback(
        Format("Thread(%v)", ThreadName_),
        [weakThis = TWeakPtr<TThread>(this)] {
            if (auto strongThis = weakThis.Lock()) {
                strongThis->Stop();
            }
        },
        ShutdownPriority_);
    if (!ShutdownCookie_) {
        Stopping_.store(true);
        return false;
    }

    if (auto* logFile = GetShutdownLogFile()) {
        fprintf(logFile, "*** Starting thread (ThreadName: %s)\n", ThreadName_.c_str());
    }

    StartPrologue();

    if (!ResumeStartAfterPrologue()) {
        return false;
    }

    StartForkGeneration_.store(ForkGeneration.load());
    try {
        UnderlyingThread_.Start();
    } catch (const std::exception& ex) {
        fprintf(stderr, "*** Error starting thread (ThreadName: %s)\n*** %s\n", ThreadName_.c_str(), ex.what());
        ZR_ABORT();
    }

    Started_.store(true);

    StartedEvent_.Wait();

    StartEpilogue();

    finishStart.Release();
    if (!FinishStart()) {
        // The epilogue forked and this is the child: the thread stayed in the parent.
        if (auto* logFile = GetShutdownLogFile()) {
            LogLeftBehind(logFile, GetCurrentThreadId());
        }
        return false;
    }

    if (auto* logFile = GetShutdownLogFile()) {
        fprintf(logFile, "*** Thread started (ThreadName: %s, ThreadId: %lu)\n", ThreadName_.c_str(), AsLong(ThreadId_.load()));
    }

    return true;
}

bool TThread::ResumeStartAfterPrologue()
{
    auto guard = Guard(Lock_);
    // In the child of a fork made by the prologue this thread goes on with the start:
    // the start becomes the child's own, unless the child counted the thread as stopped
    // meanwhile (a Stop that the prologue's child made before returning).
    if (Stopping_.load()) {
        return false;
    }
    StartingForkGeneration_.store(ForkGeneration.load());
    return true;
}

bool TThread::FinishStart() noexcept
{
    auto guard = Guard(Lock_);
    StartingForkGeneration_.store(NoStartRuns);
    return !IsLeftBehindByFork();
}

void TThread::WaitUntilNoStartRuns() const
{
    NThreading::TSpinWait spinWait(StartWaitLocation, NThreading::ESpinLockActivityKind::Exclusive);
    while (IsStartRunning()) {
        spinWait.Wait();
    }
}

TGuard<NThreading::TForkAwareSpinLock> TThread::GuardWhenNoStartRuns()
{
    while (true) {
        // Waits without the lock: the wait's end reports to the spin-lock hooks.
        WaitUntilNoStartRuns();
        auto guard = Guard(Lock_);
        if (!IsStartRunning()) {
            return guard;
        }
    }
}

bool TThread::IsStartRunning() const
{
    return StartingForkGeneration_.load() == ForkGeneration.load();
}

void TThread::LogLeftBehind(FILE* logFile, TThreadId requesterId) const
{
    fprintf(logFile, "*** Thread does not exist in this process (a fork's child); counted as stopped (ThreadName: %s, ThreadId: %lu, RequesterThreadId: %lu)\n",
        ThreadName_.c_str(), AsLong(ThreadId_.load()), AsLong(requesterId));
}

void* TThread::StaticThreadMainTrampoline(void* opaque)
{
    static_cast<TThread*>(opaque)->ThreadMainTrampoline();
    return nullptr;
}

void TThread::ThreadMainTrampoline()
{
    auto strongThis = MakeStrong(this);

    ::TThread::SetCurrentThreadName(ThreadName_.c_str());

    ThreadId_.store(GetCurrentThreadId());
    CurrentUniqueThreadId = UniqueThreadId_;

    StartedEvent_.NotifyAll();

    Interceptor.Arm();
    ThreadMain();
    Interceptor.Disarm();

    StoppedEvent_.NotifyAll();
}

void TThread::Stop()
{
    bool alreadyStopping;
    bool leftBehind;
    {
        // A stop waits for a start of this process to end.
        auto guard = GuardWhenNoStartRuns();
        alreadyStopping = Stopping_.exchange(true);
        leftBehind = IsLeftBehindByFork();
        if (!Started_.load() && !leftBehind) {
            return;
        }
        if (leftBehind) {
            UnderlyingThread_.Abandon();
        }
    }

    auto* logFile = GetShutdownLogFile();
    auto threadId = AsLong(ThreadId_.load());
    auto requesterId = AsLong(GetCurrentThreadId());

    if (leftBehind) {
        // Nothing here can tell it to finish or see it end, and its hooks would touch
        // state that it may have held at the fork.
        if (logFile) {
            LogLeftBehind(logFile, GetCurrentThreadId());
        }
        return;
    }

    if (alreadyStopping) {
        if (CanWaitForThreadShutdown()) {
            if (logFile) {
                fprintf(logFile, "*** Waiting for an already stopping thread to finish (ThreadName: %s, ThreadId: %lu, WaiterThreadId: %lu)\n",
                    ThreadName_.c_str(), threadId, requesterId);
            }
            StoppedEvent_.Wait();
        } else if (logFile) {
            fprintf(logFile, "*** Cannot wait for an already stopping thread to finish (ThreadName: %s, ThreadId: %lu, WaiterThreadId: %lu)\n",
                ThreadName_.c_str(), threadId, requesterId);
        }
        return;
    }

    if (logFile) {
        fprintf(logFile, "*** Stopping thread (ThreadName: %s, ThreadId: %lu, RequesterThreadId: %lu)\n",
            ThreadName_.c_str(), threadId, requesterId);
    }

    StopPrologue();

    if (CanWaitForThreadShutdown()) {
        if (logFile) {
            fprintf(logFile, "*** Waiting for thread to stop (ThreadName: %s, ThreadId: %lu, RequesterThreadId: %lu)\n",
                ThreadName_.c_str(), threadId, requesterId);
        }
        UnderlyingThread_.Join();
    } else {
        if (logFile) {
            fprintf(logFile, "*** Cannot wait for thread to stop; detaching (ThreadName: %s, ThreadId: %lu, RequesterThreadId: %lu)\n",
                ThreadName_.c_str(), threadId, requesterId);
        }
        UnderlyingThread_.Detach();
    }

    StopEpilogue();

    if (logFile) {
        fprintf(logFile, "*** Thread stopped (ThreadName: %s, ThreadId: %lu, RequesterThreadId: %lu)\n",
            ThreadName_.c_str(), threadId, requesterId);
    }
}

TThreadId TThread::GetThreadId() const
{
    return ThreadId_.load();
}

TString TThread::GetThreadName() const
{
    return ThreadName_;
}

bool TThread::IsStopping() const
{
    return Stopping_.load(std::memory_order_relaxed) || IsLeftBehindByFork();
}

bool TThread::IsLeftBehindByFork() const
{
    auto generation = ForkGeneration.load(std::memory_order_relaxed);
    // A start that a thread of an earlier generation was making has no one here to end it.
    auto starting = StartingForkGeneration_.load(std::memory_order_acquire);
    if (starting != NoStartRuns && starting != generation) {
        return true;
    }
    return Started_.load(std::memory_order_acquire) &&
        StartForkGeneration_.load(std::memory_order_relaxed) != generation;
}

bool TThread::IsStarted() const
{
    return Started_.load(std::memory_order_relaxed);
}

bool TThread::CanWaitForThreadShutdown() const
{
    return CurrentUniqueThreadId != UniqueThreadId_ && GetShutdownThreadId() != ThreadId_.load();
}

void TThread::StartPrologue()
{ }

void TThread::StartEpilogue()
{ }

void TThread::StopPrologue()
{ }

void TThread::StopEpilogue()
{ }

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

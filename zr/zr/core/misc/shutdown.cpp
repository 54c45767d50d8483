#include "shutdown.h"
#include "proc.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <unordered_set>
#include <util/system/env.h>
#include <util/system/guard.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// The bound of one shutdown: a thread that ends the process unless Finish comes within
// the grace time from its start.
class TWatchdog
{
public:
    explicit TWatchdog(const TShutdownOptions& options)
        : Options_(options)
    {
        Start();
    }

    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;

    // Called after each callback. In the child of a fork that a callback made, the
    // watchdog's thread does not exist: a new one bounds the rest of the child's shutdown.
    void RenewAfterFork()
    {
        if (::getpid() == Pid_) {
            return;
        }
        Abandon();
        Start();
    }

    void Finish()
    {
        RenewAfterFork();
        {
            std::lock_guard lock(State_->Mutex);
            State_->Done = true;
        }
        State_->Signalled.notify_all();
        Thread_.join();
    }

private:
    struct TState
    {
        std::mutex Mutex;
        std::condition_variable Signalled;
        bool Done = false;
    };

    // What the child of a fork keeps of a watchdog of its parent: never destroyed (the
    // thread handle is another process's, and the other thread may have been waiting on
    // the condition variable or holding the mutex), and reachable, so that no leak check
    // counts it.
    struct TAbandoned
    {
        std::thread Thread;
        std::unique_ptr<TState> State;
        TAbandoned* Next;
    };
    static inline TAbandoned* Abandoned_ = nullptr;

    const TShutdownOptions Options_;
    pid_t Pid_ = 0;
    std::unique_ptr<TState> State_;
    std::thread Thread_;

    void Start()
    {
        Pid_ = ::getpid();
        State_ = std::make_unique<TState>();
        Thread_ = std::thread([state = State_.get(), options = Options_] {
            ::pthread_setname_np(::pthread_self(), "ShutdownWD");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(options.GraceTimeout.MicroSeconds());
            std::unique_lock lock(state->Mutex);
            if (state->Signalled.wait_until(lock, deadline, [&] { return state->Done; })) {
                return;
            }
            // From here on nothing is waited for: the message goes out with one raw write
            // (the hung callback may hold the lock of the standard stream), and the
            // abort's hook into the log manager waits on no thread.
            if (options.AbortOnHang) {
                WriteHungMessage("*** Shutdown hung, aborting\n");
                ZR_ABORT();
            } else {
                WriteHungMessage("*** Shutdown hung, exiting\n");
                ::_exit(options.HungExitCode);
            }
        });
    }

    void Abandon()
    {
        Abandoned_ = new TAbandoned{std::move(Thread_), std::move(State_), Abandoned_};
    }

    template <size_t N>
    static void WriteHungMessage(const char (&message)[N])
    {
        [[maybe_unused]] auto written = ::write(2, message, N - 1);
    }
};

class TShutdownManager
{
public:
    struct TRegisteredCallback
    {
        TString Name;
        TCallback<void()> Callback;
        int Priority = 0;
    };

    class TRefCountedRegisteredCallback
        : public TRefCounted
        , public TRegisteredCallback
    {
    public:
        ~TRefCountedRegisteredCallback()
        {
            TShutdownManager::Get()->UnregisterShutdownCallback(this);
        }
    };

    static TShutdownManager* Get()
    {
        return LeakySingleton<TShutdownManager>();
    }

    TIntrusivePtr<TRefCounted> RegisterShutdownCallback(TString name, TCallback<void()> callback, int priority)
    {
        auto guard = Guard(Lock_);
        auto* logFile = GetShutdownLogFile();
        if (ShutdownStarted_.load()) {
            if (logFile) {
                fprintf(logFile, "*** Attempt to register shutdown callback when shutdown is already in progress (Name: %s)\n",
                    name.c_str());
            }
            return nullptr;
        }
        auto registered = New<TRefCountedRegisteredCallback>();
        registered->Name = std::move(name);
        registered->Callback = std::move(callback);
        registered->Priority = priority;
        bool inserted = RegisteredCallbacks_.insert(registered.Get()).second;
        ZR_VERIFY(inserted);
        if (logFile) {
            fprintf(logFile, "*** Shutdown callback registered (Name: %s, Priority: %d)\n",
                registered->Name.c_str(),
                registered->Priority);
        }
        return registered;
    }

    void Shutdown(const TShutdownOptions& options)
    {
        std::vector<TRegisteredCallback> registeredCallbacks;
        auto* logFile = GetShutdownLogFile();
        {
            auto guard = Guard(Lock_);
            if (ShutdownStarted_.load()) {
                return;
            }
            ShutdownStarted_.store(true);
            ShutdownThreadId_.store(GetCurrentThreadId());
            if (logFile) {
                fprintf(logFile, "*** Shutdown started (ThreadId: %lu)\n", static_cast<unsigned long>(ShutdownThreadId_.load()));
            }
            for (auto* registered : RegisteredCallbacks_) {
                registeredCallbacks.push_back(*registered);
            }
        }

        std::sort(
            registeredCallbacks.begin(),
            registeredCallbacks.end(),
            [](const auto& lhs, const auto& rhs) {
                return lhs.Priority < rhs.Priority;
            });

        TWatchdog watchdog(options);

        for (auto it = registeredCallbacks.rbegin(); it != registeredCallbacks.rend(); ++it) {
            if (logFile) {
                fprintf(logFile, "*** Running callback (Name: %s, Priority: %d)\n", it->Name.c_str(), it->Priority);
            }
            // A failing callback must not keep the later ones from running.
            try {
                it->Callback();
            } catch (const std::exception& ex) {
                ReportCallbackFailure(logFile, *it, ex.what());
            } catch (...) {
                ReportCallbackFailure(logFile, *it, "unknown exception");
            }
            watchdog.RenewAfterFork();
        }

        watchdog.Finish();

        if (logFile) {
            fprintf(logFile, "*** Shutdown completed\n");
        }
    }

    FILE* GetShutdownLogFile() const
    {
        return ShutdownLogFile_.load();
    }

    uint64_t GetShutdownThreadId() const
    {
        return ShutdownThreadId_.load();
    }

    bool IsShutdownStarted() const
    {
        return ShutdownStarted_.load();
    }

    static bool IsShutdownLoggingEnabledImpl()
    {
        auto value = GetEnv("ZR_ENABLE_SHUTDOWN_LOGGING");
        for (auto& ch : value) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return value == "1" || value == "true";
    }

private:
    DECLARE_LEAKY_SINGLETON_FRIEND()

    TShutdownManager()
        : ShutdownLogFile_(IsShutdownLoggingEnabledImpl() ? stderr : nullptr)
    { }

    std::atomic<FILE*> ShutdownLogFile_;
    NThreading::TForkAwareSpinLock Lock_;
    std::unordered_set<TRefCountedRegisteredCallback*> RegisteredCallbacks_;

    // Written to stderr directly: the log manager may already be shut down by an earlier callback.
    static void ReportCallbackFailure(FILE* logFile, const TRegisteredCallback& callback, const char* what)
    {
        fprintf(stderr, "*** Shutdown callback failed (Name: %s, Priority: %d): %s\n",
            callback.Name.c_str(), callback.Priority, what);
        if (logFile && logFile != stderr) {
            fprintf(logFile, "*** Shutdown callback failed (Name: %s, Priority: %d): %s\n",
                callback.Name.c_str(), callback.Priority, what);
        }
    }
    std::atomic<bool> ShutdownStarted_ = false;
    std::atomic<uint64_t> ShutdownThreadId_ = 0;

    void UnregisterShutdownCallback(TRefCountedRegisteredCallback* registered)
    {
        auto guard = Guard(Lock_);
        if (auto* logFile = GetShutdownLogFile()) {
            fprintf(logFile, "*** Shutdown callback unregistered (Name: %s, Priority: %d)\n",
                registered->Name.c_str(),
                registered->Priority);
        }
        ZR_VERIFY(RegisteredCallbacks_.erase(registered) > 0);
    }
};

////////////////////////////////////////////////////////////////////////////////

TIntrusivePtr<TRefCounted> RegisterShutdownCallback(TString name, TCallback<void()> callback, int priority)
{
    return TShutdownManager::Get()->RegisterShutdownCallback(std::move(name), std::move(callback), priority);
}

void Shutdown(const TShutdownOptions& options)
{
    TShutdownManager::Get()->Shutdown(options);
}

FILE* GetShutdownLogFile()
{
    return TShutdownManager::Get()->GetShutdownLogFile();
}

uint64_t GetShutdownThreadId()
{
    return TShutdownManager::Get()->GetShutdownThreadId();
}

bool IsShutdownStarted()
{
    return TShutdownManager::Get()->IsShutdownStarted();
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// Runs shutdown when the main thread's thread-local objects are destroyed at exit.
class TShutdownGuard
{
public:
    ~TShutdownGuard()
    {
        if (auto* logFile = GetShutdownLogFile()) {
            fprintf(logFile, "*** Shutdown guard destructed\n");
        }
        Shutdown({});
    }
};

thread_local TShutdownGuard MainThreadShutdownGuard;

[[maybe_unused]] const bool ShutdownGuardInitializer = [] {
    // Odr-use of the thread-local object constructs it for the initialising thread and
    // registers its destruction.
    [[maybe_unused]] volatile auto* guard = &MainThreadShutdownGuard;
    return true;
}();

} // namespace

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

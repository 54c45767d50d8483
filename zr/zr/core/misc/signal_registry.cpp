/*
 * Routes signal deliveries to callback lists through one static dispatcher. Pushes end in the
 * full-form overload, which expands the crash selector and installs the dispatcher on first use.
 * Handle gets back to the lists through the singleton, because a signal handler is given no object
 * pointer. For crash signals it first claims a process-wide thread id, and the outcome of that
 * claim decides whether the callbacks run, the handler returns or the thread parks.
 */
#include "signal_registry.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/generic/singleton.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

const std::array<int, 5> CrashSignals = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS};

namespace {

// The thread that handles a crash; 0 until the first crash signal, never cleared.
// pthread_self() is never 0 on this platform.
std::atomic<pthread_t> CrashingThreadId{0};

bool IsCrashSignal(int signal)
{
    return std::find(CrashSignals.begin(), CrashSignals.end(), signal) != CrashSignals.end();
}

} // namespace

TSignalRegistry* TSignalRegistry::Get()
{
    return Singleton<TSignalRegistry>();
}

template <class TFunc>
void TSignalRegistry::ForEachSelected(int signal, TFunc func)
{
    // The selector is -1, no valid table index, so it has to be expanded before GetSetup sees it.
    if (signal == AllCrashSignals) {
        for (int crashSignal : CrashSignals) {
            func(crashSignal);
        }
    } else {
        func(signal);
    }
}

TSignalRegistry::TSignalSetup& TSignalRegistry::GetSetup(int signal)
{
    ZR_VERIFY(signal >= 0 && signal < SignalTableSize);
    return Signals_[signal];
}

void TSignalRegistry::SetupSignal(int signal, int flags)
{
    ForEachSelected(signal, [&](int signal) {
        if (signal == SIGALRM) {
            ZR_VERIFY(false);
        }
        // The range check comes before sigaction, so a number outside 0..64 stops here with no
        // disposition changed.
        auto& setup = GetSetup(signal);

        struct sigaction sa;
        // Zeroing also leaves sa_mask empty: during the handler only the delivered signal itself
        // is blocked, unless flags say otherwise.
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_flags = flags | SA_SIGINFO;
        sa.sa_sigaction = &Handle;
        ZR_VERIFY(sigaction(signal, &sa, NULL) == 0);

        setup.SetUp = true;
    });
}

void TSignalRegistry::PushCallback(int signal, TSignalHandler callback)
{
    ForEachSelected(signal, [&](int signal) {
        // A signal set up earlier keeps the flags it was given then.
        if (!GetSetup(signal).SetUp) {
            SetupSignal(signal);
        }
        Signals_[signal].Callbacks.push_back(callback);
    });
}

void TSignalRegistry::PushCallback(int signal, TShortSignalHandler callback)
{
    PushCallback(signal, TSignalHandler([callback = std::move(callback)](int signal, siginfo_t* /*info*/, void* /*context*/) {
        callback(signal);
    }));
}

void TSignalRegistry::PushDefaultSignalHandler(int signal)
{
    PushCallback(signal, TShortSignalHandler([](int signal) {
        // A zeroed action means SIG_DFL.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        ZR_VERIFY(sigaction(signal, &sa, nullptr) == 0);
        pthread_kill(pthread_self(), signal);
    }));
}

void TSignalRegistry::Handle(int signal, siginfo_t* info, void* context)
{
    auto* self = Get();

    if (self->EnableCrashSignalProtection_ && IsCrashSignal(signal)) {
        pthread_t expected = 0;
        pthread_t current = pthread_self();
        // On failure the exchange stores the owner's id in `expected`, which the comparison below
        // relies on.
        if (!CrashingThreadId.compare_exchange_strong(expected, current, std::memory_order_seq_cst)) {
            if (pthread_equal(expected, current)) {
                // A crash inside a crash callback: let the first report finish.
                return;
            }
            // Another thread reports the crash; this one never returns.
            while (true) {
                sleep(1);
            }
        }
    }

    for (const auto& callback : self->Signals_[signal].Callbacks) {
        callback(signal, info, context);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

#pragma once

// TSignalRegistry: the process's handlers for the signals framework components care
// about. Each signal has an ordered list of callbacks; the first push for a signal
// installs one dispatcher with sigaction, which runs the list in push order on delivery.
// For the crash signals only the first crashing thread runs the callbacks; later crashing
// threads are parked for good. Callbacks are pushed during start-up (no lock is taken);
// the dispatcher reads the lists on whichever thread receives the signal.

#include <array>
#include <functional>
#include <vector>

#include <csignal>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// The signals whose delivery means the process has crashed, in this order:
// SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS.
extern const std::array<int, 5> CrashSignals;

class TSignalRegistry
{
public:
    using TSignalHandler = std::function<void(int signal, siginfo_t* info, void* context)>;
    using TShortSignalHandler = std::function<void(int signal)>;

    // Selects all of CrashSignals in the calls below.
    static constexpr int AllCrashSignals = -1;
    // Signal numbers 0..64 (the real-time signals of Linux reach 64).
    static constexpr int SignalTableSize = 65;

    static TSignalRegistry* Get();

    // Installs the dispatcher with SA_SIGINFO | flags and marks the signal set up.
    // SIGALRM is refused (the crash path owns it).
    void SetupSignal(int signal, int flags = 0);

    // Appends the callback to the signal's list, installing the dispatcher (flags 0) when
    // the signal is not set up yet.
    void PushCallback(int signal, TSignalHandler callback);
    void PushCallback(int signal, TShortSignalHandler callback);

    // Pushes a callback that restores the default disposition and re-raises the signal on
    // the current thread; it takes effect when the dispatcher returns.
    void PushDefaultSignalHandler(int signal);

private:
    struct TSignalSetup
    {
        std::vector<TSignalHandler> Callbacks;
        bool SetUp = false;
    };

    // Never changed: the crash-signal protection is always on.
    const bool EnableCrashSignalProtection_ = true;
    std::array<TSignalSetup, SignalTableSize> Signals_;

    template <class TFunc>
    void ForEachSelected(int signal, TFunc func);

    TSignalSetup& GetSetup(int signal);

    static void Handle(int signal, siginfo_t* info, void* context);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

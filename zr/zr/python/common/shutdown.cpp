/*
 * Runs the exit callbacks in three phases around the end of the interpreter. Constructing the
 * module object installs two hooks: Python's atexit calls DoShutdown while Python code can still
 * run, and Py_AtExit calls Shutdown once the interpreter is gone. Callers fill the slots of the
 * three global arrays beforehand. Separately, an atomic counter tracks open lock-release scopes.
 */
#include "shutdown.h"
#include "helpers.h"

#include <zr/zr/core/misc/shutdown.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

std::array<TCallback<void()>, ShutdownCallbackSlots> BeforeFinalizeShutdownCallbacks;
std::array<TCallback<void()>, ShutdownCallbackSlots> AfterFinalizeShutdownCallbacks;
std::array<TCallback<void()>, ShutdownCallbackSlots> AfterShutdownCallbacks;

namespace {

std::atomic<int64_t> ReleaseAcquiredCounter{0};

// Empty slots are skipped, so the filled ones may be sparse: with slots 7 and 2 set, 2 runs first.
void RunCallbacks(const std::array<TCallback<void()>, ShutdownCallbackSlots>& callbacks)
{
    for (const auto& callback : callbacks) {
        if (callback) {
            callback.Run();
        }
    }
}

void ShutdownAtExit()
{
    Shutdown();
}

class TShutdownModule
    : public Py::ExtensionModule<TShutdownModule>
{
public:
    TShutdownModule()
        : Py::ExtensionModule<TShutdownModule>("zr_shutdown_lib")
    {
        add_keyword_method("shutdown", &TShutdownModule::DoShutdown, "Performs python-side shutdown for zr bindings");
        initialize("Python bindings for shutdown");
        Py::Dict dict(moduleDictionary());
        Py::Module atexit(CheckNew(PyImport_ImportModule("atexit")), /*owned*/ true);
        Py::Callable registerFunction(atexit.getAttr("register"));
        Py::Tuple args(1);
        // The bound method is taken from the module's own dictionary, where initialize() has put
        // it, so initialize() must come first.
        args[0] = dict.getItem("shutdown");
        registerFunction.apply(args);
        Py_AtExit(&ShutdownAtExit);
    }

    Py::Object DoShutdown(const Py::Tuple& /*args*/, const Py::Dict& /*kwargs*/)
    {
        RunCallbacks(BeforeFinalizeShutdownCallbacks);
        return Py::None();
    }
};

TShutdownModule* CreateShutdownModule()
{
    // Held by a raw pointer and not deleted, so no Python object is released during static
    // destruction, after finalisation.
    return new TShutdownModule();
}

} // namespace

void RegisterShutdown()
{
    // A failed construction throws out of the static's initialisation, so the next
    // call tries again.
    static TShutdownModule* module = CreateShutdownModule();
    (void)module;
}

void Shutdown()
{
    RunCallbacks(AfterFinalizeShutdownCallbacks);
    NZR::Shutdown(TShutdownOptions{
        .GraceTimeout = TDuration::Seconds(60),
        .AbortOnHang = true,
        .HungExitCode = 0,
    });
    RunCallbacks(AfterShutdownCallbacks);
}

// Both functions return the updated count: the first entry gives 1, the matching leave 0.
int64_t EnterReleaseAcquireGuard()
{
    return ++ReleaseAcquiredCounter;
}

int64_t LeaveReleaseAcquireGuard()
{
    return --ReleaseAcquiredCounter;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython

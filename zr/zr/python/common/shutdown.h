#pragma once

// The module zr_shutdown_lib: ties the framework's stop to the end of the embedded
// interpreter. Its "shutdown", registered with atexit, runs the before-finalisation
// callbacks while the interpreter lives; an exit function registered with Py_AtExit
// runs the framework's shutdown after the interpreter is finalised. The count of
// open lock-release scopes lives here as well.

#include <zr/zr/core/actions/callback.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

constexpr int ShutdownCallbackSlots = 10;

//! Run by zr_shutdown_lib.shutdown, under the interpreter lock, slot 0 first.
extern std::array<TCallback<void()>, ShutdownCallbackSlots> BeforeFinalizeShutdownCallbacks;
//! Run after the interpreter is finalised, before the framework's shutdown.
extern std::array<TCallback<void()>, ShutdownCallbackSlots> AfterFinalizeShutdownCallbacks;
//! Run after the framework's shutdown.
extern std::array<TCallback<void()>, ShutdownCallbackSlots> AfterShutdownCallbacks;

//! Creates zr_shutdown_lib once per process; later calls do nothing.
void RegisterShutdown();

//! The exit function: the after-finalisation callbacks, the framework's shutdown
//! (60 s grace, abort on hang), the after-shutdown callbacks.
void Shutdown();

int64_t EnterReleaseAcquireGuard();
int64_t LeaveReleaseAcquireGuard();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython

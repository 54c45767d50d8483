#pragma once

// The process-wide shutdown manager: named callbacks registered with a priority run once,
// highest priority first, on the thread that starts shutdown, while a watchdog ends the
// process if they take longer than a grace time. Registration returns a cookie; dropping
// its last reference unregisters the callback. Once shutdown has begun nothing more is
// registered. All functions are thread-safe and may be called from shutdown callbacks.

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>

#include <zr/zr/core/actions/callback.h>

#include <util/datetime/base.h>
#include <util/generic/string.h>

#include <cstdint>
#include <cstdio>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

struct TShutdownOptions
{
    TDuration GraceTimeout = TDuration::Seconds(60);
    bool AbortOnHang = true;
    int HungExitCode = 0;
};

// Returns the cookie, or null when shutdown has already begun.
TIntrusivePtr<TRefCounted> RegisterShutdownCallback(
    TString name,
    TCallback<void()> callback,
    int priority = 0);

// Runs every registered callback once; later calls return at once.
void Shutdown(const TShutdownOptions& options = {});

// Standard error when ZR_ENABLE_SHUTDOWN_LOGGING is "1" or "true" (any case), else null.
FILE* GetShutdownLogFile();

// The system id of the thread that started shutdown; 0 before shutdown.
uint64_t GetShutdownThreadId();

// True once shutdown has begun.
bool IsShutdownStarted();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

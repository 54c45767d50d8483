#pragma once

// Whether the system knows the socket option SO_REUSEPORT. Probed once per process (one
// socket opened and closed) and cached; callable from any thread.
//
// Exported under its plain name for C callers (the interpreter's socket module, the RPC
// library), so it never throws: when the probe itself fails (no socket can be created,
// getsockopt fails unexpectedly) the answer is false, nothing is cached and the next call
// probes again. The failure is described on the debug stream.

extern "C" bool IsReusePortAvailable() noexcept;

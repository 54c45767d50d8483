#pragma once

// The process's standard streams:
//
//   NPrivate::StdOutStream() << "result " << n << Endl;   // over stdout
//   NPrivate::StdErrStream() << "warning: ..." << Endl;   // over stderr
//   StdDbgStream() << "pool grew to " << n << Endl;       // stderr when DBGOUT is set, else dropped
//
// Each write is one fwrite on the C library's FILE (its buffering applies); a short
// write throws TSystemError "write failed", a failing fflush "fflush failed". The objects
// are created on first use and live until the at-exit list destroys them (priority 4,
// the debug stream's choice at 8). No locking of their own.

#include <util/stream/output.h>

namespace NPrivate {
IOutputStream& StdOutStream() noexcept;
IOutputStream& StdErrStream() noexcept;
}

// Standard error when the environment variable DBGOUT is present (any value), else the
// null stream. Chosen once per process.
IOutputStream& StdDbgStream() noexcept;

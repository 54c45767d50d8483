#pragma once

// The logging context of the calling thread: GetLoggingContext takes, once per log
// statement, the snapshot of who is logging and when (clock, thread id and name, fiber
// id, the current trace context's ids and logging tag). The thread's name is cached per
// thread (at most 15 bytes) once the thread has one. Everything read is thread-local:
// no lock, callable on any thread.

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NLogging {

// The snapshot of the calling thread for one log statement (also declared in logger.h,
// whose statements call it).
TLoggingContext GetLoggingContext();

} // namespace NZR::NLogging

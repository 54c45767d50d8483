#pragma once

// The process-wide "Finalizer" thread: runs, in arrival order and on fibers, the work that
// must not run on the thread that gives rise to it (stopping other threads, completing
// abandoned promises, unwinding fibers whose resumer is lost). Started at the first
// request for its invoker; drained and stopped at the end of process shutdown. Thread-safe.

#include <zr/zr/core/actions/invoker.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

// The invoker of the finalizer thread; the first call creates and starts the thread.
const IInvokerPtr& GetFinalizerInvoker();

// The finalizer's shutdown step: runs what is queued, then stops the thread.
void ShutdownFinalizerThread();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency

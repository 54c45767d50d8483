#pragma once

// The propagating storage lives beside the trace context, where the bind states of
// callbacks can reach it; this header keeps the concurrency include path working.

#include <zr/zr/core/tracing/propagating_storage.h>

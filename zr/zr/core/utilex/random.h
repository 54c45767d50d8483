#pragma once

// RandomDuration: a uniformly random whole number of microseconds up to a bound, drawn
// from the calling thread's own generator. Thread-safe (no shared state).

#include <util/datetime/base.h>

// A duration of 0 to `max` microseconds inclusive, uniformly distributed. The bound
// max + 1us saturates at the largest duration, which is then never returned.
TDuration RandomDuration(TDuration max);

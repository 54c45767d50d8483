#pragma once

// The processor's cycle rate, measured once per process on first use (about 50 ms)
// against the wall clock. Thread-safe.

#include <cstdint>

namespace NHPTimer {
// Cycles of the time-stamp counter per second; the same value on every call.
uint64_t GetCyclesPerSecond() noexcept;
}

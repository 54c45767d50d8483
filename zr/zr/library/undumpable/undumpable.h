#pragma once

// Undumpable memory: memory to be cut from core dumps. This platform marks nothing, so
// both counters stay 0 and cutting does nothing; the interface is what the crash handler
// and the memory sensors call. Thread-safe.

#include <cstdint>

namespace NZR {

// A marked block (not used on this platform).
struct TUndumpableMark;

// Bytes marked undumpable, and the memory they occupy.
int64_t GetUndumpableBytesCount();
int64_t GetUndumpableMemoryFootprint();

// Excludes marked memory from core dumps; called by the crash handler before the
// process dumps core. Async-signal-safe.
void CutUndumpableFromCoredump();

} // namespace NZR

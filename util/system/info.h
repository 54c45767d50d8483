#pragma once

// Facts about the machine. Thread-safe; CachedNumberOfCpus may compute its value twice
// when first called from several threads at once.

#include <cstddef>

namespace NSystemInfo {
// Processors online.
size_t NumberOfCpus();
// NumberOfCpus(), computed on the first call.
size_t CachedNumberOfCpus();
size_t GetPageSize() noexcept;
// Physical memory in bytes; throws kexception "sysctl failed: ..." when unknown.
size_t TotalMemorySize();
// Fills up to count load averages (1, 5, 15 minutes) and returns how many were
// written; on failure the values are 0 and count is returned.
size_t LoadAverage(double* values, size_t count);
}

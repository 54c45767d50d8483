#pragma once

// Memory sizes of a process (from /proc/<pid>/statm). Thread-safe.

#include <cstdint>

namespace NMemInfo {
struct TMemInfo
{
    uint64_t ResidentSize = 0; // bytes
    uint64_t VirtualSize = 0; // bytes
};

// pid 0 means the calling process. Throws kexception when the process is unknown
// or its sizes cannot be read.
TMemInfo GetMemInfo(int pid = 0);
}

#pragma once

// Process-level helpers: the calling thread's system thread id, and the symbolic names of
// the system error codes (4200 plus the errno value) the error model builds from errno.
// Stateless; callable from any thread at any time, also during thread exit.

#include <library/cpp/zr/string/enum.h>

#include <util/generic/string.h>

#include <cerrno>
#include <cstdint>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// The kernel's id of the calling thread; asked from the system at every call.
uint64_t GetCurrentThreadId();

inline constexpr int LinuxErrorCodeBase = 4200;
inline constexpr int LinuxErrorCodeCount = 200;

DEFINE_ENUM(ELinuxErrorCode,
    ((NOENT)(LinuxErrorCodeBase + ENOENT))((IO)(LinuxErrorCodeBase + EIO))((ACCES)(LinuxErrorCodeBase + EACCES))((NFILE)(LinuxErrorCodeBase + ENFILE))((MFILE)(LinuxErrorCodeBase + EMFILE))((NOSPC)(LinuxErrorCodeBase + ENOSPC))((PIPE)(LinuxErrorCodeBase + EPIPE))((CONNRESET)(LinuxErrorCodeBase + ECONNRESET))((TIMEDOUT)(LinuxErrorCodeBase + ETIMEDOUT))((CONNREFUSED)(LinuxErrorCodeBase + ECONNREFUSED))((DQUOT)(LinuxErrorCodeBase + EDQUOT)));

// The literal's name for a code that has one, else "ELinuxErrorCode(<code>)".
TString LinuxErrorCodeFormatter(int code);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

/*
 * Implements the wall clock and sleeping, and settles before main which instruction GetCycleCount
 * uses.
 */
#include "datetime.h"

#include <util/system/cpu_id.h>
#include <util/system/kassert.h>

#include <cerrno>
#include <ctime>

#include <sys/time.h>

bool HaveRdtscp = false;

namespace {
// Right after the start-up processor check (101); until then the counter reads use rdtsc.
__attribute__((constructor(102))) void DetectRdtscp()
{
    HaveRdtscp = NX86::HaveRDTSCP();
}
}

uint64_t MicroSeconds() noexcept
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

void NanoSleep(uint64_t ns) noexcept
{
    // For example, 2500000000 ns becomes 2 s and 500000000 ns, as tv_nsec must stay below one
    // second.
    struct timespec req;
    req.tv_sec = static_cast<time_t>(ns / 1000000000);
    req.tv_nsec = static_cast<long>(ns % 1000000000);
    struct timespec left;
    while (nanosleep(&req, &left) < 0) {
        K_ASSERT(errno == EINTR);
        req = left;
    }
}

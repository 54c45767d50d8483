// Table "c": the functions of the system library that Python code of the
// program calls through ctypes. On Linux the Mach clock, sysctlbyname and the
// BSD errno accessor do not exist; stand-ins of the same meaning are given
// under those names so that the table keeps its entries and their order.

#include <library/python/symbols/registry/syms.h>

#include <arpa/inet.h>
#include <aio.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sendfile.h>
#include <time.h>

namespace {
struct TTimebaseInfo
{
    uint32_t Numer;
    uint32_t Denom;
};

// The clock resolution; the system library offers it directly here.
int ClockGetres(clockid_t id, struct timespec* res)
{
    return clock_getres(id, res);
}

// The calling thread's errno variable.
int* ErrnoLocation()
{
    return &errno;
}

// Nanoseconds of the monotonic clock: one tick of a 1/1 time base.
uint64_t MachAbsoluteTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int MachTimebaseInfo(TTimebaseInfo* info)
{
    info->Numer = 1;
    info->Denom = 1;
    return 0;
}

int SysctlByName(const char*, void*, size_t*, void*, size_t)
{
    errno = ENOENT;
    return -1;
}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

BEGIN_SYMS("c")
SYM(calloc)
SYM(clock_gettime)
SYM_2("clock_getres", &ClockGetres)
SYM(closedir)
SYM(fdopen)
SYM(fflush)
SYM(freeifaddrs)
SYM(ftok)
SYM(getifaddrs)
SYM(getnameinfo)
SYM(getpwnam)
SYM(inet_ntop)
SYM(opendir)
SYM(printf)
SYM(pthread_kill)
SYM(pthread_self)
SYM(readdir_r)
SYM(sem_close)
SYM(sem_getvalue)
SYM(sem_open)
SYM(sem_post)
SYM(sem_trywait)
SYM(sem_unlink)
SYM(sem_wait)
SYM(siginterrupt)
SYM(strdup)
SYM(sendfile)
SYM(strtod)
SYM_2("__errno_location", &ErrnoLocation)
SYM_2("mach_absolute_time", &MachAbsoluteTime)
SYM_2("mach_timebase_info", &MachTimebaseInfo)
SYM_2("sysctlbyname", &SysctlByName)
SYM(aio_error)
SYM(aio_read)
SYM(aio_return)
SYM(aio_suspend)
END_SYMS()

#pragma GCC diagnostic pop

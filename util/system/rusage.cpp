/*
 * Fills a TRusage from getrusage for the whole process, all its threads included.
 */
#include "rusage.h"

#include <util/system/error.h>

#include <sys/resource.h>

namespace {
TDuration FromTimeval(const timeval& tv) noexcept
{
    // Widened to 64 bits before multiplying; 2 s and 500000 us give 2500000.
    return TDuration::MicroSeconds(static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec));
}
}

void TRusage::Fill()
{
    *this = TRusage();
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) < 0) {
        kthrow TSystemError() << "rusage failed";
    }
    MaxResidentSize = static_cast<size_t>(usage.ru_maxrss);
    MajorPageFaults = static_cast<size_t>(usage.ru_majflt);
    UserTime = FromTimeval(usage.ru_utime);
    SystemTime = FromTimeval(usage.ru_stime);
}

/*
 * Answers come from sysconf and getloadavg, asked anew on each call except for the cached
 * processor count. What a failed query gives differs by function: a fallback value, zeros or an
 * exception.
 */
#include "info.h"

#include <util/generic/kexception.h>
#include <util/system/error.h>

#include <cstdlib>

#include <unistd.h>

namespace {
size_t CachedCpus = 0;
}

size_t NSystemInfo::NumberOfCpus()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; callers still get at least 1.
    return n > 0 ? static_cast<size_t>(n) : 1;
}

size_t NSystemInfo::CachedNumberOfCpus()
{
    // 0 marks "not computed yet", which works because NumberOfCpus() never returns it.
    if (!CachedCpus) {
        CachedCpus = NumberOfCpus();
    }
    return CachedCpus;
}

size_t NSystemInfo::GetPageSize() noexcept
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t NSystemInfo::TotalMemorySize()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize < 0) {
        kthrow kexception() << "sysctl failed: " << LastSystemErrorText();
    }
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

size_t NSystemInfo::LoadAverage(double* values, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // getloadavg may fill fewer than count entries; the rest then read 0.
        values[i] = 0;
    }
    const int n = getloadavg(values, static_cast<int>(count));
    if (n >= 0) {
        return static_cast<size_t>(n);
    }
    for (size_t i = 0; i < count; ++i) {
        values[i] = 0;
    }
    return count;
}

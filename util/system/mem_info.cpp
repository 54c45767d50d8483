/*
 * Reads the first two fields of /proc/<pid>/statm, total and resident size, and converts them from
 * pages to bytes.
 */
#include "mem_info.h"

#include <util/generic/kexception.h>
#include <util/system/error.h>
#include <util/system/info.h>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

NMemInfo::TMemInfo NMemInfo::GetMemInfo(int pid)
{
    TMemInfo result;
    if (pid == 0) {
        pid = getpid();
    }

    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/statm", pid);
    FILE* f = fopen(path, "re");
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    // Stays -1 when the file cannot be opened, so one check covers both that and a short read.
    int fields = -1;
    if (f) {
        fields = fscanf(f, "%llu %llu", &sizePages, &residentPages);
        fclose(f);
    }
    if (fields != 2) {
        // errno describes only a failed fopen; a file that opened but did not yield two numbers is
        // reported as EIO.
        const int error = f ? EIO : errno;
        kthrow kexception() << "read(" << path << ") returned " << fields << ", errno: " << error << " ("
                            << LastSystemErrorText(error) << ")\n";
    }

    const uint64_t pageSize = NSystemInfo::GetPageSize();
    result.VirtualSize = sizePages * pageSize;
    result.ResidentSize = residentPages * pageSize;
    return result;
}

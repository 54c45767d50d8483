#pragma once

// Resource usage of the calling process. A plain value type; Fill() is thread-safe.

#include <util/datetime/base.h>

#include <cstddef>

struct TRusage
{
    size_t MaxResidentSize = 0; // in the platform's unit (kilobytes on Linux)
    size_t MajorPageFaults = 0;
    TDuration UserTime;
    TDuration SystemTime;

    // Throws TSystemError "rusage failed"; the record then stays zero.
    void Fill();

    static TRusage Get()
    {
        TRusage r;
        r.Fill();
        return r;
    }
};

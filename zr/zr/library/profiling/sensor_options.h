#pragma once

// Options of a profiling sensor, passed by value to the registry. A plain value.

#include <util/datetime/base.h>

#include <vector>

namespace NZR::NProfiling {

struct TSensorOptions
{
    bool Global = false;
    bool Sparse = false;
    bool Hot = false;
    bool DisableSensorsRename = false;
    bool DisableDefault = false;
    bool DisableProjections = false;
    bool ProducerRemoveSupport = false;

    TDuration HistogramMin;
    TDuration HistogramMax;

    // Bucket bounds for the registry.
    std::vector<TDuration> TimeHistogramBounds;
    std::vector<double> HistogramBounds;
};

} // namespace NZR::NProfiling

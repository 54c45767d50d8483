#pragma once

// TLogRecord: one record as a backend receives it. The bytes are not owned and are
// valid only during the WriteData call that receives the record; a backend that keeps
// them copies them. The text is not terminated and may hold any byte.

#include "priority.h"

#include <util/generic/string.h>
#include <util/generic/vector.h>

#include <cstddef>
#include <utility>

struct TLogRecord
{
    using TMetadata = TVector<std::pair<TString, TString>>;

    const char* Data;
    size_t Length;
    ELogPriority Priority;
    // Key/value pairs moved in by the writer; no backend of this library reads them.
    TMetadata Metadata;

    TLogRecord(ELogPriority priority, const char* data, size_t length, TMetadata metadata = {}) noexcept
        : Data(data)
        , Length(length)
        , Priority(priority)
        , Metadata(std::move(metadata))
    {
    }
};

#pragma once

// TSyncPageCacheFileLogBackend: a file backend that gathers records in memory, writes
// them in pieces of at least maxBufferSize bytes, starts write-back of every page it
// completes, and waits for (and evicts from the page cache) whatever lies more than
// maxPendingCacheSize bytes behind the end. Buffered records reach the file when the
// buffer fills, on ReopenLog and on destruction; a process that ends without destroying
// the backend loses them. One mutex serialises every operation.

#include "backend.h"

#include <util/generic/ptr.h>
#include <util/generic/string.h>

#include <cstddef>

class TSyncPageCacheFileLogBackend : public TLogBackend
{
public:
    // Reserves maxBufferSize bytes at once; throws TFileError when the file cannot be
    // opened.
    TSyncPageCacheFileLogBackend(const TString& path, size_t maxBufferSize, size_t maxPendingCacheSize);
    ~TSyncPageCacheFileLogBackend() override;

    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;

    class TImpl;

private:
    THolder<TImpl> Impl_;
};

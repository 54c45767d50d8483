#pragma once

// TRotatingFileLogBackend: a file backend that moves its file through a numbered
// series once it has grown past a size. Path ".1" is the newest rotated file,
// Path "." + count the oldest; at most `rotatedFilesCount` rotated files exist.
//
//   TRotatingFileLogBackend log("app.log", 10 << 20, 3);   // app.log, app.log.1 .. .3
//
// The size is checked before each write: the first write after the file has passed
// maxSizeBytes (strictly) renames first and starts a new file. Writers share a
// reader-writer lock; rotation and ReopenLog hold it exclusively.

#include "backend.h"

#include <util/generic/ptr.h>
#include <util/generic/string.h>

#include <cstdint>

class TRotatingFileLogBackend : public TLogBackend
{
public:
    // Opens (or creates) the file, then throws kexception "Condition violated:
    // `RotatedFilesCount_ != 0'" when the count is 0.
    TRotatingFileLogBackend(const TString& path, uint64_t maxSizeBytes, uint32_t rotatedFilesCount);
    ~TRotatingFileLogBackend() override;

    void WriteData(const TLogRecord& rec) override;
    // Reopens the path and takes the size of the file found there.
    void ReopenLog() override;

    class TImpl;

private:
    TAtomicSharedPtr<TImpl> Impl_;
};

#pragma once

// TFileLogBackend: appends the bytes of each record to a file, nothing added. The file
// is opened (created rw-rw-r-- when missing) at construction with appending writes;
// ReopenLog opens the path again, so a file moved away from outside receives nothing
// more. Writers share a reader-writer lock; ReopenLog takes it exclusively.

#include "backend.h"

#include <util/generic/ptr.h>
#include <util/generic/string.h>

class TFileLogBackend : public TLogBackend
{
public:
    // Throws TFileError when the file cannot be opened.
    explicit TFileLogBackend(const TString& path);
    ~TFileLogBackend() override;

    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;

    class TImpl;

private:
    TAtomicSharedPtr<TImpl> Impl_;
};

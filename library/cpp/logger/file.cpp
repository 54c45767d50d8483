/*
 * Appends records to a file through a shared TImpl, whose reader-writer lock lets writers run side
 * by side but keeps them out while the file is reopened.
 */
#include "file.h"

#include <util/system/file.h>
#include <util/system/guard.h>
#include <util/system/rwlock.h>

namespace {
constexpr EOpenMode LogFileMode = OpenAlways | WrOnly | ForAppend | Seq | NoReuse;
}

class TFileLogBackend::TImpl
{
public:
    explicit TImpl(const TString& path)
        : File_(OpenFile(path))
    {
    }

    void WriteData(const TLogRecord& rec)
    {
        TReadGuard guard(Lock_);
        File_.Write(rec.Data, rec.Length);
    }

    void ReopenLog()
    {
        TWriteGuard guard(Lock_);
        // Opened before File_ is touched: if this throws, the old file stays in use.
        TFile reopened = OpenFile(File_.GetName());
        File_.LinkTo(reopened);
    }

private:
    static TFile OpenFile(const TString& path)
    {
        return TFile(path, LogFileMode);
    }

    TRWMutex Lock_;
    TFile File_;
};

TFileLogBackend::TFileLogBackend(const TString& path)
    : Impl_(new TImpl(path))
{
}

TFileLogBackend::~TFileLogBackend() = default;

void TFileLogBackend::WriteData(const TLogRecord& rec)
{
    Impl_->WriteData(rec);
}

void TFileLogBackend::ReopenLog()
{
    // The copy keeps TImpl alive until the reopen has finished.
    TAtomicSharedPtr<TImpl> copy = Impl_;
    if (copy) {
        copy->ReopenLog();
    }
}

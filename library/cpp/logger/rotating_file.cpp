/*
 * Counts the bytes written to a log file and shifts the numbered files when the count passes the
 * limit. WriteData takes the lock exclusively only when a rotation looks due, then writes under
 * the shared lock. The count grows by record lengths and is read from the file system only on
 * opening and in ReopenLog.
 */
#include "rotating_file.h"

#include "file.h"

#include <util/generic/kexception.h>
#include <util/string/cast.h>
#include <util/system/fs.h>
#include <util/system/fstat.h>
#include <util/system/rwlock.h>

#include <atomic>

class TRotatingFileLogBackend::TImpl
{
public:
    TImpl(const TString& path, uint64_t maxSizeBytes, uint32_t rotatedFilesCount)
        : Log_(path)
        , Path_(path)
        , MaxSizeBytes_(maxSizeBytes)
        , Size_(TFileStat(Path_).Size)
        , RotatedFilesCount_(rotatedFilesCount)
    {
        // With 0, RotatedFilesCount_ - 1 in Rotate would wrap to 4294967295.
        K_ENSURE(RotatedFilesCount_ != 0);
    }

    void WriteData(const TLogRecord& rec)
    {
        if (Size_.load() > MaxSizeBytes_) {
            TWriteGuard guard(Lock_);
            // Asked again under the exclusive lock: another writer may have rotated while this one
            // waited, and a second rotation would push out an old file for nothing.
            if (Size_.load() > MaxSizeBytes_) {
                Rotate();
            }
        }
        TReadGuard guard(Lock_);
        Log_.WriteData(rec);
        Size_.fetch_add(rec.Length);
    }

    void ReopenLog()
    {
        TWriteGuard guard(Lock_);
        Log_.ReopenLog();
        Size_.store(TFileStat(Path_).Size);
    }

private:
    // Lock_ held exclusively. Rename failures (a missing source) are ignored.
    void Rotate()
    {
        // With a count of 3, ".2" becomes ".3", ".1" becomes ".2", and then the live file becomes
        // ".1". Starting at the oldest frees each name before the next file needs it.
        TString target = Path_ + "." + ToString(RotatedFilesCount_);
        for (uint64_t i = RotatedFilesCount_ - 1; i > 0; --i) {
            TString source = Path_ + "." + ToString(i);
            NFs::Rename(source, target);
            target = source;
        }
        NFs::Rename(Path_, target);
        // The open file keeps its identity through the rename, so without this, records would go
        // on into ".1".
        Log_.ReopenLog();
        Size_.store(0);
    }

    TRWMutex Lock_;
    // Declared before Size_, so the file has been opened, and created if missing, by the time its
    // size is read.
    TFileLogBackend Log_;
    const TString Path_;
    const uint64_t MaxSizeBytes_;
    std::atomic<uint64_t> Size_;
    const uint32_t RotatedFilesCount_;
};

TRotatingFileLogBackend::TRotatingFileLogBackend(const TString& path, uint64_t maxSizeBytes, uint32_t rotatedFilesCount)
    : Impl_(new TImpl(path, maxSizeBytes, rotatedFilesCount))
{
}

TRotatingFileLogBackend::~TRotatingFileLogBackend() = default;

void TRotatingFileLogBackend::WriteData(const TLogRecord& rec)
{
    Impl_->WriteData(rec);
}

void TRotatingFileLogBackend::ReopenLog()
{
    TAtomicSharedPtr<TImpl> copy = Impl_;
    if (copy) {
        copy->ReopenLog();
    }
}

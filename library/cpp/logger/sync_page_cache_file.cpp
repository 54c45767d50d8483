/*
 * Appends records to a memory buffer and, once it is full, writes it to the file and controls how
 * much of the file stays in the page cache. Three positions drive this: the end of the written
 * data, that end rounded down to a page, and the point up to which data has been synced. WriteData
 * moves them forward in that order; ReopenLog and the destructor write and sync whatever is left.
 */
#include "sync_page_cache_file.h"

#include <util/generic/bitops.h>
#include <util/generic/buffer.h>
#include <util/system/file.h>
#include <util/system/guard.h>
#include <util/system/info.h>
#include <util/system/mutex.h>

#include <cstdint>

namespace {
constexpr EOpenMode LogFileMode = OpenAlways | WrOnly | ForAppend | Seq | NoReuse;
}

class TSyncPageCacheFileLogBackend::TImpl
{
public:
    TImpl(const TString& path, size_t maxBufferSize, size_t maxPendingCacheSize)
        : File_(path, LogFileMode)
        , MaxBufferSize_(maxBufferSize)
        , MaxPendingCacheSize_(maxPendingCacheSize)
        , Buffer_(maxBufferSize)
    {
        ResetPtrs();
    }

    ~TImpl()
    {
        // An exception leaving a destructor would end the process, so a failed last write is
        // swallowed and its records are lost.
        try {
            Write();
            FlushSync(SyncedBytes_, WrittenBytes_);
        } catch (...) {
        }
    }

    void WriteData(const TLogRecord& rec)
    {
        TGuard<TMutex> guard(Lock_);
        Buffer_.Append(rec.Data, rec.Length);
        // Records are appended whole, so the buffer may pass the limit. With a limit of 0 each
        // record is written at once.
        if (Buffer_.Size() < MaxBufferSize_) {
            return;
        }
        const int64_t previous = AlignedWrittenBytes_;
        Write();
        // With 4096-byte pages, growing from 5000 to 10000 bytes moves the aligned end from 4096
        // to 8192 and starts write-back of that one page. Growing from 5000 to 8000 completes no
        // page and starts nothing.
        if (previous < AlignedWrittenBytes_) {
            FlushAsync(previous, AlignedWrittenBytes_);
        }
        // Signed on purpose: a pending limit above the written size gives a negative
        // bound, and the largest value wraps to -1 (sync one page past the end).
        const int64_t limit = AlignedWrittenBytes_ - static_cast<int64_t>(MaxPendingCacheSize_);
        // With an aligned end of 40960 and a pending limit of 8192, everything up to 32768 must be
        // on disk before the writer goes on.
        if (SyncedBytes_ < limit) {
            FlushSync(SyncedBytes_, limit);
        }
    }

    void ReopenLog()
    {
        TGuard<TMutex> guard(Lock_);
        // The buffered records belong to the old file, so they are written and synced before the
        // switch.
        Write();
        FlushSync(SyncedBytes_, WrittenBytes_);
        // Opened before File_ is touched: if this throws, File_ still refers to the old file.
        TFile reopened(File_.GetName(), LogFileMode);
        File_.LinkTo(reopened);
        ResetPtrs();
    }

private:
    static int64_t GetPageSize()
    {
        static const int64_t pageSize = static_cast<int64_t>(NSystemInfo::GetPageSize());
        return pageSize;
    }

    void ResetPtrs()
    {
        WrittenBytes_ = File_.GetLength();
        AlignedWrittenBytes_ = AlignDown(WrittenBytes_, GetPageSize());
        // What the file already held counts as synced, so only bytes written from now on are
        // flushed.
        SyncedBytes_ = WrittenBytes_;
    }

    void Write()
    {
        // If this throws, the buffer and the positions are unchanged, and the next Write tries the
        // same records again.
        File_.Write(Buffer_.Data(), Buffer_.Size());
        WrittenBytes_ += static_cast<int64_t>(Buffer_.Size());
        AlignedWrittenBytes_ = AlignDown(WrittenBytes_, GetPageSize());
        Buffer_.Clear();
    }

    void FlushAsync(int64_t from, int64_t to)
    {
        File_.FlushCache(from, to - from, false);
    }

    void FlushSync(int64_t from, int64_t to)
    {
        // Widened to whole pages: 5000 to 10000 becomes 4096 to 12288.
        const int64_t begin = AlignDown(from, GetPageSize());
        const int64_t end = AlignUp(to, GetPageSize());
        File_.FlushCache(begin, end - begin, true);
        File_.EvictCache(begin, end - begin);
        // Set to `to` and not to the rounded end, because later records may still fill the rest of
        // that last page.
        SyncedBytes_ = to;
    }

    TMutex Lock_;
    TFile File_;
    const size_t MaxBufferSize_;
    const size_t MaxPendingCacheSize_;
    TBuffer Buffer_;
    int64_t WrittenBytes_ = 0;
    int64_t AlignedWrittenBytes_ = 0;
    int64_t SyncedBytes_ = 0;
};

TSyncPageCacheFileLogBackend::TSyncPageCacheFileLogBackend(const TString& path, size_t maxBufferSize,
    size_t maxPendingCacheSize)
    : Impl_(MakeHolder<TImpl>(path, maxBufferSize, maxPendingCacheSize))
{
}

TSyncPageCacheFileLogBackend::~TSyncPageCacheFileLogBackend() = default;

void TSyncPageCacheFileLogBackend::WriteData(const TLogRecord& rec)
{
    Impl_->WriteData(rec);
}

void TSyncPageCacheFileLogBackend::ReopenLog()
{
    Impl_->ReopenLog();
}

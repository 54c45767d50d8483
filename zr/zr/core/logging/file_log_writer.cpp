/*
 * Turns a stream of formatted log events into bytes in one file, and keeps a writer whose file
 * fails alive but switched off. Open builds a chain of file, then output stream, then reopen marks
 * and start event; Close takes it down in the reverse order. The base class gets the stream
 * through GetOutputStream, which yields null while the disabled flag is set. Failed opens,
 * reported write errors and failed space checks all set that flag, and a later Open clears it. The
 * factory at the end converts a config node and builds the same writer.
 */
#include "file_log_writer.h"
#include "compression.h"
#include "private.h"
#include "random_access_gzip.h"
#include "zstd_compression.h"

#include <zr/zr/core/ktree/kson_serializable.h>
#include <zr/zr/core/misc/fs.h>

#include <library/cpp/zr/memory/leaky_ref_counted_singleton.h>

#include <util/system/fs.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Used for plain files only; the compressed outputs are not given this size.
constexpr size_t BufferSize = 64 * 1024;

class TFileLogWriter
    : public TStreamLogWriterBase
    , public IFileLogWriter
{
public:
    TFileLogWriter(
        std::unique_ptr<ILogFormatter> formatter,
        TString name,
        TFileLogWriterConfigPtr config,
        ILogWriterHost* host)
        : TStreamLogWriterBase(std::move(formatter), std::move(name))
        , Config_(std::move(config))
        , Host_(host)
    {
        // Runs in the body because Open needs the formatter held by the base and every member
        // below already initialized.
        Open();
    }

    // Close comes first so that the old stream is finished into the old file. If that file was
    // renamed meanwhile, Open creates a new one under the configured name.
    void Reload() override
    {
        Close();
        Open();
    }

    const TString& GetFileName() const override
    {
        return Config_->FileName;
    }

    // Reaching the minimum is enough: with minSpace 1000, 1000 available bytes pass and 999
    // disable the writer. A pass reopens a writer disabled for any reason, including an earlier
    // write error or failed open. A writer already disabled stays silent while space remains
    // short.
    void CheckSpace(int64_t minSpace) override
    {
        try {
            auto directory = NFS::GetDirectoryName(Config_->FileName);
            auto statistics = Host_->GetDiskSpaceStatistics(directory);
            if (statistics.AvailableSpace >= minSpace) {
                if (Disabled_.load(std::memory_order_acquire)) {
                    Reload();
                    // A reopen that failed has logged its error and left the writer
                    // disabled; the next check tries again.
                    if (!Disabled_.load(std::memory_order_acquire)) {
                        ZR_LOG_INFO(GetSystemLogger(), "Log file enabled: space check passed (FileName: %v)",
                            Config_->FileName);
                    }
                }
            } else if (!Disabled_.load(std::memory_order_acquire)) {
                Disabled_.store(true);
                ZR_LOG_ERROR(GetSystemLogger(), "Log file disabled: not enough space available (FileName: %v, AvailableSpace: %v, MinSpace: %v)",
                    directory,
                    statistics.AvailableSpace,
                    minSpace);
                Close();
            }
        } catch (const std::exception& ex) {
            Disabled_.store(true);
            ZR_LOG_ERROR(GetSystemLogger(), TError(ex), "Log file disabled: space check failed (FileName: %v)",
                Config_->FileName);
            Close();
        }
    }

protected:
    IOutputStream* GetOutputStream() const noexcept override
    {
        if (Disabled_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return OutputStream_.Get();
    }

    void OnException(const std::exception& ex) override
    {
        Disabled_.store(true);
        ZR_LOG_ERROR(GetSystemLogger(), TError(ex), "Disabled log file (FileName: %v)", Config_->FileName);
        Close();
    }

private:
    const TFileLogWriterConfigPtr Config_;
    ILogWriterHost* const Host_;

    // While this is set, GetOutputStream hides the stream even if it still exists.
    std::atomic<bool> Disabled_ = false;
    std::unique_ptr<TFile> File_;
    // Built on *File_, so it must go first. Declaring it after File_ gives that order on
    // destruction too.
    IStreamLogOutputPtr OutputStream_;

    void Open()
    {
        // Must be cleared before the marks below are written, since they go through
        // GetOutputStream, which would return null otherwise.
        Disabled_.store(false);
        try {
            NFS::MakeDirRecursive(NFS::GetDirectoryName(Config_->FileName), 0777);

            // The compressed mode needs read access because the format check reads through File_.
            // The plain mode appends, so existing content is kept.
            EOpenMode mode = Config_->EnableCompression
                ? OpenAlways | RdWr | CloseOnExec
                : OpenAlways | ForAppend | WrOnly | Seq | CloseOnExec;
            File_ = std::make_unique<TFile>(Config_->FileName, mode);

            // Has to precede the creation of the output: MoveAside replaces File_, and an output
            // built earlier would refer to the old object.
            if (Config_->EnableCompression && IsInAnotherFormat()) {
                MoveAside(mode);
            }

            if (!Config_->EnableCompression) {
                OutputStream_ = New<TFixedBufferFileOutput>(*File_, BufferSize);
            } else if (Config_->CompressionMethod == ECompressionMethod::Zstd) {
                auto codec = CreateZstdCompressionCodec(Config_->CompressionLevel);
                OutputStream_ = New<TAppendableCompressedFile>(
                    *File_,
                    std::move(codec),
                    Host_->GetCompressionInvoker(),
                    /*writeTruncateMessage*/ true);
            } else {
                // Every method other than Zstd lands here; IsInAnotherFormat splits the methods
                // the same way, and the two must stay in step.
                OutputStream_ = New<TRandomAccessGZipFile>(*File_, static_cast<size_t>(Config_->CompressionLevel));
            }

            if (File_->GetLength() > 0) {
                Formatter_->WriteLogReopenSeparator(GetOutputStream());
                // The plain-text separator is a line feed that it flushes, so it has already
                // ended a cut line; the structured formats write none.
                if (!Config_->EnableCompression && EndsInsideALine(File_->GetLength())) {
                    GetOutputStream()->Write('\n');
                }
            }
            Formatter_->WriteLogStartEvent(GetOutputStream());

            ResetCurrentSegment(File_->GetLength());
        } catch (const std::exception& ex) {
            Disabled_.store(true);
            ZR_LOG_ERROR(GetSystemLogger(), TError(ex), "Failed to open log file (FileName: %v)", Config_->FileName);
            Close();
        } catch (...) {
            ZR_ABORT();
        }
    }

    void Close()
    {
        try {
            // Either member may be null when Open failed partway, for example when the directory
            // could not be created.
            if (OutputStream_) {
                OutputStream_->Finish();
                OutputStream_.Reset();
            }
            if (File_) {
                File_->Close();
                File_.reset();
            }
        } catch (const std::exception& ex) {
            ZR_LOG_ERROR(GetSystemLogger(), TError(ex), "Failed to close log file; ignored (FileName: %v)", Config_->FileName);
        } catch (...) {
            ZR_ABORT();
        }
    }

    // A run cut short (the process killed in mid-write) can leave its last record without
    // the line break; the first record of this run must not be glued to it. A file that
    // cannot be read back is taken as it comes.
    bool EndsInsideALine(int64_t length) const
    {
        try {
            // A second handle is needed because the plain mode opens File_ for writing only. For a
            // length of 120 the byte read is at offset 119.
            TFile reader(Config_->FileName, OpenIfExists | RdOnly | CloseOnExec);
            char last = '\n';
            return reader.Pread(&last, 1, length - 1) == 1 && last != '\n';
        } catch (const std::exception&) {
            return false;
        }
    }

    // A compressed file with text but without one intact unit from its start was not
    // written in this format (an old plain log, say); cutting it back would destroy it.
    bool IsInAnotherFormat() const
    {
        // A new file also has no intact unit; without this test it would be moved aside on
        // creation.
        if (File_->GetLength() == 0) {
            return false;
        }
        auto intactLength = Config_->CompressionMethod == ECompressionMethod::Zstd
            ? FindZstdIntactLength(*File_)
            : TRandomAccessGZipFile::FindIntactLength(*File_);
        // A damaged tail does not count: 500 intact bytes out of 600 keep the file in place.
        return intactLength == 0;
    }

    void MoveAside(EOpenMode mode)
    {
        const auto& fileName = Config_->FileName;
        TString asideName;
        // With ".1" and ".2" taken, the loop stops at ".3".
        for (int index = 1;; ++index) {
            asideName = Format("%v.%v", fileName, index);
            if (!NFs::Exists(asideName)) {
                break;
            }
        }
        File_->Close();
        File_.reset();
        if (!NFs::Rename(fileName, asideName)) {
            // Caught in Open, which leaves the writer disabled and the file under its old name.
            THROW_ERROR_EXCEPTION("Cannot rename log file %Qv to %Qv", fileName, asideName)
                << TError::FromSystem();
        }
        ZR_LOG_WARNING(GetSystemLogger(), "Log file in another format moved aside (FileName: %v, NewFileName: %v)",
            fileName,
            asideName);
        // The old name is free after the rename, so the same mode now creates an empty file, and
        // Open writes no reopen separator.
        File_ = std::make_unique<TFile>(fileName, mode);
    }
};

class TFileLogWriterFactory
    : public ILogWriterFactory
{
public:
    static TFileLogWriterConfigPtr ParseConfig(const NKTree::IMapNodePtr& configNode)
    {
        return NKTree::ConvertTo<TFileLogWriterConfigPtr>(configNode);
    }

    void ValidateConfig(const NKTree::IMapNodePtr& configNode) override
    {
        // The result is dropped; only the conversion error matters, and it reaches the caller.
        ParseConfig(configNode);
    }

    ILogWriterPtr CreateWriter(
        std::unique_ptr<ILogFormatter> formatter,
        TString name,
        const NKTree::IMapNodePtr& configNode,
        ILogWriterHost* host) noexcept override
    {
        // Since the method is noexcept, a node that fails to convert here ends the process.
        // ValidateConfig performs the same conversion and can report the error beforehand.
        return CreateFileLogWriter(std::move(formatter), std::move(name), ParseConfig(configNode), host);
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

IFileLogWriterPtr CreateFileLogWriter(
    std::unique_ptr<ILogFormatter> formatter,
    TString name,
    TFileLogWriterConfigPtr config,
    ILogWriterHost* host)
{
    return New<TFileLogWriter>(std::move(formatter), std::move(name), std::move(config), host);
}

ILogWriterFactoryPtr GetFileLogWriterFactory()
{
    // The factory has no state, so one shared instance serves every caller.
    return LeakyRefCountedSingleton<TFileLogWriterFactory>();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

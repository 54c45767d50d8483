#pragma once

// Files by descriptor.
//
//   TFileHandle  owns one descriptor; raw operations that return a status and never throw.
//   TFile        a shared, named file over a TFileHandle; failures throw TFileError with
//                the file's name. Copies share the open file, which closes with the last.
//
//   TFile f("out.log", CreateAlways | WrOnly | ForAppend);   // ForAppend | CreateAlways: fatal
//   f.Write(data, size);
//
// The open mode is a set of EOpenModeFlag bits: a creation value (bits 0-2), access bits
// (3-4), options, and permission bits (16-27). No access bits means read-write; no
// permission bits means 0666 (before the process's creation mask). No locking: one file
// may be used from several threads as far as the system calls allow (positioned reads
// and writes are independent; Write is not).

#include <util/generic/flags.h>
#include <util/generic/ptr.h>
#include <util/generic/string.h>
#include <util/system/error.h>

#include <cstddef>
#include <cstdint>

enum EOpenModeFlag : uint32_t
{
    // creation
    OpenIfExists = 0,
    TruncExisting = 1,
    OpenAlways = 2,
    CreateNew = 3,
    CreateAlways = 4,
    MaskCreation = 7,

    // access
    RdOnly = 8,
    WrOnly = 16,
    RdWr = 24,
    MaskRW = 24,

    // options
    Seq = 0x20,
    Direct = 0x40,
    Temp = 0x80,
    ForAppend = 0x100,
    Transient = 0x200,
    NoReuse = 0x400,
    CloseOnExec = 0x800,
    DirectAligned = 0x1000,
    Sync = 0x2000,
    NoReadAhead = 0x4000,

    // permissions
    AXOther = 0x00010000,
    AWOther = 0x00020000,
    AROther = 0x00040000,
    AXGroup = 0x00100000,
    AWGroup = 0x00200000,
    ARGroup = 0x00400000,
    AXUser = 0x01000000,
    AWUser = 0x02000000,
    ARUser = 0x04000000,
    AX = AXUser | AXGroup | AXOther,
    AW = AWUser | AWGroup,
    AR = ARUser | ARGroup | AROther,
    ARW = AR | AW,
    AMask = 0x0FFF0000,
};

K_DECLARE_FLAGS(EOpenMode, EOpenModeFlag)
K_DECLARE_OPERATORS_FOR_FLAGS(EOpenMode)

// The mode as names joined by "|" (leftover bits as 0x%08X); "0" for no bits.
TString DecodeOpenMode(uint32_t mode);

class TFileError : public TIoSystemError
{
public:
    using TIoSystemError::TIoSystemError;
    TFileError() = default;
};

// fstat size of fd; -1 on failure or when fd is neither a regular file, a directory nor a
// character device (errno EINVAL then).
int64_t GetFileLength(int fd);

class TFileHandle
{
public:
    TFileHandle() noexcept = default;
    // Adopts fd.
    explicit TFileHandle(int fd) noexcept
        : Fd_(fd)
    {
    }
    // Opens; when the system refuses the handle stays closed (errno tells why).
    TFileHandle(const TString& name, EOpenMode mode) noexcept;
    TFileHandle(TFileHandle&& other) noexcept;
    ~TFileHandle();

    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    // Closed afterwards in every case; false when the system reported an error.
    bool Close() noexcept;

    bool IsOpen() const noexcept
    {
        return Fd_ >= 0;
    }

    int Fd() const noexcept
    {
        return Fd_;
    }

    int64_t GetLength() const noexcept;
    bool Resize(int64_t length) noexcept;
    // fsync; files that cannot be synchronised count as flushed.
    bool Flush() noexcept;
    bool FlushData() noexcept;

    int32_t Write(const void* buffer, uint32_t count) noexcept;
    int32_t Pread(void* buffer, uint32_t count, int64_t offset) const noexcept;
    int32_t Pwrite(const void* buffer, uint32_t count, int64_t offset) const noexcept;

    // Makes this descriptor refer to the open file of other.
    bool LinkTo(const TFileHandle& other) const noexcept;

    void EvictCache(int64_t offset, int64_t length) const noexcept;
    bool FlushCache(int64_t offset, int64_t length, bool wait) noexcept;

private:
    int Fd_ = -1;
};

class TFile
{
public:
    // Throws TFileError "can't open ..." when the system refuses.
    TFile(const TString& name, EOpenMode mode);
    TFile(const TFile&) noexcept;
    TFile& operator=(const TFile&) noexcept;
    ~TFile();

    bool IsOpen() const noexcept;
    const TString& GetName() const noexcept;
    int64_t GetLength() const noexcept;

    void Close();
    void Flush();
    void Resize(int64_t length);

    // Writes everything or throws.
    void Write(const void* buffer, size_t length);
    // Bytes read: fewer than length only at the end of the file.
    size_t Pread(void* buffer, size_t length, int64_t offset) const;
    void Pwrite(const void* buffer, size_t length, int64_t offset) const;

    void EvictCache(int64_t offset, int64_t length);
    void FlushCache(int64_t offset, int64_t length, bool wait = true);

    void LinkTo(const TFile& other) const;

    class TImpl;

private:
    TIntrusivePtr<TImpl> Impl_;
};

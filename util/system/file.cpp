/*
 * Opens files and moves data through POSIX descriptors in two layers. TFileHandle turns mode bits
 * into open flags, repeats calls interrupted by signals and reports failure by return value and
 * errno. TFile forwards to the handle inside a reference-counted TImpl, repeats short transfers
 * until the request is done, and turns failures into TFileError with the file's name. Since copies
 * share the TImpl, closing or relinking through one copy affects them all.
 */
#include "file.h"

#include <util/generic/kexception.h>
#include <util/system/kassert.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// OpenIfExists and OpenAlways stay allowed with ForAppend, as they keep existing contents.
bool IsStupidFlagCombination(EOpenMode mode) noexcept
{
    // An append-only file that the open truncates or must create makes no sense.
    return mode.HasFlags(CreateAlways | ForAppend) || mode.HasFlags(TruncExisting | ForAppend) ||
        mode.HasFlags(CreateNew | ForAppend);
}

struct TPermission
{
    EOpenModeFlag Flag;
    mode_t Bit;
};

constexpr TPermission Permissions[] = {
    {AXOther, S_IXOTH},
    {AWOther, S_IWOTH},
    {AROther, S_IROTH},
    {AXGroup, S_IXGRP},
    {AWGroup, S_IWGRP},
    {ARGroup, S_IRGRP},
    {AXUser, S_IXUSR},
    {AWUser, S_IWUSR},
    {ARUser, S_IRUSR},
};

struct TModeName
{
    EOpenModeFlag Flag;
    const char* Name;
};

// Wider names first, so that RdWr wins over RdOnly and WrOnly, CreateNew over
// OpenAlways and TruncExisting, AR and AW over the single permissions.
constexpr TModeName ModeNames[] = {
    {RdWr, "RdWr"},
    {RdOnly, "RdOnly"},
    {WrOnly, "WrOnly"},
    {CreateAlways, "CreateAlways"},
    {CreateNew, "CreateNew"},
    {OpenAlways, "OpenAlways"},
    {TruncExisting, "TruncExisting"},
    {ForAppend, "ForAppend"},
    {Transient, "Transient"},
    {CloseOnExec, "CloseOnExec"},
    {Temp, "Temp"},
    {Sync, "Sync"},
    {Direct, "Direct"},
    {DirectAligned, "DirectAligned"},
    {Seq, "Seq"},
    {NoReuse, "NoReuse"},
    {NoReadAhead, "NoReadAhead"},
    {AX, "AX"},
    {AR, "AR"},
    {AW, "AW"},
    {AXOther, "AXOther"},
    {AWOther, "AWOther"},
    {AROther, "AROther"},
    {AXGroup, "AXGroup"},
    {AWGroup, "AWGroup"},
    {ARGroup, "ARGroup"},
    {AXUser, "AXUser"},
    {AWUser, "AWUser"},
    {ARUser, "ARUser"},
};

TString HexMode(uint32_t mode)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08X", mode);
    return TString(buf);
}
}

// Each match clears its bits, so a narrower name cannot match them again. For 0x0B, RdOnly takes 8
// and CreateNew takes 3, leaving nothing for OpenAlways (2) or TruncExisting (1):
// "RdOnly|CreateNew". OpenIfExists is zero and never appears.
TString DecodeOpenMode(uint32_t mode)
{
    uint32_t rest = mode;
    TString result;
    for (const auto& [flag, name] : ModeNames) {
        const uint32_t bits = flag;
        if ((rest & bits) == bits) {
            rest &= ~bits;
            if (!result.empty()) {
                result.append('|');
            }
            result.append(name);
        }
    }
    if (rest) {
        if (!result.empty()) {
            result.append('|');
        }
        result.append(HexMode(rest));
    }
    if (result.empty()) {
        return TString("0");
    }
    return result;
}

int64_t GetFileLength(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    // A FIFO has none of these type bits. fstat itself succeeded, so errno has to be set by hand.
    if (!(st.st_mode & (S_IFREG | S_IFDIR | S_IFCHR))) {
        errno = EINVAL;
        return -1;
    }
    return st.st_size;
}

TFileHandle::TFileHandle(const TString& name, EOpenMode oMode) noexcept
{
    K_VERIFY(!IsStupidFlagCombination(oMode), "oMode %d makes no sense", static_cast<int>(oMode.ToBaseType()));

    // The defaults go in before the flags are built, so the code below can rely on some access and
    // permission bits being present.
    if (!(oMode & MaskRW)) {
        oMode |= RdWr;
    }
    if (!(oMode & AMask)) {
        oMode |= ARW;
    }

    int flags = 0;
    // The creation field is a number, not a set of bits: CreateNew (3) is no mix of 1 and 2.
    // Values 5 to 7 match no case and abort.
    switch (oMode.ToBaseType() & MaskCreation) {
        case OpenIfExists:
            break;
        case TruncExisting:
            flags |= O_TRUNC;
            break;
        case OpenAlways:
            flags |= O_CREAT;
            break;
        case CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case CreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        default:
            abort();
    }

    // RdWr (24) contains both RdOnly (8) and WrOnly (16), so it must be tested first; otherwise a
    // read-write mode would open read-only.
    if ((oMode & MaskRW) == RdWr) {
        flags |= O_RDWR;
    } else if (oMode & RdOnly) {
        flags |= O_RDONLY;
    } else {
        flags |= O_WRONLY;
    }

    if (oMode & ForAppend) {
        flags |= O_APPEND;
    }
    if (oMode & CloseOnExec) {
        flags |= O_CLOEXEC;
    }

    // These bits matter only when open creates the file, and the process's umask still removes
    // some of them.
    mode_t permissions = 0;
    for (const auto& [flag, bit] : Permissions) {
        if (oMode & flag) {
            permissions |= bit;
        }
    }

    do {
        Fd_ = open(name.c_str(), flags, permissions);
    } while (Fd_ < 0 && errno == EINTR);

    // Removing the name at once leaves the file usable through the descriptor; the system frees it
    // when the last reference closes.
    if (Fd_ >= 0 && (oMode & Transient)) {
        unlink(name.c_str());
    }
}

// The source is left at -1, so its destructor does not close the descriptor that moved here.
TFileHandle::TFileHandle(TFileHandle&& other) noexcept
    : Fd_(std::exchange(other.Fd_, -1))
{
}

TFileHandle::~TFileHandle()
{
    Close();
}

bool TFileHandle::Close() noexcept
{
    bool ok = true;
    if (Fd_ >= 0) {
        if (close(Fd_) != 0) {
            // EINTR: the descriptor is gone all the same.
            if (errno != EINTR) {
                // EBADF means that somebody else already closed this number, which could by now
                // belong to another file, so it is fatal.
                K_VERIFY(errno != EBADF, "must not quietly close bad descriptor: fd=%d", Fd_);
                ok = false;
            }
        }
    }
    // Cleared after a failure too, so the destructor cannot close the same number twice.
    Fd_ = -1;
    return ok;
}

int64_t TFileHandle::GetLength() const noexcept
{
    if (!IsOpen()) {
        return -1;
    }
    return GetFileLength(Fd_);
}

bool TFileHandle::Resize(int64_t length) noexcept
{
    if (!IsOpen()) {
        return false;
    }
    // An equal length succeeds without calling ftruncate.
    if (GetLength() == length) {
        return true;
    }
    return ftruncate(Fd_, length) == 0;
}

bool TFileHandle::Flush() noexcept
{
    if (!IsOpen()) {
        return false;
    }
    if (fsync(Fd_) == 0) {
        return true;
    }
    // Pipes, terminals and read-only file systems cannot be synchronised.
    return errno == EROFS || errno == EINVAL || errno == ENOTSUP;
}

bool TFileHandle::FlushData() noexcept
{
    return Flush();
}

// May write fewer bytes than asked; TFile::Write loops over the rest.
int32_t TFileHandle::Write(const void* buffer, uint32_t count) noexcept
{
    if (!IsOpen()) {
        return -1;
    }
    ssize_t r;
    do {
        r = write(Fd_, buffer, count);
    } while (r < 0 && errno == EINTR);
    return static_cast<int32_t>(r);
}

// No check for a closed handle here: the system answers descriptor -1 with EBADF, which comes back
// as -1.
int32_t TFileHandle::Pread(void* buffer, uint32_t count, int64_t offset) const noexcept
{
    ssize_t r;
    do {
        r = pread(Fd_, buffer, count, offset);
    } while (r < 0 && errno == EINTR);
    return static_cast<int32_t>(r);
}

int32_t TFileHandle::Pwrite(const void* buffer, uint32_t count, int64_t offset) const noexcept
{
    ssize_t r;
    do {
        r = pwrite(Fd_, buffer, count, offset);
    } while (r < 0 && errno == EINTR);
    return static_cast<int32_t>(r);
}

// dup2 closes what Fd_ referred to and reuses its number, so the handle's own value does not
// change and the method can be const.
bool TFileHandle::LinkTo(const TFileHandle& other) const noexcept
{
    int r;
    do {
        r = dup2(other.Fd_, Fd_);
    } while (r < 0 && errno == EINTR);
    return r >= 0;
}

void TFileHandle::EvictCache(int64_t /*offset*/, int64_t /*length*/) const noexcept
{
}

// The range is not used: with wait the whole file is flushed, without it the call just reports
// success.
bool TFileHandle::FlushCache(int64_t /*offset*/, int64_t /*length*/, bool wait) noexcept
{
    return wait ? FlushData() : true;
}

class TFile::TImpl : public TAtomicRefCount<TFile::TImpl>
{
public:
    // The largest single system read or write.
    static constexpr size_t MaxReadPortion = size_t(1) << 30;
    // 1 GiB fits the int32_t results of the handle. A 3 GiB write therefore takes at least three
    // calls.
    static constexpr size_t MaxWritePortion = size_t(1) << 30;

    TImpl(const TString& name, EOpenMode mode)
        : Handle_(name, mode)
        , FileName_(name)
    {
        // The message shows the mode as the caller passed it; the handle adds its defaults to its
        // own copy.
        if (!Handle_.IsOpen()) {
            kthrow TFileError() << "can't open " << FileName_.Quote() << " with mode " << DecodeOpenMode(mode.ToBaseType())
                                << " (" << HexMode(mode.ToBaseType()) << ")";
        }
    }

    TFileHandle Handle_;
    const TString FileName_;
};

TFile::TFile(const TString& name, EOpenMode mode)
    : Impl_(new TImpl(name, mode))
{
}

TFile::TFile(const TFile&) noexcept = default;

TFile& TFile::operator=(const TFile&) noexcept = default;

TFile::~TFile() = default;

bool TFile::IsOpen() const noexcept
{
    return Impl_->Handle_.IsOpen();
}

const TString& TFile::GetName() const noexcept
{
    return Impl_->FileName_;
}

int64_t TFile::GetLength() const noexcept
{
    return Impl_->Handle_.GetLength();
}

// Closing again is no error, because the handle reports success when it has no descriptor.
void TFile::Close()
{
    if (!Impl_->Handle_.Close()) {
        kthrow TFileError() << "can't close " << GetName().Quote();
    }
}

void TFile::Flush()
{
    if (!Impl_->Handle_.Flush()) {
        kthrow TFileError() << "can't flush " << GetName().Quote();
    }
}

void TFile::Resize(int64_t length)
{
    if (!Impl_->Handle_.Resize(length)) {
        kthrow TFileError() << "can't resize " << GetName().Quote() << " to size " << length;
    }
}

void TFile::Write(const void* buffer, size_t length)
{
    const char* p = static_cast<const char*>(buffer);
    // A short write moves on and repeats: if 4 of 10 bytes go out, the next call gets the
    // remaining 6. With length zero no system call is made, so even a closed file does not throw.
    while (length) {
        const size_t portion = std::min(length, TImpl::MaxWritePortion);
        const int32_t written = Impl_->Handle_.Write(p, static_cast<uint32_t>(portion));
        if (written < 0) {
            kthrow TFileError() << "can't write " << portion << " bytes to " << GetName().Quote();
        }
        p += written;
        length -= static_cast<size_t>(written);
    }
}

size_t TFile::Pread(void* buffer, size_t length, int64_t offset) const
{
    char* p = static_cast<char*>(buffer);
    size_t total = 0;
    while (length) {
        const size_t portion = std::min(length, TImpl::MaxReadPortion);
        const int32_t r = Impl_->Handle_.Pread(p, static_cast<uint32_t>(portion), offset);
        if (r < 0) {
            kthrow TFileError() << "can not read data from " << GetName().Quote();
        }
        // Only a zero result ends the loop early. Asking for 32 bytes at offset 7 of a 12-byte
        // file reads 5, then gets 0 at offset 12, and returns 5.
        if (r == 0) {
            break;
        }
        p += r;
        offset += r;
        length -= static_cast<size_t>(r);
        total += static_cast<size_t>(r);
    }
    return total;
}

void TFile::Pwrite(const void* buffer, size_t length, int64_t offset) const
{
    const char* p = static_cast<const char*>(buffer);
    while (length) {
        const size_t portion = std::min(length, TImpl::MaxWritePortion);
        const int32_t written = Impl_->Handle_.Pwrite(p, static_cast<uint32_t>(portion), offset);
        if (written < 0) {
            kthrow TFileError() << "can't write " << portion << " bytes to " << GetName().Quote();
        }
        p += written;
        // The offset advances together with the pointer, since pwrite neither uses nor moves the
        // descriptor's file position.
        offset += written;
        length -= static_cast<size_t>(written);
    }
}

void TFile::EvictCache(int64_t offset, int64_t length)
{
    Impl_->Handle_.EvictCache(offset, length);
}

void TFile::FlushCache(int64_t offset, int64_t length, bool wait)
{
    if (!Impl_->Handle_.FlushCache(offset, length, wait)) {
        kthrow TFileError() << "can't flush data " << GetName().Quote();
    }
}

// Only the descriptor is redirected; GetName keeps returning this object's original name.
void TFile::LinkTo(const TFile& other) const
{
    if (!Impl_->Handle_.LinkTo(other.Impl_->Handle_)) {
        kthrow TFileError() << "can not link fd(" << GetName() << " -> " << other.GetName() << ")";
    }
}

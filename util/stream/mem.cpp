/*
 * Reads and fills a block of memory by moving a pointer through it. Next lends the block's own
 * memory and counts it as used at once; Undo moves back over the part that wasn't needed. The
 * caller must not undo more than it was lent or has written.
 */
#include "mem.h"

#include <util/generic/kexception.h>

#include <cstring>

TMemoryInput::TMemoryInput() noexcept
    : Buf_(nullptr)
    , Len_(0)
{
}

TMemoryInput::TMemoryInput(const void* buf, size_t len) noexcept
    : Buf_(static_cast<const char*>(buf))
    , Len_(len)
{
}

TMemoryInput::TMemoryInput(TStringBuf s) noexcept
    : Buf_(s.data())
    , Len_(s.size())
{
}

TMemoryInput::~TMemoryInput() = default;

size_t TMemoryInput::DoNext(const void** ptr, size_t len)
{
    // At the end of the block this becomes 0, which callers take as the end of input.
    len = len < Len_ ? len : Len_;
    *ptr = Buf_;
    Buf_ += len;
    Len_ -= len;
    return len;
}

void TMemoryInput::DoUndo(size_t len)
{
    Buf_ -= len;
    Len_ += len;
}

TMemoryOutput::~TMemoryOutput() = default;

size_t TMemoryOutput::DoNext(void** ptr)
{
    // A full block throws here instead of lending 0 bytes.
    if (Buf_ >= End_) {
        kthrow kexception() << "memory output stream exhausted";
    }
    *ptr = Buf_;
    const size_t bufferSize = End_ - Buf_;
    Buf_ = End_;
    return bufferSize;
}

void TMemoryOutput::DoUndo(size_t len)
{
    Buf_ -= len;
}

void TMemoryOutput::DoWrite(const void* buf, size_t len)
{
    if (len > static_cast<size_t>(End_ - Buf_)) {
        kthrow kexception() << "memory output stream exhausted";
    }
    // A default-constructed stream has a null Buf_, which memcpy must not be given even for 0
    // bytes.
    if (len) {
        memcpy(Buf_, buf, len);
    }
    Buf_ += len;
}

void TMemoryOutput::DoWriteC(char c)
{
    if (Buf_ >= End_) {
        kthrow kexception() << "memory output stream exhausted";
    }
    *Buf_++ = c;
}

/*
 * Implements the stream by forwarding to a TImpl that appends to a TBuffer held by reference. The
 * same code thus serves a caller's buffer and TOwnedBuffer, which is buffer and implementation in
 * one object. DoNext() counts the space it lends as written, and DoUndo() takes back what was not
 * filled.
 */
#include "buffer.h"

#include <util/generic/bitops.h>
#include <util/generic/buffer.h>
#include <util/system/kassert.h>

class TBufferOutput::TImpl
{
public:
    explicit TImpl(TBuffer& buf) noexcept
        : Data_(buf)
    {
    }

    // Impl_ may hold a TOwnedBuffer, whose buffer must be destroyed through this base.
    virtual ~TImpl() = default;

    size_t DoNext(void** ptr)
    {
        if (Data_.Avail() == 0) {
            // The 16 lets even an empty buffer grow: capacity 0 becomes 16, and 1024 becomes 2048.
            Data_.Reserve(FastClp2(Data_.Capacity() + 16));
        }
        const size_t previousSize = Data_.size();
        // Bytes the caller neither fills nor undoes stay in the buffer as content.
        Data_.Resize(Data_.Capacity());
        *ptr = Data_.Begin() + previousSize;
        return Data_.Size() - previousSize;
    }

    void DoUndo(size_t len)
    {
        K_VERIFY(len <= Data_.Size(), "trying to undo more bytes than actually written");
        Data_.Resize(Data_.size() - len);
    }

    void DoWrite(const void* buf, size_t len)
    {
        Data_.Append(static_cast<const char*>(buf), len);
    }

    void DoWriteC(char c)
    {
        Data_.Append(c);
    }

    TBuffer& Buffer() const noexcept
    {
        return Data_;
    }

private:
    TBuffer& Data_;
};

namespace {
// Owns the buffer it writes to.
class TOwnedBuffer : private TBuffer
    , public TBufferOutput::TImpl
{
public:
    // TBuffer is the first base, so it exists before TImpl binds to it and outlives it.
    explicit TOwnedBuffer(size_t buflen)
        : TBuffer(buflen)
        , TBufferOutput::TImpl(static_cast<TBuffer&>(*this))
    {
    }
};
}

TBufferOutput::TBufferOutput(size_t buflen)
    : Impl_(new TOwnedBuffer(buflen))
{
}

TBufferOutput::TBufferOutput(TBuffer& buffer)
    : Impl_(new TImpl(buffer))
{
}

// A move passes on only the pointer, so an owned buffer keeps its address and TImpl's reference
// holds.
TBufferOutput::TBufferOutput(TBufferOutput&&) noexcept = default;
TBufferOutput& TBufferOutput::operator=(TBufferOutput&&) noexcept = default;
TBufferOutput::~TBufferOutput() = default;

TBuffer& TBufferOutput::Buffer() const noexcept
{
    return Impl_->Buffer();
}

size_t TBufferOutput::DoNext(void** ptr)
{
    return Impl_->DoNext(ptr);
}

void TBufferOutput::DoUndo(size_t len)
{
    Impl_->DoUndo(len);
}

void TBufferOutput::DoWrite(const void* buf, size_t len)
{
    Impl_->DoWrite(buf, len);
}

void TBufferOutput::DoWriteC(char c)
{
    Impl_->DoWriteC(c);
}

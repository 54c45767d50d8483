#pragma once

// TBufferOutput: appends to a TBuffer, its own (built with a capacity) or the caller's
// (which must outlive the stream). Zero-copy: Next() lends all spare capacity, growing
// it in powers of two. One thread at a time.

#include <util/generic/ptr.h>
#include <util/stream/zerocopy_output.h>

#include <cstddef>

class TBuffer;

class TBufferOutput : public IZeroCopyOutput
{
public:
    class TImpl;

    // Owns a new buffer with capacity buflen.
    explicit TBufferOutput(size_t buflen = 1024);
    // Appends to the caller's buffer.
    TBufferOutput(TBuffer& buffer);
    TBufferOutput(TBufferOutput&&) noexcept;
    TBufferOutput& operator=(TBufferOutput&&) noexcept;
    ~TBufferOutput() override;

    // The buffer written to.
    TBuffer& Buffer() const noexcept;

private:
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t len) override;
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteC(char c) override;

    THolder<TImpl> Impl_;
};

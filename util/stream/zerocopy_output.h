#pragma once

// Zero-copy output: the stream lends writable space of its own (Next) and takes back
// the unfilled end (Undo). One thread at a time.

#include <util/stream/output.h>
#include <util/system/kassert.h>

#include <cstddef>

class IZeroCopyOutput : public IOutputStream
{
public:
    IZeroCopyOutput() noexcept = default;
    ~IZeroCopyOutput() override;

    IZeroCopyOutput(IZeroCopyOutput&&) noexcept = default;
    IZeroCopyOutput& operator=(IZeroCopyOutput&&) noexcept = default;

    // Lends writable space: stores its address in *ptr and returns its size.
    template <class T>
    size_t Next(T** ptr)
    {
        K_ASSERT(ptr);
        return DoNext((void**)ptr);
    }

    // Gives back the last len bytes of what was lent, left unfilled.
    void Undo(size_t len)
    {
        DoUndo(len);
    }

protected:
    void DoWrite(const void* buf, size_t len) override;
    virtual size_t DoNext(void** ptr) = 0;
    virtual void DoUndo(size_t len) = 0;
};

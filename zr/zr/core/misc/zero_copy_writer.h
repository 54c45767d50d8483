#pragma once

// TZeroCopyOutputStreamWriter: the writing end of encoders over any zero-copy output.
// It borrows a block from the stream, lets the encoder write straight into it
// (Current/RemainingBytes/Advance) and gives the unfilled part back to the stream, also
// on destruction. Large writes bypass the block and go to the stream in one call.
// Not synchronised: one writer at a time.

#include <library/cpp/zr/misc/assert.h>

#include <util/stream/zerocopy_output.h>

#include <cstdint>
#include <cstring>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

class TZeroCopyOutputStreamWriter
{
public:
    explicit TZeroCopyOutputStreamWriter(IZeroCopyOutput* output);
    ~TZeroCopyOutputStreamWriter();

    TZeroCopyOutputStreamWriter(const TZeroCopyOutputStreamWriter&) = delete;
    TZeroCopyOutputStreamWriter& operator=(const TZeroCopyOutputStreamWriter&) = delete;

    char* Current() const
    {
        return Current_;
    }

    uint64_t RemainingBytes() const
    {
        return RemainingBytes_;
    }

    void Advance(uint64_t bytes)
    {
        ZR_VERIFY(bytes <= RemainingBytes_);
        Current_ += bytes;
        RemainingBytes_ -= bytes;
    }

    void Write(const void* data, uint64_t size)
    {
        if (size <= RemainingBytes_) [[likely]] {
            std::memcpy(Current_, data, size);
            Advance(size);
        } else {
            WriteSlow(data, size);
        }
    }

    // Bytes committed to the stream: blocks obtained, minus bytes given back, plus bytes
    // written through the stream directly.
    uint64_t GetTotalWrittenSize() const
    {
        return TotalWrittenBlockSize_ - RemainingBytes_;
    }

    // Gives back what is left of the current block and borrows a new one.
    void ObtainNextBlock();
    // Gives the unwritten rest of the current block back to the stream.
    void UndoRemaining();

private:
    IZeroCopyOutput* const UnderlyingStream_;
    char* Current_ = nullptr;
    uint64_t RemainingBytes_ = 0;
    uint64_t TotalWrittenBlockSize_ = 0;

    void WriteSlow(const void* data, uint64_t size);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

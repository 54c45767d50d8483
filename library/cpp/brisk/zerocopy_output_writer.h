#pragma once

// TZeroCopyOutputStreamWriter: writes small values straight into the blocks that a
// zero-copy output lends. A value is never split by the writer: it lands whole in the
// current block, or, when it does not fit in what is left, the rest of the block is given
// back and the value goes through the output's own Write before a new block is taken.
// One thread at a time; the output must outlive the writer.

#include <util/stream/zerocopy_output.h>
#include <util/system/compiler.h>
#include <util/system/kassert.h>

#include <cstddef>
#include <cstring>

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

class TZeroCopyOutputStreamWriter
{
public:
    // Takes the first block at once.
    explicit TZeroCopyOutputStreamWriter(IZeroCopyOutput* output);
    // Gives the unwritten tail of the current block back.
    ~TZeroCopyOutputStreamWriter();

    TZeroCopyOutputStreamWriter(const TZeroCopyOutputStreamWriter&) = delete;
    TZeroCopyOutputStreamWriter& operator=(const TZeroCopyOutputStreamWriter&) = delete;

    // Gives back what is left of the current block (if anything) and takes the next one.
    void ObtainNextBlock();
    // Gives the unwritten tail of the current block back; the output then holds exactly
    // the bytes written.
    void UndoRemaining();

    K_FORCE_INLINE void Write(const void* data, size_t bytes)
    {
        if (K_LIKELY(bytes <= RemainingBytes_)) {
            WriteToBlock(data, bytes);
        } else {
            WriteSlow(data, bytes);
        }
    }

private:
    IZeroCopyOutput* const Output_;
    // [Current_, Current_ + RemainingBytes_) is the free part of the block lent by Output_.
    char* Current_ = nullptr;
    size_t RemainingBytes_ = 0;

    K_FORCE_INLINE void WriteToBlock(const void* data, size_t bytes)
    {
        K_VERIFY(bytes <= RemainingBytes_);
        memcpy(Current_, data, bytes);
        Current_ += bytes;
        RemainingBytes_ -= bytes;
    }

    void WriteSlow(const void* data, size_t bytes);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk

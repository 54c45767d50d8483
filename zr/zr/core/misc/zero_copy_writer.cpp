/*
 * Borrows blocks from the stream and returns unused rests, counting a block in full when taken and
 * subtracting what goes back.
 */
#include "zero_copy_writer.h"

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TZeroCopyOutputStreamWriter::TZeroCopyOutputStreamWriter(IZeroCopyOutput* output)
    : UnderlyingStream_(output)
{
    // Points Current_ at the stream's block but leaves no room, so an unused writer adds nothing
    // to the stream.
    ObtainNextBlock();
    UndoRemaining();
}

TZeroCopyOutputStreamWriter::~TZeroCopyOutputStreamWriter()
{
    if (RemainingBytes_ > 0) {
        UndoRemaining();
    }
}

void TZeroCopyOutputStreamWriter::ObtainNextBlock()
{
    if (RemainingBytes_ > 0) {
        UndoRemaining();
    }
    RemainingBytes_ = UnderlyingStream_->Next(&Current_);
    TotalWrittenBlockSize_ += RemainingBytes_;
}

void TZeroCopyOutputStreamWriter::UndoRemaining()
{
    UnderlyingStream_->Undo(RemainingBytes_);
    TotalWrittenBlockSize_ -= RemainingBytes_;
    RemainingBytes_ = 0;
}

void TZeroCopyOutputStreamWriter::WriteSlow(const void* data, uint64_t size)
{
    // Must come first, or the stream would append behind the block's unfilled rest.
    UndoRemaining();
    UnderlyingStream_->Write(data, size);
    TotalWrittenBlockSize_ += size;
    ObtainNextBlock();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

/*
 * Moves the writer from one lent block to the next, handing back the unused tail first so that the
 * output holds no gap between values.
 */
#include "zerocopy_output_writer.h"

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

TZeroCopyOutputStreamWriter::TZeroCopyOutputStreamWriter(IZeroCopyOutput* output)
    : Output_(output)
{
    ObtainNextBlock();
}

TZeroCopyOutputStreamWriter::~TZeroCopyOutputStreamWriter()
{
    try {
        UndoRemaining();
    } catch (...) {
        // A destructor does not throw; the caller flushes first to learn of failures.
    }
}

void TZeroCopyOutputStreamWriter::ObtainNextBlock()
{
    if (RemainingBytes_ > 0) {
        UndoRemaining();
    }
    RemainingBytes_ = Output_->Next(&Current_);
}

void TZeroCopyOutputStreamWriter::UndoRemaining()
{
    if (RemainingBytes_ > 0) {
        Output_->Undo(RemainingBytes_);
    }
    // With the count at zero, a repeated call, such as the destructor's, gives nothing back twice.
    Current_ = nullptr;
    RemainingBytes_ = 0;
}

void TZeroCopyOutputStreamWriter::WriteSlow(const void* data, size_t bytes)
{
    // With 3 bytes free, an 8-byte value returns those 3, then goes whole through Output_.
    UndoRemaining();
    Output_->Write(data, bytes);
    ObtainNextBlock();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk

#include "brisk.h"

#include <util/system/kassert.h>

#include <algorithm>

namespace NBrisk {

namespace {

// Reserved at construction for values that span input blocks; grows as larger ones
// arrive, never shrinks.
constexpr size_t InitialBufferCapacity = 512 * 1024;

} // namespace

////////////////////////////////////////////////////////////////////////////////

TUncheckedBriskParser::TUncheckedBriskParser(IZeroCopyInput* input)
    : Input_(input)
    , Buffer_(InitialBufferCapacity)
{ }

TUncheckedBriskParser::TUncheckedBriskParser(const TBriskSchemaConstPtr& /*schema*/, IZeroCopyInput* input)
    : TUncheckedBriskParser(input)
{ }

void TUncheckedBriskParser::Advance(size_t size)
{
    K_ASSERT(size <= RemainingBytes());
    Position_ += size;
}

const char* TUncheckedBriskParser::GetDataViaBuffer(size_t size)
{
    K_ASSERT(End_ >= Position_);
    // The buffer grows with the bytes that have actually arrived, not with the length the
    // stream announces: a corrupt or hostile length costs no more memory than the input
    // itself.
    Buffer_.Clear();
    while (Buffer_.Size() < size) {
        if (RemainingBytes() == 0) {
            if (!Exhausted_) {
                RefillBuffer();
            }
            if (Exhausted_) {
                kthrow TBriskException() << "Premature end of stream while parsing Brisk";
            }
        }
        const size_t chunk = std::min(size - Buffer_.Size(), RemainingBytes());
        Buffer_.Append(Position_, chunk);
        Advance(chunk);
    }
    return Buffer_.Data();
}

void TUncheckedBriskParser::RefillBuffer()
{
    // The used-up block is counted before the input is asked: the input may suspend the
    // caller (a coroutine waiting for data), and the count must be right meanwhile.
    BytesBeforeBlock_ += static_cast<uint64_t>(End_ - BlockStart_);
    BlockStart_ = Position_ = End_;
    const char* data = nullptr;
    const size_t length = Input_->Next(&data);
    if (length == 0) {
        Exhausted_ = true;
        BlockStart_ = Position_ = End_ = nullptr;
        return;
    }
    BlockStart_ = Position_ = data;
    End_ = data + length;
}

void TUncheckedBriskParser::ThrowInvalidBoolean(uint8_t byte)
{
    kthrow TBriskException() << "Invalid boolean value \"" << static_cast<char>(byte) << "\"";
}

////////////////////////////////////////////////////////////////////////////////

TUncheckedBriskWriter::TUncheckedBriskWriter(IZeroCopyOutput* output)
    : Writer_(output)
{ }

TUncheckedBriskWriter::TUncheckedBriskWriter(const TBriskSchemaConstPtr& /*schema*/, IZeroCopyOutput* output)
    : TUncheckedBriskWriter(output)
{ }

TUncheckedBriskWriter::~TUncheckedBriskWriter()
{
    try {
        Flush();
    } catch (...) {
        // Finish reports failures; a destructor does not throw.
    }
}

void TUncheckedBriskWriter::Flush()
{
    Writer_.UndoRemaining();
}

void TUncheckedBriskWriter::Finish()
{
    Flush();
}

void TUncheckedBriskWriter::ThrowTooLong(size_t length, EWireType wireType)
{
    kthrow TBriskException() << "Cannot write a " << wireType << " value of " << length
                             << " bytes: the length limit is " << UINT32_MAX << " bytes";
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk

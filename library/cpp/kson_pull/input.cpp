/*
 * Adapts a zero-copy input to the reader's stream: each fill points the buffer at the bytes the
 * input hands out, and an empty answer marks the end.
 */
#include "input.h"

#include <util/stream/mem.h>

namespace NKsonPull::NDetail::NInput {

auto TStreamBase::DoFillBufferFrom(IZeroCopyInput& input) -> result
{
    const uint8_t* data = nullptr;
    const size_t size = input.Next(&data);
    if (size == 0) {
        return result::at_end;
    }
    // Replaces the whole window, so unread bytes of the previous chunk would be lost; fill_buffer
    // asks for more only once the buffer is empty.
    buffer().reset(data, data + size);
    return result::have_more_data;
}

namespace {

// Reads a memory view; the first fill yields all of it.
class TOwnedMemoryInput final : public TStreamBase
{
public:
    explicit TOwnedMemoryInput(TStringBuf data)
        : Input_(data.data(), data.size())
    {
    }

protected:
    result do_fill_buffer() override
    {
        return DoFillBufferFrom(Input_);
    }

private:
    TMemoryInput Input_;
};

} // namespace
} // namespace NKsonPull::NDetail::NInput

namespace NKsonPull::NInput {

THolder<IStream> FromMemory(TStringBuf data)
{
    return MakeHolder<NDetail::NInput::TOwnedMemoryInput>(data);
}

} // namespace NKsonPull::NInput

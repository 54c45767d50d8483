#pragma once

// The byte source of the reader: hands out its input chunk by chunk. The only
// source in this system reads a memory view without copying it:
//
//   auto stream = NKsonPull::NInput::FromMemory(bytes);   // bytes outlive the stream
//   NKsonPull::TReader reader(std::move(stream), NKsonPull::EStreamType::Node);

#include "buffer.h"

#include <util/generic/ptr.h>
#include <util/generic/strbuf.h>

class IZeroCopyInput;

namespace NKsonPull::NInput {

class IStream
{
public:
    virtual ~IStream() = default;

    input_buffer& buffer() noexcept
    {
        return buffer_;
    }

    const input_buffer& buffer() const noexcept
    {
        return buffer_;
    }

    bool at_end() const noexcept
    {
        return at_end_;
    }

    // Returns with a chunk that is not empty, or with at_end() set.
    void fill_buffer()
    {
        while (buffer_.is_empty() && !at_end_) {
            at_end_ = do_fill_buffer() == result::at_end;
        }
    }

protected:
    enum class result
    {
        have_more_data = 0,
        at_end = 1,
    };

    // Points the chunk at fresh bytes (have_more_data) or reports the end (at_end).
    virtual result do_fill_buffer() = 0;

private:
    input_buffer buffer_;
    bool at_end_ = false;
};

THolder<IStream> FromMemory(TStringBuf data);

} // namespace NKsonPull::NInput

namespace NKsonPull::NDetail::NInput {

class TStreamBase : public NKsonPull::NInput::IStream
{
protected:
    result DoFillBufferFrom(IZeroCopyInput& input);
};

} // namespace NKsonPull::NDetail::NInput

#pragma once

// Byte sinks of the writers. A stream owns a buffer that the writer fills in place;
// flush_buffer hands the filled part (and an optional extra run) to the sink.
//
//   TString out;
//   auto stream = NKsonPull::NOutput::FromString(&out, 1024);   // `out` outlives the stream

#include "buffer.h"

#include <util/generic/ptr.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

namespace NKsonPull::NOutput {

class IStream
{
public:
    virtual ~IStream() = default;

    output_buffer& buffer() noexcept
    {
        return buffer_;
    }

    // Writes out the buffered bytes and `extra` after them; the buffer is empty afterwards.
    void flush_buffer(TStringBuf extra = {})
    {
        if (!extra.empty() || !buffer_.is_empty()) {
            do_flush_buffer(extra);
        }
        while (!buffer_.is_empty()) {
            do_flush_buffer({});
        }
    }

protected:
    virtual void do_flush_buffer(TStringBuf extra) = 0;

private:
    output_buffer buffer_;
};

// A stream that appends to *string through a buffer of bufferSize bytes.
THolder<IStream> FromString(TString* string, size_t bufferSize);

} // namespace NKsonPull::NOutput

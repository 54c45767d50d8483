/*
 * Collects written bytes in a fixed-size buffer and appends them to a caller's string on each
 * flush. The base class decides when bytes move and calls the derived write through a static cast.
 * Bytes still buffered when the stream dies are not written, so the last flush must come first.
 */
#include "output.h"

#include <util/stream/str.h>

#include <cstring>
#include <memory>

namespace NKsonPull::NDetail::NOutput {

// A stream that owns its buffer and hands bytes to TDerived::write without a virtual call.
template <class TDerived>
class TBuffered : public NKsonPull::NOutput::IStream
{
public:
    explicit TBuffered(size_t size)
        : Data_(new uint8_t[size])
        , Size_(size)
    {
        reset_buffer();
    }

protected:
    void do_flush_buffer(TStringBuf extra) override
    {
        auto& buf = buffer();
        if (!buf.is_empty()) {
            do_write(TStringBuf(reinterpret_cast<const char*>(buf.begin()), buf.used()));
            reset_buffer();
        }
        // A run that would fill the free space or more goes straight to the sink. With an empty
        // 1024-byte buffer, 1024 bytes are written directly, while 10 are copied and go out on the
        // next pass of flush_buffer's loop.
        if (extra.size() >= buf.available()) {
            do_write(extra);
        } else if (!extra.empty()) {
            std::memcpy(buf.pos(), extra.data(), extra.size());
            buf.advance(extra.size());
        }
    }

private:
    void reset_buffer() noexcept
    {
        buffer().reset(Data_.get(), Data_.get() + Size_);
    }

    void do_write(TStringBuf data)
    {
        static_cast<TDerived*>(this)->write(data);
    }

    std::unique_ptr<uint8_t[]> Data_;
    size_t Size_;
};

class TOwnedStringOutput final : public TBuffered<TOwnedStringOutput>
{
public:
    TOwnedStringOutput(TString* string, size_t size)
        : TBuffered(size)
        , Output_(*string)
    {
    }

    void write(TStringBuf data)
    {
        Output_.Write(data.data(), data.size());
    }

private:
    TStringOutput Output_;
};

} // namespace NKsonPull::NDetail::NOutput

namespace NKsonPull::NOutput {

THolder<IStream> FromString(TString* string, size_t bufferSize)
{
    return MakeHolder<NDetail::NOutput::TOwnedStringOutput>(string, bufferSize);
}

} // namespace NKsonPull::NOutput

#pragma once

// TZLibCompress: an output stream that deflates everything written to it into another
// stream (the slave) in the zlib, gzip or raw deflate framing.
//
//   TZLibCompress z(&out, ZLib::GZip, 9);
//   z << data;
//   z.Finish();              // or let the destructor finish it
//
// Compressed output reaches the slave one buffer (TParams::BufLen bytes at most) at a time;
// Flush() makes everything written so far decodable without ending the stream; Finish()
// completes the framing, after which writes throw. The slave is neither flushed nor
// finished. One thread at a time per stream.

#include <util/generic/kexception.h>
#include <util/generic/ptr.h>
#include <util/generic/strbuf.h>
#include <util/stream/output.h>

#include <cstddef>
#include <cstdint>

namespace ZLib {
enum StreamType : uint8_t
{
    Auto = 0, // decoders detect zlib or gzip; the compressor writes zlib
    ZLib = 1,
    GZip = 2,
    Raw = 3,
};
}

class TZLibError : public kexception
{
};

class TZLibCompressorError : public TZLibError
{
};

class TZLibCompress : public IOutputStream
{
public:
    struct TParams
    {
        TParams(IOutputStream* slave) noexcept
            : Slave(slave)
        {
        }

        TParams& SetType(ZLib::StreamType type) noexcept
        {
            Type = type;
            return *this;
        }

        TParams& SetCompressionLevel(size_t level) noexcept
        {
            CompressionLevel = level;
            return *this;
        }

        IOutputStream* Slave; // not owned; outlives the stream
        ZLib::StreamType Type = ZLib::ZLib;
        size_t CompressionLevel = 6; // above 9 counts as 9
        size_t BufLen = 8192; // the compressed-output buffer; at least 16
        TStringBuf Dict; // preset dictionary, set when not empty
    };

    // Throws kexception "ZLib buffer too small", TZLibError "invalid compression type: N"
    // or TZLibCompressorError when zlib refuses the settings.
    explicit TZLibCompress(const TParams& params);
    TZLibCompress(IOutputStream* out, ZLib::StreamType type, size_t level);

    // Finishes the stream; errors are swallowed.
    ~TZLibCompress() override;

private:
    void DoWrite(const void* buf, size_t len) override;
    void DoFlush() override;
    void DoFinish() override;

    class TImpl;
    THolder<TImpl> Impl_;
};

/*
 * Compresses written bytes with zlib and passes the result to another output stream. The public
 * class forwards to an implementation object, whose absence marks the stream as finished: writes
 * then throw, while flushing or finishing again does nothing. Compressed bytes gather in a buffer
 * allocated together with that object and reach the slave when deflate runs out of room, on a
 * flush and at the finish. Init must succeed before other calls use the zlib state.
 */
#include "zlib.h"

#include <util/memory/addstorage.h>
#include <util/network/init.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
const TNetworkInitializer NetworkInitializer;

// zlib encodes the container format in the window size argument. The Auto value, 47, is valid only
// for decompression, so Init replaces Auto with ZLib before asking.
int WindowBits(ZLib::StreamType type)
{
    switch (type) {
        case ZLib::Auto:
            return 15 + 32;
        case ZLib::ZLib:
            return 15;
        case ZLib::GZip:
            return 15 + 16;
        case ZLib::Raw:
            return -15;
        default:
            kthrow TZLibError() << "invalid compression type: " << static_cast<unsigned long>(type);
    }
}
}

class TZLibCompress::TImpl : public TAdditionalStorage<TImpl>
{
public:
    explicit TImpl(IOutputStream* slave) noexcept
        : Slave_(slave)
    {
        // Null allocator fields make zlib use its default allocation functions.
        memset(&Z_, 0, sizeof(Z_));
    }

    ~TImpl()
    {
        if (Initialized_) {
            deflateEnd(&Z_);
        }
    }

    void Init(const TParams& params)
    {
        const ZLib::StreamType type = params.Type == ZLib::Auto ? ZLib::ZLib : params.Type;
        const int windowBits = WindowBits(type);
        // Clamped before the cast, so a huge size_t cannot turn negative: 12 becomes 9.
        const int level = static_cast<int>(std::min<size_t>(params.CompressionLevel, 9));

        if (deflateInit2(&Z_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            kthrow TZLibCompressorError() << "can not init deflate engine(" << ErrMsg() << ")";
        }
        Initialized_ = true;

        if (type == ZLib::GZip) {
            // zlib keeps the pointer passed to deflateSetHeader and reads it when it emits the
            // header, so the structure has to be a member and not a local.
            GZHeader_.Reset(new gz_header());
            memset(GZHeader_.Get(), 0, sizeof(gz_header));
            GZHeader_->os = 3;
            deflateSetHeader(&Z_, GZHeader_.Get());
        }

        if (!params.Dict.empty()) {
            // Has to happen before the first deflate call. zlib refuses a dictionary for gzip
            // streams, so that combination throws here.
            const int ret = deflateSetDictionary(&Z_, reinterpret_cast<const Bytef*>(params.Dict.data()), static_cast<uInt>(params.Dict.size()));
            if (ret != Z_OK) {
                kthrow TZLibCompressorError() << "can not set deflate dictionary";
            }
        }

        ResetOutput();
    }

    void Write(const void* buf, size_t len)
    {
        // Never keep a pointer into the caller's memory, also when a write fails.
        struct TInputReset
        {
            z_stream& Z;

            ~TInputReset()
            {
                Z.next_in = nullptr;
                Z.avail_in = 0;
            }
        } reset{Z_};

        const Bytef* data = static_cast<const Bytef*>(buf);
        // zlib counts its input in 32 bits.
        constexpr size_t maxPiece = std::numeric_limits<uInt>::max();
        while (len) {
            // A 5 GiB write, for example, goes in as pieces of 4294967295 and 1073741825 bytes.
            const size_t piece = std::min(len, maxPiece);
            Z_.next_in = const_cast<Bytef*>(data);
            Z_.avail_in = static_cast<uInt>(piece);
            while (Z_.avail_in) {
                const int ret = deflate(&Z_, Z_NO_FLUSH);
                if (ret == Z_OK) {
                    continue;
                }
                // Input is still pending here, so no progress means the output buffer is full.
                // Emptying it lets the same input continue.
                if (ret == Z_BUF_ERROR) {
                    HandOver();
                    continue;
                }
                kthrow TZLibCompressorError() << "deflate error(" << ErrMsg() << ")";
            }
            data += piece;
            len -= piece;
        }
    }

    void Flush()
    {
        int ret;
        while (true) {
            ret = deflate(&Z_, Z_SYNC_FLUSH);
            // A full buffer may hide more pending output, so it is emptied and deflate is called
            // again. Z_BUF_ERROR with room left only means there was nothing more to flush.
            if ((ret == Z_OK || ret == Z_BUF_ERROR) && !Z_.avail_out) {
                HandOver();
                continue;
            }
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            kthrow TZLibCompressorError() << "deflate flush error(" << ErrMsg() << ")";
        }
        if (Filled()) {
            HandOver();
        }
    }

    void Finish()
    {
        int ret = deflate(&Z_, Z_FINISH);
        // Z_OK means output space ran out before the trailer was complete; Z_BUF_ERROR can occur
        // at once if earlier writes left the buffer full. Both need an emptied buffer and another
        // call until Z_STREAM_END.
        while (ret == Z_OK || ret == Z_BUF_ERROR) {
            HandOver();
            ret = deflate(&Z_, Z_FINISH);
        }
        if (ret != Z_STREAM_END) {
            kthrow TZLibCompressorError() << "deflate finish error(" << ErrMsg() << ")";
        }
        Slave_->Write(Buffer(), Filled());
    }

private:
    unsigned char* Buffer() const noexcept
    {
        return static_cast<unsigned char*>(AdditionalData());
    }

    size_t Filled() const noexcept
    {
        // With a 1024-byte buffer and 1000 bytes still available, 24 are filled.
        return AdditionalDataLength() - Z_.avail_out;
    }

    void ResetOutput() noexcept
    {
        Z_.next_out = Buffer();
        Z_.avail_out = static_cast<uInt>(AdditionalDataLength());
    }

    // Writes the filled part of the buffer to the slave in one piece and starts it anew.
    void HandOver()
    {
        Slave_->Write(Buffer(), Filled());
        ResetOutput();
    }

    const char* ErrMsg() const noexcept
    {
        return Z_.msg ? Z_.msg : "unknown error";
    }

    z_stream Z_;
    IOutputStream* Slave_;
    THolder<gz_header> GZHeader_;
    bool Initialized_ = false;
};

TZLibCompress::TZLibCompress(const TParams& params)
{
    if (params.BufLen < 16) {
        kthrow kexception() << "ZLib buffer too small";
    }
    // BufLen is passed to operator new as the size of the extra storage. Impl_ is set only after
    // Init succeeds; if Init throws, the local holder frees the object.
    THolder<TImpl> impl(new (params.BufLen) TImpl(params.Slave));
    impl->Init(params);
    Impl_ = std::move(impl);
}

TZLibCompress::TZLibCompress(IOutputStream* out, ZLib::StreamType type, size_t level)
    : TZLibCompress(TParams(out).SetType(type).SetCompressionLevel(level))
{
}

TZLibCompress::~TZLibCompress()
{
    // An exception must not leave the destructor, so errors from this last write are dropped.
    // Callers that need to see them have to call Finish themselves first.
    try {
        Finish();
    } catch (...) {
    }
}

void TZLibCompress::DoWrite(const void* buf, size_t len)
{
    if (!Impl_) {
        kthrow TZLibCompressorError() << "can not write to finished zlib stream";
    }
    Impl_->Write(buf, len);
}

void TZLibCompress::DoFlush()
{
    if (Impl_) {
        Impl_->Flush();
    }
}

void TZLibCompress::DoFinish()
{
    // Finished from here on, also when the rest throws.
    THolder<TImpl> impl(Impl_.Release());
    if (impl) {
        impl->Finish();
    }
}

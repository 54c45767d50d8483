/*
 * Adapts brotli's streaming encoder and decoder to the stream interfaces. On the way out, write,
 * flush and finish share one loop that feeds the encoder and passes its output straight to the
 * underlying stream; finishing gives up the encoder, so it happens at most once. On the way in, a
 * read refills an empty input buffer and runs the decoder until it has bytes to return, a stream
 * ends or the input runs out. When more input follows a finished stream, a fresh decoder takes
 * over.
 */
#include "brotli.h"

#include <util/generic/kexception.h>
#include <util/memory/addstorage.h>
#include <util/system/kassert.h>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace {
struct TAllocator
{
    static void* Allocate(void* /* opaque */, size_t size)
    {
        return ::operator new(size);
    }

    static void Deallocate(void* /* opaque */, void* ptr) noexcept
    {
        ::operator delete(ptr);
    }
};
}

class TBrotliCompress::TImpl
{
public:
    TImpl(IOutputStream* slave, int quality)
        : Slave_(slave)
        , EncoderState_(BrotliEncoderCreateInstance(&TAllocator::Allocate, &TAllocator::Deallocate, nullptr))
    {
        if (!EncoderState_) {
            kthrow kexception() << "Brotli encoder initialization failed";
        }

        const BROTLI_BOOL res = BrotliEncoderSetParameter(
            EncoderState_,
            BROTLI_PARAM_QUALITY,
            quality);

        // The destructor does not run when the constructor throws, so the encoder has to be
        // released by hand first.
        if (!res) {
            BrotliEncoderDestroyInstance(EncoderState_);
            kthrow kexception() << "Failed to set brotli encoder quality to " << quality;
        }
    }

    ~TImpl()
    {
        BrotliEncoderDestroyInstance(EncoderState_);
    }

    void Write(const void* buffer, size_t size)
    {
        DoWrite(buffer, size, BROTLI_OPERATION_PROCESS);
    }

    void Flush()
    {
        DoWrite(nullptr, 0, BROTLI_OPERATION_FLUSH);
    }

    void Finish()
    {
        Flush();
        DoWrite(nullptr, 0, BROTLI_OPERATION_FINISH);
        K_VERIFY(BrotliEncoderIsFinished(EncoderState_));
    }

private:
    IOutputStream* Slave_;
    BrotliEncoderState* EncoderState_;

    // Caller's bytes in, the encoder's own output buffer out to the underlying stream.
    void DoWrite(const void* buffer, size_t size, BrotliEncoderOperation operation)
    {
        // With no output space offered, the encoder keeps the result in its own storage, from
        // which BrotliEncoderTakeOutput hands it out below.
        size_t availableOut = 0;
        uint8_t* outputBuffer = nullptr;
        const uint8_t* input = static_cast<const uint8_t*>(buffer);

        // The body has to run at least once, since flush and finish come with size 0. It repeats
        // while input is left, as the encoder advances input and lowers size by what it took, or
        // while output is still pending.
        do {
            const BROTLI_BOOL result = BrotliEncoderCompressStream(
                EncoderState_,
                operation,
                &size,
                &input,
                &availableOut,
                &outputBuffer,
                nullptr);

            if (result == BROTLI_FALSE) {
                kthrow kexception() << "Brotli encoder failed to process buffer";
            }

            size_t outputLength = 0;
            // The returned pointer is good only until the next encoder call, so the bytes are
            // written out before the loop goes round.
            const uint8_t* output = BrotliEncoderTakeOutput(EncoderState_, &outputLength);
            if (outputLength > 0) {
                Slave_->Write(output, outputLength);
            }
        } while (size > 0 || BrotliEncoderHasMoreOutput(EncoderState_));
    }
};

TBrotliCompress::TBrotliCompress(IOutputStream* slave, int quality)
    : Impl_(MakeHolder<TImpl>(slave, quality))
{
}

TBrotliCompress::~TBrotliCompress()
{
    // An exception must not leave a destructor. After an explicit Finish, Impl_ is already empty
    // and there is nothing left to do.
    try {
        Finish();
    } catch (...) {
    }
}

void TBrotliCompress::DoWrite(const void* buffer, size_t size)
{
    Impl_->Write(buffer, size);
}

void TBrotliCompress::DoFlush()
{
    if (Impl_) {
        Impl_->Flush();
    }
}

void TBrotliCompress::DoFinish()
{
    // Finished from here on, whatever happens below.
    THolder<TImpl> impl(Impl_.Release());
    if (impl) {
        impl->Finish();
    }
}

// The input buffer lives behind the object, in the same allocation.
class TBrotliDecompress::TImpl : public TAdditionalStorage<TImpl>
{
public:
    TImpl(IInputStream* slave)
        : Slave_(slave)
    {
        InitDecoder();
    }

    ~TImpl()
    {
        FreeDecoder();
    }

    size_t Read(void* buffer, size_t size)
    {
        K_ASSERT(size > 0);

        uint8_t* outBuffer = static_cast<uint8_t*>(buffer);
        size_t availableOut = size;
        size_t decompressedSize = 0;

        BrotliDecoderResult result;
        // Goes round again only when the decoder wants more input and gave no output, because
        // returning 0 would look like an end. With a bufferSize of 1, several one-byte refills may
        // pass before the first decoded byte.
        do {
            if (InputAvailable_ == 0 && !InputExhausted_) {
                InputBuffer_ = TmpBuf();
                InputAvailable_ = Slave_->Read(const_cast<uint8_t*>(InputBuffer_), TmpBufLen());
                if (InputAvailable_ == 0) {
                    InputExhausted_ = true;
                }
            }

            // The reset waits until unread input is known to exist. At the true end the finished
            // decoder is kept, reports success again and the read returns 0.
            if (SubstreamFinished_ && !InputExhausted_) { // the next stream begins
                ResetState();
            }

            result = BrotliDecoderDecompressStream(
                DecoderState_,
                &InputAvailable_,
                &InputBuffer_,
                &availableOut,
                &outBuffer,
                nullptr);

            // For size 1000 with 400 left in availableOut, 600 bytes were decoded.
            decompressedSize = size - availableOut;
            SubstreamFinished_ = (result == BROTLI_DECODER_RESULT_SUCCESS);

            if (result == BROTLI_DECODER_RESULT_ERROR) {
                const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(DecoderState_);
                kthrow kexception() << "Brotli decoder failed to decompress buffer: " << BrotliDecoderErrorString(code);
            } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
                // The decoder fills the buffer before it asks for more room: a request that
                // produced nothing means the buffer could not take a single byte.
                K_VERIFY(availableOut != size, "Buffer passed to read in Brotli decoder is too small");
                break;
            }
        } while (decompressedSize == 0 && result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !InputExhausted_);

        // Bytes decoded before a cut are returned first; the next call, with no input left and
        // nothing produced, gets here. A source with no bytes at all also ends here, because no
        // stream has finished.
        if (!SubstreamFinished_ && decompressedSize == 0) {
            kthrow kexception() << "Input stream is incomplete";
        }

        return decompressedSize;
    }

private:
    IInputStream* Slave_;
    BrotliDecoderState* DecoderState_;

    bool SubstreamFinished_ = false;
    bool InputExhausted_ = false;
    const uint8_t* InputBuffer_ = nullptr;
    size_t InputAvailable_ = 0;

    unsigned char* TmpBuf() noexcept
    {
        return static_cast<unsigned char*>(AdditionalData());
    }

    size_t TmpBufLen() const noexcept
    {
        return AdditionalDataLength();
    }

    void InitDecoder()
    {
        DecoderState_ = BrotliDecoderCreateInstance(&TAllocator::Allocate, &TAllocator::Deallocate, nullptr);
        if (!DecoderState_) {
            kthrow kexception() << "Brotli decoder initialization failed";
        }
    }

    void FreeDecoder()
    {
        BrotliDecoderDestroyInstance(DecoderState_);
    }

    void ResetState()
    {
        K_VERIFY(BrotliDecoderIsFinished(DecoderState_));
        FreeDecoder();
        InitDecoder();
    }
};

// The placement argument sets the length of the trailing buffer that TmpBufLen reports.
TBrotliDecompress::TBrotliDecompress(IInputStream* slave, size_t bufferSize)
    : Impl_(new(bufferSize) TImpl(slave))
{
}

TBrotliDecompress::~TBrotliDecompress() = default;

size_t TBrotliDecompress::DoRead(void* buffer, size_t size)
{
    return Impl_->Read(buffer, size);
}

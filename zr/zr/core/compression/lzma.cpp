/*
 * Compresses and decompresses LZMA through the SDK's C structs and callbacks. Compression writes
 * the property bytes to the blob, then lets the encoder pull input through TLzmaReadWrapper and
 * push output through TLzmaWriteWrapper. Decompression takes the properties off the source, checks
 * the dictionary size, and decodes chunk by chunk into the decoder's own dictionary, copying each
 * new stretch to the blob. Encoder failures are logged as fatal, while input the decoder cannot
 * accept raises an exception. Output is appended, so a failed decoding may leave a partial result.
 */
#include "lzma.h"
#include "private.h"
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

void* MallocWrap(void* /*allocator*/, size_t size)
{
    return ::malloc(size);
}

void FreeWrap(void* /*allocator*/, void* address)
{
    ::free(address);
}

ISzAlloc Alloc = {&MallocWrap, &FreeWrap};

// For encoder calls only. A blob that fails to grow ends here too, since WriteData reports it as a
// short write.
void Check(SRes result)
{
    if (result != SZ_OK) {
        ZR_LOG_FATAL(CompressionLogger, "Lzma failed with errorcode %v", result);
    }
}

// The SDK is handed the wrapper itself as the stream interface.
struct TLzmaReadWrapper
{
    ISeqInStream Interface;
    snappy::Source* Source;

    explicit TLzmaReadWrapper(snappy::Source* source)
        : Interface{&ReadDataProc}
        , Source(source)
    { }

    static SRes ReadDataProc(void* self, void* buffer, size_t* size)
    {
        auto* wrapper = static_cast<TLzmaReadWrapper*>(self);
        return wrapper->ReadData(buffer, size);
    }

    SRes ReadData(void* buffer, size_t* size)
    {
        size_t chunkSize;
        const char* chunk = Source->Peek(&chunkSize);
        // A source may offer less than the SDK asks for; only a size of zero tells the SDK that
        // the input has ended.
        size_t take = std::min({*size, chunkSize, Source->Available()});
        if (take > 0) {
            ::memcpy(buffer, chunk, take);
            Source->Skip(take);
        }
        *size = take;
        return SZ_OK;
    }
};

struct TLzmaWriteWrapper
{
    ISeqOutStream Interface;
    TBlob* Output;

    explicit TLzmaWriteWrapper(TBlob* output)
        : Interface{&WriteDataProc}
        , Output(output)
    { }

    static size_t WriteDataProc(void* self, const void* data, size_t size)
    {
        auto* wrapper = static_cast<TLzmaWriteWrapper*>(self);
        return wrapper->WriteData(data, size);
    }

    size_t WriteData(const void* data, size_t size)
    {
        // Nothing may be thrown through the SDK; a short write fails the encoding.
        try {
            Output->Append(data, size);
            return size;
        } catch (...) {
            return 0;
        }
    }
};

// The SDK passes back a pointer to Interface, and the callbacks cast it to the whole wrapper. That
// works because the first member of a standard-layout type shares its object's address, so
// Interface must stay first.
static_assert(std::is_standard_layout_v<TLzmaReadWrapper>);
static_assert(std::is_standard_layout_v<TLzmaWriteWrapper>);

class TDecoderGuard
{
public:
    explicit TDecoderGuard(CLzmaDec* decoder)
        : Decoder_(decoder)
    { }

    ~TDecoderGuard()
    {
        LzmaDec_Free(Decoder_, &Alloc);
    }

private:
    CLzmaDec* const Decoder_;
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

void LzmaCompress(int level, snappy::Source* source, TBlob* output)
{
    ZR_VERIFY(0 <= level && level <= 9);

    TLzmaReadWrapper reader(source);
    TLzmaWriteWrapper writer(output);

    auto handle = LzmaEnc_Create(&Alloc);
    ZR_VERIFY(handle);

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.writeEndMark = 1;
    // The dictionary need not outgrow the input; the decoder allocates what the
    // properties name, so small blocks stay cheap to decode.
    if (source->Available() < std::numeric_limits<UInt32>::max()) {
        // The bound keeps the cast from truncating: an input of 2^32 + 10 bytes would otherwise be
        // announced as 10. Larger inputs keep the default, which reduces nothing.
        props.reduceSize = static_cast<UInt32>(source->Available());
    }
    Check(LzmaEnc_SetProps(handle, &props));

    Byte propsBuffer[LZMA_PROPS_SIZE];
    SizeT propsBufferSize = LZMA_PROPS_SIZE;
    Check(LzmaEnc_WriteProperties(handle, propsBuffer, &propsBufferSize));
    output->Append(propsBuffer, propsBufferSize);

    Check(LzmaEnc_Encode(handle, &writer.Interface, &reader.Interface, nullptr, &Alloc, &Alloc));

    LzmaEnc_Destroy(handle, &Alloc, &Alloc);
}

void LzmaDecompress(snappy::Source* source, TBlob* output)
{
    Byte props[LZMA_PROPS_SIZE];
    Read(source, reinterpret_cast<char*>(props), LZMA_PROPS_SIZE);

    uint32_t dictionarySize;
    ::memcpy(&dictionarySize, props + 1, sizeof(dictionarySize));
    // Runs before the allocation, which is sized by this field: 0xffffffff would ask for about 4
    // GiB, while the cap is 268435456 bytes.
    CheckDeclaredSize(
        "Cannot decompress LZMA data: dictionary is too large",
        dictionarySize,
        MaxLzmaDictionarySize);

    CLzmaDec decoder;
    LzmaDec_Construct(&decoder);
    if (auto result = LzmaDec_Allocate(&decoder, props, LZMA_PROPS_SIZE, &Alloc); result != SZ_OK) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZMA data: properties are rejected")
            << TErrorAttribute("error", result);
    }
    // Created only after a successful allocation, as a failed LzmaDec_Allocate has already
    // released what it took. From here on, a throw frees the decoder.
    TDecoderGuard guard(&decoder);
    LzmaDec_Init(&decoder);

    ELzmaStatus status = LZMA_STATUS_NOT_FINISHED;
    while (source->Available() > 0) {
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
            THROW_ERROR_EXCEPTION("Cannot decompress LZMA data: unexpected bytes after the end marker")
                << TErrorAttribute("size", static_cast<uint64_t>(source->Available()));
        }

        size_t length;
        const char* chunk = source->Peek(&length);
        length = std::min(length, source->Available());

        size_t start = decoder.dicPos;
        SizeT consumed = length;
        // Stops when the chunk is used up or the dictionary is full, so consumed may come back
        // smaller than length. dicPos moves past the new output.
        auto result = LzmaDec_DecodeToDic(
            &decoder,
            decoder.dicBufSize,
            reinterpret_cast<const Byte*>(chunk),
            &consumed,
            LZMA_FINISH_ANY,
            &status);
        if (result != SZ_OK) {
            THROW_ERROR_EXCEPTION("Cannot decompress LZMA data: the data is corrupt")
                << TErrorAttribute("error", result);
        }

        size_t produced = decoder.dicPos - start;
        output->Append(decoder.dic + start, produced);
        // The dictionary is a ring that the caller must wind back. The bytes are appended first,
        // because the next call writes over them from position 0.
        if (decoder.dicPos == decoder.dicBufSize) {
            decoder.dicPos = 0;
        }
        source->Skip(consumed);

        // Without this, a source that reports available bytes but peeks none would loop forever.
        if (consumed == 0 && produced == 0 && status != LZMA_STATUS_FINISHED_WITH_MARK) {
            THROW_ERROR_EXCEPTION("Cannot decompress LZMA data: the decoder makes no progress");
        }
    }

    // Also catches a source that held nothing but properties: the loop never ran and status kept
    // its initial value.
    if (status != LZMA_STATUS_FINISHED_WITH_MARK) {
        THROW_ERROR_EXCEPTION("Cannot decompress LZMA data: the stream ends before its end marker (status == LZMA_STATUS_FINISHED_WITH_MARK)")
            << TErrorAttribute("status", static_cast<int>(status));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

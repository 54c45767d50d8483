#include "brotli.h"
#include "stream.h"

#include <zr/zr/core/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/streams/brotli/brotli.h>

#include <util/stream/input.h>
#include <util/stream/output.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

namespace {

class TBrotliStreamSourceOut
    : public IOutputStream
{
public:
    explicit TBrotliStreamSourceOut(snappy::Sink* sink)
        : Sink_(sink)
    { }

private:
    snappy::Sink* const Sink_;

    void DoWrite(const void* data, size_t size) override
    {
        Sink_->Append(static_cast<const char*>(data), size);
    }
};

class TBrotliStreamSourceIn
    : public IInputStream
{
public:
    explicit TBrotliStreamSourceIn(snappy::Source* source)
        : Source_(source)
    { }

private:
    snappy::Source* const Source_;

    size_t DoRead(void* buffer, size_t size) override
    {
        if (Source_->Available() == 0) {
            return 0;
        }
        size_t chunkSize;
        const char* chunk = Source_->Peek(&chunkSize);
        size_t take = std::min({chunkSize, size, Source_->Available()});
        ::memcpy(buffer, chunk, take);
        Source_->Skip(take);
        return take;
    }
};

// The stored size is not trusted with one allocation: the output starts at a size the
// input makes plausible and doubles while decoded bytes keep coming.
constexpr size_t MinInitialOutputSize = 1 << 20;
constexpr uint64_t InitialOutputRatio = 64;

} // namespace

////////////////////////////////////////////////////////////////////////////////

void BrotliCompress(int level, snappy::Source* source, TBlob* output)
{
    try {
        uint64_t totalUncompressedSize = source->Available();
        output->Resize(sizeof(uint64_t), /*initializeStorage*/ false);
        WritePod(output, 0, totalUncompressedSize);

        TDynamicByteArraySink sink(output);
        TBrotliStreamSourceOut adapter(&sink);
        {
            TBrotliCompress compressor(&adapter, level);
            while (source->Available() > 0) {
                size_t chunkSize;
                const char* chunk = source->Peek(&chunkSize);
                chunkSize = std::min(chunkSize, source->Available());
                if (chunkSize > 0) {
                    compressor.Write(chunk, chunkSize);
                    source->Skip(chunkSize);
                }
            }
            compressor.Finish();
        }
    } catch (const std::exception&) {
        ZR_DETAIL_ASSERT_TRAP("ZR_VERIFY", "Brotli compression failed");
    }
}

void BrotliDecompress(snappy::Source* source, TBlob* output)
{
    uint64_t totalUncompressedSize;
    ReadPod(source, totalUncompressedSize);
    if (totalUncompressedSize == 0) {
        return;
    }

    try {
        TBrotliStreamSourceIn adapter(source);
        TBrotliDecompress decompressor(&adapter, 8192);

        auto initialSize = std::min<uint64_t>(
            totalUncompressedSize,
            std::max<uint64_t>(MinInitialOutputSize, GetExpansionLimit(source->Available(), InitialOutputRatio, 0)));
        output->Resize(static_cast<size_t>(initialSize), /*initializeStorage*/ false);

        uint64_t decodedSize = 0;
        while (decodedSize < totalUncompressedSize) {
            if (decodedSize == output->Size()) {
                auto newSize = std::min<uint64_t>(totalUncompressedSize, 2 * decodedSize);
                output->Resize(static_cast<size_t>(newSize), /*initializeStorage*/ false);
            }
            size_t readSize = decompressor.Read(output->Begin() + decodedSize, output->Size() - decodedSize);
            if (readSize == 0) {
                break;
            }
            decodedSize += readSize;
        }
        output->Resize(static_cast<size_t>(decodedSize));

        if (decodedSize != totalUncompressedSize) {
            THROW_ERROR_EXCEPTION("Cannot decompress brotli data: stream ended early (remainingSize == 0)")
                << TErrorAttribute("expected_size", totalUncompressedSize)
                << TErrorAttribute("actual_size", decodedSize);
        }
    } catch (const TErrorException&) {
        throw;
    } catch (const std::exception& ex) {
        THROW_ERROR_EXCEPTION("Cannot decompress brotli data")
            << TError(ex);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression

/*
 * Compresses log blocks into independent zstd frames and marks the end of the data with tags that
 * a later run can find again. A writer appends a frame with Compress and then a tag with
 * AddSyncTag, passing the file offset at which that tag will lie. After an interrupted write,
 * Repair has FindZstdIntactLength scan the file from its end through FindSyncTag and cuts off
 * whatever follows the last valid tag. The writing and scanning halves share the tag's byte
 * layout, so they must change together.
 */
#include "zstd_compression.h"

#include <zr/zr/core/misc/error.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

// The first 24 bytes of every tag: the skippable-frame magic 0x184D2A50, its content
// size 24, and the marker; the tag's file offset follows.
constexpr unsigned char ZstdSyncTag[24] = {
    0x50,
    0x2a,
    0x4d,
    0x18,
    0x18,
    0x00,
    0x00,
    0x00,
    0xf6,
    0x79,
    0x9c,
    0x4e,
    0xd1,
    0x09,
    0x90,
    0x7e,
    0x29,
    0x91,
    0xd9,
    0xe6,
    0xbe,
    0xe4,
    0x84,
    0x40,
};

// The compression bound of a full block plus 64: the longest unit fits into one window.
constexpr int64_t RepairWindowSize = 5'263'360 + 64;

int64_t ReadLittleEndian64(const char* data)
{
    uint64_t value = 0;
    for (int index = 7; index >= 0; --index) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // bits already gathered.
        value = (value << 8) | static_cast<unsigned char>(data[index]);
    }
    return static_cast<int64_t>(value);
}

class TZstdLogCompressionCodec
    : public ILogCompressionCodec
{
public:
    explicit TZstdLogCompressionCodec(int compressionLevel)
        : CompressionLevel_(compressionLevel)
    { }

    int64_t GetMaxBlockSize() const override
    {
        // This limit and RepairWindowSize belong together: 5,242,880 + (5,242,880 >> 8) =
        // 5,263,360, the bound the window is built from.
        return MaxZstdFrameUncompressedLength;
    }

    void Compress(const TBuffer& input, TBuffer& output) override
    {
        std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);

        auto size = std::min<size_t>(input.Size(), MaxZstdFrameUncompressedLength);
        // This is zstd's own worst-case formula. Small inputs get extra room: for an empty one it
        // gives 131,072 >> 11 = 64 bytes.
        auto bound = size + (size >> 8) + (size < (128 << 10) ? ((128 << 10) - size) >> 11 : 0);
        auto oldSize = output.Size();
        // The reservation covers the following tag too. Compress writes past the current size, so
        // the capacity must exist before the call.
        output.Reserve(oldSize + bound + ZstdSyncTagLength);

        auto result = ZSTD_compressCCtx(
            context.get(),
            output.Data() + oldSize,
            bound,
            input.Data(),
            input.Size(),
            CompressionLevel_);
        if (ZSTD_isError(result)) {
            THROW_ERROR_EXCEPTION("ZSTD_compressCCtx() failed")
                << TErrorAttribute("zstd_error", TString(ZSTD_getErrorName(result)));
        }
        // The size moves only after success, so a failed call leaves the earlier contents of the
        // output as they were.
        output.Resize(oldSize + result);
    }

    void AddSyncTag(int64_t offset, TBuffer& output) override
    {
        output.Append(reinterpret_cast<const char*>(ZstdSyncTag), sizeof(ZstdSyncTag));
        char encoded[8];
        auto value = static_cast<uint64_t>(offset);
        for (auto& byte : encoded) {
            byte = static_cast<char>(value & 0xff);
            value >>= 8;
        }
        output.Append(encoded, sizeof(encoded));
    }

    void Repair(TFile* file, int64_t& outputPosition) override
    {
        outputPosition = FindZstdIntactLength(*file);
        // An intact file is not resized; one without a valid tag is cut to zero length.
        if (outputPosition != file->GetLength()) {
            file->Resize(outputPosition);
        }
    }

private:
    const int CompressionLevel_;
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

ILogCompressionCodecPtr CreateZstdCompressionCodec(int compressionLevel)
{
    return New<TZstdLogCompressionCodec>(compressionLevel);
}

std::optional<int64_t> FindSyncTag(const char* data, size_t size, int64_t offset)
{
    const char* candidate = nullptr;
    const char* current = data;
    const char* end = data + size;
    while (current < end) {
        auto* found = static_cast<const char*>(::memmem(current, static_cast<size_t>(end - current), ZstdSyncTag, sizeof(ZstdSyncTag)));
        if (!found) {
            break;
        }
        // Advancing by one byte lets the search go on to later tags, and the last valid one wins.
        current = found + 1;
        // The marker can match while the offset field is cut off by the end of the data; reading
        // it would run past the buffer.
        if (end - found < static_cast<ptrdiff_t>(ZstdSyncTagLength)) {
            continue;
        }
        // Marker bytes that turn up elsewhere are rejected here: with offset 1000 and a match at
        // index 40, the field must hold 1040.
        if (ReadLittleEndian64(found + sizeof(ZstdSyncTag)) == offset + (found - data)) {
            candidate = found;
        }
    }
    if (!candidate) {
        return std::nullopt;
    }
    return offset + (candidate - data);
}

int64_t FindZstdIntactLength(const TFile& file)
{
    auto length = file.GetLength();
    auto start = std::max<int64_t>(length - RepairWindowSize, 0);
    auto size = length - start;
    std::vector<char> buffer;
    while (size >= static_cast<int64_t>(ZstdSyncTagLength)) {
        buffer.resize(static_cast<size_t>(size));
        auto read = file.Pread(buffer.data(), buffer.size(), start);
        // Windows go from the end of the file to its start, so the first hit is the last tag in
        // the file.
        if (auto position = FindSyncTag(buffer.data(), read, start)) {
            return *position + static_cast<int64_t>(ZstdSyncTagLength);
        }
        // The next window ends 31 bytes into this one, so a tag that straddles the
        // boundary lies wholly in it.
        auto newStart = std::max<int64_t>(start - RepairWindowSize, 0);
        // With start at 100 the next window is bytes 0 to 130. Once start is 0 the size becomes
        // 31, less than a tag, and the loop ends.
        size = std::max<int64_t>(start - newStart + static_cast<int64_t>(ZstdSyncTagLength) - 1, 0);
        start = newStart;
    }
    return 0;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

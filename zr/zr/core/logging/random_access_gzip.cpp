#include "random_access_gzip.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/generic/buffer.h>

#include <zlib.h>

#include <cstring>
#include <vector>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr size_t FixedHeaderSize = 10;
constexpr size_t HeaderSize = 20;
constexpr unsigned char ExtraFlag = 0x04;

bool HasGzipMagic(const char* data)
{
    return static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
}

uint32_t ReadLittleEndian32(const char* data)
{
    uint32_t value = 0;
    for (int index = 3; index >= 0; --index) {
        value = (value << 8) | static_cast<unsigned char>(data[index]);
    }
    return value;
}

void WriteLittleEndian16(char* data, uint16_t value)
{
    data[0] = static_cast<char>(value & 0xff);
    data[1] = static_cast<char>(value >> 8);
}

void WriteLittleEndian32(char* data, uint32_t value)
{
    for (int index = 0; index < 4; ++index) {
        data[index] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

// Whether the bytes are exactly one whole gzip member: it inflates to its end, and the
// CRC-32 and length of its trailer match the text.
bool IsWholeGzipMember(const char* data, size_t size)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    char output[1 << 16];
    int result;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(output);
        stream.avail_out = sizeof(output);
        result = inflate(&stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TRandomAccessGZipFile::TRandomAccessGZipFile(TFile file, size_t compressionLevel)
    : CompressionLevel_(compressionLevel)
    , File_(std::move(file))
{
    Repair();
    Reset();
}

int64_t TRandomAccessGZipFile::FindIntactLength(const TFile& file)
{
    auto length = file.GetLength();
    int64_t position = 0;
    std::vector<int64_t> memberStarts;
    while (position < length) {
        if (length - position < static_cast<int64_t>(HeaderSize)) {
            break;
        }
        char header[HeaderSize];
        if (file.Pread(header, HeaderSize, position) < HeaderSize || !HasGzipMagic(header)) {
            break;
        }
        auto memberSize = ReadLittleEndian32(header + 16);
        if (memberSize == 0 || position + memberSize > length) {
            break;
        }
        memberStarts.push_back(position);
        position += memberSize;
    }

    // Sizes alone would take a member cut short by a crash, with other bytes behind it,
    // for a whole one; a crash can only have damaged the last ones, which are inflated.
    std::vector<char> member;
    while (!memberStarts.empty()) {
        auto start = memberStarts.back();
        member.resize(static_cast<size_t>(position - start));
        if (file.Pread(member.data(), member.size(), start) == member.size() &&
            IsWholeGzipMember(member.data(), member.size())) {
            break;
        }
        position = start;
        memberStarts.pop_back();
    }
    return position;
}

void TRandomAccessGZipFile::Repair()
{
    OutputPosition_ = FindIntactLength(File_);
    if (OutputPosition_ != File_.GetLength()) {
        File_.Resize(OutputPosition_);
    }
}

void TRandomAccessGZipFile::Reset()
{
    Output_.Buffer().Resize(FixedHeaderSize);
    Compressor_ = std::make_unique<TZLibCompress>(&Output_, ZLib::GZip, CompressionLevel_);
}

void TRandomAccessGZipFile::DoWrite(const void* data, size_t length)
{
    Compressor_->Write(data, length);
    HasPendingText_ = true;
}

void TRandomAccessGZipFile::DoFlush()
{
    // An idle log gains nothing: no empty member per flush.
    if (!HasPendingText_) {
        return;
    }

    Compressor_->Finish();

    TBuffer member(Output_.Buffer());
    auto* fixedHeader = member.Data() + FixedHeaderSize;
    ZR_VERIFY(member.Size() >= FixedHeaderSize + HeaderSize && HasGzipMagic(fixedHeader));
    ZR_VERIFY(!(static_cast<unsigned char>(fixedHeader[3]) & ExtraFlag));

    char header[HeaderSize];
    ::memcpy(header, fixedHeader, FixedHeaderSize);
    header[3] = static_cast<char>(static_cast<unsigned char>(header[3]) | ExtraFlag);
    WriteLittleEndian16(header + 10, 8);
    header[12] = 'Z';
    header[13] = 'R';
    WriteLittleEndian16(header + 14, 4);
    WriteLittleEndian32(header + 16, static_cast<uint32_t>(member.Size()));
    // Over the placeholder and the deflate stream's own header: the deflate data begins
    // at offset 20, as a header with an 8-byte extra field requires.
    ::memcpy(member.Data(), header, HeaderSize);

    File_.Pwrite(member.Data(), member.Size(), OutputPosition_);
    OutputPosition_ += static_cast<int64_t>(member.Size());
    HasPendingText_ = false;
    Reset();
}

void TRandomAccessGZipFile::DoFinish()
{
    DoFlush();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

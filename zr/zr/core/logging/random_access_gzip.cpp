#include "random_access_gzip.h"

#include <zr/zr/core/misc/assert.h>

#include <util/generic/buffer.h>

#include <cstring>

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
        position += memberSize;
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

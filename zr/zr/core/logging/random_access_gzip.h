#pragma once

// TRandomAccessGZipFile: a log file of gzip members, one per flush. Each member's header
// carries an extra field "ZR" (4 bytes) holding the member's whole length, so a reader
// can step from member to member without inflating, and opening a file cuts it back after
// its last complete member (the last member is inflated to make sure it is whole). The
// file stays a valid multi-member gzip file.
//
// Member layout (little-endian): 1F 8B 08 04, MTIME 0, XFL, OS 3, XLEN 8, 'Z' 'R', LEN 4,
// the member's length (u32), then the raw deflate data, CRC-32 and ISIZE.
//
// Bytes reach the file only at Flush (and Finish, which is the same); a flush with nothing
// written since the previous one writes nothing. The destructor writes nothing. One thread
// at a time.

#include "stream_output.h"

#include <util/stream/buffer.h>
#include <util/stream/zlib.h>
#include <util/system/file.h>

#include <memory>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

class TRandomAccessGZipFile
    : public IStreamLogOutput
{
public:
    // The file must be open for reading and writing. Cuts it after its last complete
    // member; throws when it cannot be read or cut.
    TRandomAccessGZipFile(TFile file, size_t compressionLevel);

    // The length of the file's complete members from its start: where a repair cuts.
    static int64_t FindIntactLength(const TFile& file);

private:
    const size_t CompressionLevel_;
    TFile File_;
    int64_t OutputPosition_ = 0;
    // The current member: 10 placeholder bytes, then the deflate stream's output.
    TBufferOutput Output_;
    std::unique_ptr<TZLibCompress> Compressor_;
    // Bytes written since the last flush.
    bool HasPendingText_ = false;

    void DoWrite(const void* data, size_t length) override;
    void DoFlush() override;
    void DoFinish() override;

    void Repair();
    void Reset();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

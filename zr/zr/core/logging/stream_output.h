#pragma once

// Outputs of log files: IStreamLogOutput is an output stream that is also ref-counted, so
// a file writer can hold its plain, gzip or zstd output the same way.
// TFixedBufferFileOutput is the plain one: written bytes collect in a buffer of a fixed
// size and reach the file when it is full and on Flush (no sync); Finish writes them and
// syncs the file, and so does the destruction of the output (errors ignored there).
// One thread at a time.

#include <library/cpp/zr/memory/ref_counted.h>

#include <util/stream/file.h>
#include <util/system/file.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

struct IStreamLogOutput
    : public IOutputStream
    , public virtual TRefCounted
{ };

DECLARE_REFCOUNTED_TYPE(IStreamLogOutput)
DEFINE_REFCOUNTED_TYPE(IStreamLogOutput)

class TFixedBufferFileOutput
    : public IStreamLogOutput
{
public:
    TFixedBufferFileOutput(TFile file, size_t bufferSize);

private:
    TBuffered<TUnbufferedFileOutput> FileOutput_;

    void DoWrite(const void* buffer, size_t length) override;
    void DoFlush() override;
    void DoFinish() override;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
